#pragma once
// A local file opened and hashed for sending: the pass before CLIPFILE_ADD, which the protocol's
// order puts ahead of every byte of the file. It keeps the descriptor it hashed, so the send
// pass reads the same file (not whatever the path names by then), and it remembers how many
// bytes the hash read, so a file that grew or shrank since it was measured is refused when
// its bytes are sent.
//
// Threads: prepare runs on any thread (the sending worker, or the hasher that works ahead
// of it); the result is then handed over, moved, to the one thread that sends it.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace koc {

// Whether the open follows a link at the path's last part. A flat file the user copied may
// be a link; a folder tree's entry may not: the walk refused links when the folder was
// copied, and an entry swapped for one since must not send what it points to.
enum class LinkRule { Follow, Refuse };

class SendSource {
public:
    // Opens `path`, measures it and hashes up to its size + 1 bytes in the frame's block
    // size. `stop` (may be empty) is asked before the open and between blocks; when it says
    // stop the result is -5 and the file is closed. Logs as the sender does.
    static SendSource prepare(const std::string& path, const std::function<bool()>& stop,
                              LinkRule links = LinkRule::Follow);

    SendSource() = default;
    ~SendSource();
    SendSource(SendSource&& other) noexcept;
    SendSource& operator=(SendSource&& other) noexcept;
    SendSource(const SendSource&) = delete;
    SendSource& operator=(const SendSource&) = delete;

    // 0 ready to send; -1 cannot be opened, measured or hashed (also a FIFO or a device);
    // -5 stopped; -6 a directory.
    int status() const { return status_; }
    const std::string& path() const { return path_; }
    std::uint64_t size() const { return size_; }
    // Bytes the hash pass read: size() unless the file changed while it was hashed.
    std::uint64_t hashedBytes() const { return hashed_; }
    const std::string& hash() const { return hash_; }  // 64 lowercase hex digits

    bool rewind() const;
    // Up to `capacity` bytes at the current position, short reads repeated; -1 on error.
    ssize_t read(std::uint8_t* buffer, std::size_t capacity) const;

private:
    std::string path_;
    int fd_ = -1;
    int status_ = -1;
    std::uint64_t size_ = 0;
    std::uint64_t hashed_ = 0;
    std::string hash_;
};

}  // namespace koc
