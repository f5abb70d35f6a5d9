/*
 * Opens a regular file, hashes it through one descriptor and keeps that descriptor for the send.
 * prepare fills a SendSource step by step and sets status 0 only at the end, so an early return
 * carries a failure status. Afterwards rewind must come before read, because the hash pass has
 * moved the file position.
 */
#include "files/send_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "base/log.h"
#include "files/clft_frame.h"
#include "files/flat_json.h"
#include "files/path_rules.h"
#include "platform/sha256.h"

namespace koc {

SendSource SendSource::prepare(const std::string& path, const std::function<bool()>& stop, LinkRule links) {
    SendSource s;
    s.path_ = path;
    if (stop && stop()) {
        s.status_ = -5;
        return s;
    }
    appLog(stderr, "[FileCh] sendFile path='%s'\n", path.c_str());
    // Asked by path first so that a directory gets its own status, -6. A stat that fails is not
    // reported here: the open below then decides.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        appLog(stderr, "[FileCh] sendFile: is a directory, unsupported\n");
        s.status_ = -6;
        return s;
    }
    // Only a regular file qualifies. O_NONBLOCK keeps the open of a FIFO from waiting for a
    // writer; fstat then refuses it and any device or socket. O_NOFOLLOW refuses a link.
    s.fd_ = ::open(path.c_str(),
                   O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (links == LinkRule::Refuse ? O_NOFOLLOW : 0));
    if (s.fd_ < 0) {
        appLog(stderr, "[FileCh] fopen failed errno=%d\n", errno);
        return s;
    }
    if (::fstat(s.fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        appLog(stderr, "[FileCh] ftell failed\n");
        return s;
    }
    s.size_ = static_cast<std::uint64_t>(st.st_size);
    appLog(stderr, "[FileCh] size=%llu name='%s'\n", static_cast<unsigned long long>(s.size_),
           baseName(path).c_str());

    // It stops at size + 1 bytes: a file that grows meanwhile cannot keep it going, and the
    // send pass then finds the difference.
    const auto block = std::make_unique<std::uint8_t[]>(kClftMaxPayload);
    platform::Sha256 sha;
    while (s.hashed_ <= s.size_) {
        if (stop && stop()) {
            s.status_ = -5;
            return s;
        }
        // For a size of 10, with blocks larger than that, the first pass asks for 11 bytes and
        // gets 10, the second asks for 1 and gets 0, which ends the loop. A file grown to 12 gives
        // 11 at once, and 11 > 10 ends it.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kClftMaxPayload, s.size_ + 1 - s.hashed_));
        const ssize_t n = s.read(block.get(), want);
        if (n <= 0) break;
        sha.update(block.get(), static_cast<std::size_t>(n));
        s.hashed_ += static_cast<std::uint64_t>(n);
    }
    const auto digest = sha.finish();
    if (!digest) {
        appLog(stderr, "[FileCh] hash failed\n");
        return s;
    }
    s.hash_ = digestHex(digest->data());
    s.status_ = 0;
    return s;
}

SendSource::~SendSource() {
    if (fd_ >= 0) ::close(fd_);
}

// The source is left with descriptor -1, so its destructor closes nothing and the file is closed
// once.
SendSource::SendSource(SendSource&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      status_(other.status_),
      size_(other.size_),
      hashed_(other.hashed_),
      hash_(std::move(other.hash_)) {}

SendSource& SendSource::operator=(SendSource&& other) noexcept {
    if (this != &other) {
        // The file held so far is closed before its descriptor number is overwritten, or it would
        // leak.
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        status_ = other.status_;
        size_ = other.size_;
        hashed_ = other.hashed_;
        hash_ = std::move(other.hash_);
    }
    return *this;
}

bool SendSource::rewind() const { return fd_ >= 0 && ::lseek(fd_, 0, SEEK_SET) == 0; }

// A count below `capacity` means the end of the file was reached. An error part-way gives -1 and
// drops the count of bytes already read.
ssize_t SendSource::read(std::uint8_t* buffer, std::size_t capacity) const {
    std::size_t got = 0;
    while (got < capacity) {
        const ssize_t n = ::read(fd_, buffer + got, capacity - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

}  // namespace koc
