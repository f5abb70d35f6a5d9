#pragma once
// What a receive tells a reader that serves its files while they arrive (the file mount):
// where each partial file is, how many of its bytes are on disk, and whether it ended whole.
//
// Threads: fileStarted and fileEnded come from the file connection's receive thread under its
// receive lock, fileWritten from the chunk writer's thread (or the receive thread where the
// writer runs inline), receiveEnded from the receive worker. An implementation only records
// and wakes; it never calls back into the channel.

#include <cstdint>
#include <string>

namespace koc {

class ReceiveTap {
public:
    virtual ~ReceiveTap() = default;
    // File `id` was accepted (flat: `batch` empty; in a tree: its batch and path). `readFd`
    // is a read-only descriptor on the partial file, now owned by the tap; it stays valid
    // when the file is moved to its final name. A second start of one id replaces the first.
    virtual void fileStarted(const std::string& id, const std::string& batch, const std::string& relativePath,
                             std::uint64_t size, int readFd) = 0;
    // The first `bytes` of file `id` are written to the partial file.
    virtual void fileWritten(const std::string& id, std::uint64_t bytes) = 0;
    // File `id` ended: `verified` when its size and hash matched, false when it failed or was
    // cancelled.
    virtual void fileEnded(const std::string& id, bool verified) = 0;
    // The receive is over: nothing more will come.
    virtual void receiveEnded() = 0;
};

}  // namespace koc
