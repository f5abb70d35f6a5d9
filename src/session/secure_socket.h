#pragma once
// A connected non-blocking socket with an optional TLS session on it: the byte I/O that the
// client transport and the device simulator share.
//
// One reader thread and any number of writers may use it at once. Writers are serialised
// for the whole of a write (the TLS library requires a write that returned "want write" to
// be repeated with the same bytes before any other write); every library call, read or
// write, runs under one TLS lock, and waits for socket readiness happen outside that lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "session/tls_context.h"

namespace koc::session {

class SecureSocket {
public:
    // Takes ownership of `fd` (non-blocking) and of `tls` (null for plain TCP; attached to
    // `fd`, its handshake done before the first read or write).
    SecureSocket(int fd, std::unique_ptr<TlsContext> tls);
    ~SecureSocket();  // frees the TLS session (wiping its keys), then closes the socket
    SecureSocket(const SecureSocket&) = delete;
    SecureSocket& operator=(const SecureSocket&) = delete;

    static constexpr int kEnded = 0;     // peer closed (end of stream or close-notify)
    static constexpr int kFailed = -1;   // read error; `error` holds the TLS error or errno
    static constexpr int kStopped = -2;  // `running` went false

    // Reader thread only. Waits without limit for data; shutdown() wakes it. Returns the
    // byte count (> 0) or one of the codes above.
    int read(std::uint8_t* buffer, std::size_t capacity, const std::atomic<bool>& running, int& error);

    // Any thread. Writes every byte, waiting for room in slices so that `running` going false
    // (or shutdown()) ends the wait. True when all bytes went out; on failure `error` holds
    // the TLS error (negative) or errno (positive).
    bool writeAll(const std::uint8_t* data, std::size_t length, const std::atomic<bool>& running, int& error);

    // writeAll with a bound: fails (error ETIMEDOUT) when the write lock is not free within
    // `stallMs`, or when no byte goes out for `stallMs` in a row. A write given up part way
    // leaves the stream unusable (the peer has half a record): the caller shuts it down.
    bool writeAllWithin(const std::uint8_t* data, std::size_t length, const std::atomic<bool>& running,
                        int stallMs, int& error);

    // Shuts the socket down both ways: wakes the reader and any waiting writer. The socket
    // stays open until destruction, so its number cannot be reused under them.
    void shutdown();

    // Sends the TLS close-notify alert (nothing in plain mode), then shuts the sending side
    // down so the peer sees the end of the stream.
    void closeGracefully();

    bool isTls() const { return tls_ != nullptr; }
    TlsContext* tls() { return tls_.get(); }

    // Held by writeAll for a whole write; a caller may hold it across several writes to keep
    // them together (it is not recursive: use writeAllLocked then).
    std::mutex& writeLock() { return writeLock_; }
    // `stallMs` < 0: no bound.
    bool writeAllLocked(const std::uint8_t* data, std::size_t length, const std::atomic<bool>& running, int& error,
                        int stallMs = -1);

private:
    int fd_;
    std::unique_ptr<TlsContext> tls_;
    std::mutex writeLock_;  // one writer at a time, for its whole write
    std::mutex tlsLock_;    // every library call on tls_
};

}  // namespace koc::session
