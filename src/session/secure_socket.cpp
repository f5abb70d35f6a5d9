/*
 * Reads and writes bytes on a non-blocking socket, through mbedTLS when a session is attached and
 * with plain recv and send otherwise. Both directions follow one pattern: try the operation, and
 * if it cannot go on, wait for the socket and try again. The TLS lock covers just the library
 * call, so a reader waiting for data does not hold up a writer. The write lock spans a whole write
 * and is taken before the TLS lock.
 */
#include "session/secure_socket.h"

#include <cerrno>
#include <chrono>
#include <thread>
#include <sys/socket.h>

#include "session/socket_io.h"

namespace koc::session {
namespace {

// A writer waiting for room re-checks its run flag this often.
constexpr int kWriteWaitSliceMs = 200;

// Errors that mean "try again": no data or room at the moment, or a call interrupted by a signal.
bool transient(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

}  // namespace

SecureSocket::SecureSocket(int fd, std::unique_ptr<TlsContext> tls) : fd_(fd), tls_(std::move(tls)) {}

SecureSocket::~SecureSocket() {
    // The session goes first, while the descriptor it is attached to is still open.
    tls_.reset();
    closeSocket(fd_);
}

// Takes neither lock, so it gets through even while a writer holds the write lock and waits for
// room.
void SecureSocket::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

void SecureSocket::closeGracefully() {
    // Waits for a write in progress, so the alert cannot land in the middle of it.
    std::lock_guard writer(writeLock_);
    if (tls_) {
        // Bounds the wait for a peer that has stopped reading: 25 tries with up to 200 ms between
        // them, about 5 seconds. Success and errors other than "want write" leave the loop at
        // once.
        for (int attempt = 0; attempt < 25; ++attempt) {
            int rc;
            {
                std::lock_guard lock(tlsLock_);
                rc = mbedtls_ssl_close_notify(&tls_->ssl);
            }
            if (rc != MBEDTLS_ERR_SSL_WANT_WRITE) break;
            if (waitReady(fd_, false, kWriteWaitSliceMs) < 0) break;
        }
    }
    ::shutdown(fd_, SHUT_WR);
}

// Tries to read before it waits, because the TLS library may already hold decrypted bytes for
// which the socket would never become readable. capacity must be above 0: a plain recv of no bytes
// returns 0, which would be taken for the end of the stream.
int SecureSocket::read(std::uint8_t* buffer, std::size_t capacity, const std::atomic<bool>& running, int& error) {
    error = 0;
    for (;;) {
        if (!running.load()) return kStopped;
        if (tls_) {
            int rc;
            {
                std::lock_guard lock(tlsLock_);
                rc = mbedtls_ssl_read(&tls_->ssl, buffer, capacity);
            }
            if (rc > 0) return rc;
            if (rc == 0 || rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || rc == MBEDTLS_ERR_SSL_CONN_EOF) return kEnded;
            if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE) {
                error = rc;
                // An error that appears once running is false is most likely the result of
                // stopping, so it is reported as a stop and not as a failure.
                return running.load() ? kFailed : kStopped;
            }
        } else {
            const ssize_t n = ::recv(fd_, buffer, capacity, MSG_DONTWAIT);
            if (n > 0) return static_cast<int>(n);
            if (n == 0) return kEnded;
            if (!transient(errno)) {
                error = errno;
                return running.load() ? kFailed : kStopped;
            }
        }
        // Nothing buffered anywhere: wait for the socket outside the TLS lock.
        if (waitReady(fd_, true, -1) < 0) {
            error = errno;
            return kFailed;
        }
    }
}

bool SecureSocket::writeAll(const std::uint8_t* data, std::size_t length, const std::atomic<bool>& running,
                            int& error) {
    std::lock_guard lock(writeLock_);
    return writeAllLocked(data, length, running, error);
}

bool SecureSocket::writeAllWithin(const std::uint8_t* data, std::size_t length, const std::atomic<bool>& running,
                                  int stallMs, int& error) {
    // Polled rather than a timed lock: the writer holding it is stuck only when the peer has
    // stopped reading, and this wait is bounded anyway.
    std::unique_lock lock(writeLock_, std::defer_lock);
    // Covers the wait for the lock alone; the write below starts its own stall clock. With 1000
    // ms, a call may wait nearly a second for the lock and then pause nearly a second again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(stallMs);
    while (!lock.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            error = ETIMEDOUT;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return writeAllLocked(data, length, running, error, stallMs);
}

// Caller holds writeLock_. False with error still 0 means that running went false; other failures
// set error.
bool SecureSocket::writeAllLocked(const std::uint8_t* data, std::size_t length, const std::atomic<bool>& running,
                                  int& error, int stallMs) {
    error = 0;
    std::size_t sent = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    std::size_t sentAtLastProgress = 0;
    while (sent < length) {
        if (!running.load()) return false;
        // Progress restarts the stall clock, so a slow peer that keeps taking bytes may exceed
        // stallMs in total. Only a pause of that length fails.
        if (sent != sentAtLastProgress) {
            sentAtLastProgress = sent;
            lastProgress = std::chrono::steady_clock::now();
        } else if (stallMs >= 0 && std::chrono::steady_clock::now() - lastProgress >= std::chrono::milliseconds(stallMs)) {
            error = ETIMEDOUT;
            return false;
        }
        if (tls_) {
            int rc;
            {
                std::lock_guard lock(tlsLock_);
                // After "want write" nothing has been added to sent, so the next turn passes the
                // same pointer and length, as the library demands. After a partial write of 6000
                // out of 10000, it passes the remaining 4000.
                rc = mbedtls_ssl_write(&tls_->ssl, data + sent, length - sent);
            }
            if (rc > 0) {
                sent += static_cast<std::size_t>(rc);
                continue;
            }
            if (rc != MBEDTLS_ERR_SSL_WANT_WRITE && rc != MBEDTLS_ERR_SSL_WANT_READ) {
                error = rc;
                return false;
            }
        } else {
            // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it
            // the SIGPIPE signal would by default end the process.
            const ssize_t n = ::send(fd_, data + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && !transient(errno)) {
                error = errno;
                return false;
            }
        }
        // The same bytes are offered again once the socket has room.
        const int slice = stallMs > 0 && stallMs < kWriteWaitSliceMs ? stallMs : kWriteWaitSliceMs;
        // A stall limit below 200 ms shortens the slice to match: with 50 ms the clock is checked
        // after 50 ms, not after 200. Running out of time here is no error; the loop checks
        // running and the clock, then tries again.
        if (waitReady(fd_, false, slice) < 0) {
            error = errno;
            return false;
        }
    }
    return true;
}

}  // namespace koc::session
