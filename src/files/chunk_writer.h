#pragma once
// Writes and hashes the chunks of incoming files on a thread of its own, so that the
// connection's receive thread only decrypts and copies: with the SHA-256 and the disk write
// on the same thread as TLS, a receive runs at a fraction of the link's rate.
//
// A WriteTarget is one open file with its hash context; its owner (the receive thread, under
// the channel's receive lock) pushes chunks in order and drains the target before it reads
// the hash, closes the file or forgets the target. The queue holds at most a bounded number
// of bytes; a push beyond it waits for the writer, which keeps memory flat when the disk is
// slower than the link.
//
// Threads: push, drain and failed from one owner thread at a time; the writer thread runs
// the jobs in push order. The thread starts with the first push; a writer that cannot start
// a thread does the work on the pushing thread.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/sha256.h"

namespace koc {

struct WriteTarget {
    int fd = -1;                            // owned by the caller; valid until drained
    platform::Sha256* sha = nullptr;  // likewise; null: not hashed
    // Told the bytes written so far after each chunk, on the thread that wrote it; set
    // before the first push. Empty: nobody asks.
    std::function<void(std::uint64_t)> onWritten;
    std::uint64_t written = 0;  // the writing thread's count
    // Guarded by the writer's lock.
    std::size_t pending = 0;
    bool failed = false;
};

class ChunkWriter {
public:
    explicit ChunkWriter(std::size_t maxQueuedBytes = 16u << 20);
    ~ChunkWriter();  // writes what is queued, then ends the thread
    ChunkWriter(const ChunkWriter&) = delete;
    ChunkWriter& operator=(const ChunkWriter&) = delete;

    void push(WriteTarget& target, std::shared_ptr<const std::vector<std::uint8_t>> data);
    // Waits until nothing of `target` is queued or being written; true when every write of
    // it went through.
    bool drain(WriteTarget& target);
    bool failed(WriteTarget& target);

private:
    struct Job {
        WriteTarget* target;
        std::shared_ptr<const std::vector<std::uint8_t>> data;
    };
    static bool perform(const Job& job);
    void run();

    const std::size_t maxQueuedBytes_;
    std::mutex lock_;  // guards everything below and every WriteTarget's pending and failed
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    std::size_t queuedBytes_ = 0;
    bool quit_ = false;
    bool inline_ = false;  // the thread could not start
    std::thread thread_;
};

}  // namespace koc
