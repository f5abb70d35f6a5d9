#pragma once
// Prepares the files of one send ahead of their turn: while file N's bytes go out on the
// sending worker, file N+1 is opened and hashed here, so a paste of many files pays one hash
// pass on its critical path instead of one per file. The protocol puts each file's SHA-256 in its
// CLIPFILE_ADD, so the first file's hash cannot overlap anything but the connection setup.
//
// Threads: the owner (the paste worker, or sendTreeBatch on it) constructs, takes and
// destroys; the hashing thread prepares the files in order and starts file i only when file
// i - 1 has been taken, so at most two files are open at once (the one being sent and the
// next). `stop` is called on the hashing thread between blocks: it must be cheap and
// thread-safe (the channel's cancelled flag). The destructor stops the hashing within one
// block and joins the thread, so every end path of the owner (cancel, a lost connection, an
// error) leaves no thread behind. A hasher whose thread cannot start prepares in take.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "files/send_source.h"

namespace koc {

class SendHasher {
public:
    SendHasher(std::vector<std::string> paths, std::function<bool()> stop, LinkRule links = LinkRule::Follow);
    ~SendHasher();
    SendHasher(const SendHasher&) = delete;
    SendHasher& operator=(const SendHasher&) = delete;

    // The file at `index`, once prepared. Owner thread; the indexes are taken in order, each
    // once (another index gives a source with status -1).
    SendSource take(std::size_t index);

private:
    void run();
    bool stopping() const;

    const std::vector<std::string> paths_;
    const std::function<bool()> stop_;
    const LinkRule links_;
    std::atomic<bool> quit_{false};  // set under lock_ as well, so that no wait misses it
    std::mutex lock_;                // guards ready_ and taken_
    std::condition_variable changed_;
    std::optional<SendSource> ready_;  // the file at index taken_, when prepared
    std::size_t taken_ = 0;
    bool inline_ = false;  // no thread: take prepares; written before any take
    std::thread thread_;   // last: it runs on the members above
};

}  // namespace koc
