/*
 * Opens a TCP connection to the device, adds TLS with a pre-shared key when a secret is set, and
 * runs a thread that passes incoming bytes to a callback. connect() closes the previous connection
 * first, then puts the new socket in a shared record and starts a reader on it. Senders copy the
 * pointer to that record and write without holding the transport's own locks. The callbacks sit in
 * a second shared record and are copied out under its lock, then called after it is released.
 */
#include "session/tcp_transport.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/socket.h>
#include <vector>

#include "base/log.h"
#include "session/protocol_constants.h"
#include "session/psk.h"
#include "session/secure_socket.h"
#include "session/socket_io.h"
#include "session/tls_context.h"
#include "platform/thread_start.h"

namespace koc {

using session::TlsContext;

struct TcpTransport::Connection {
    explicit Connection(int fd, std::unique_ptr<TlsContext> tls) : io(fd, std::move(tls)) {}
    session::SecureSocket io;
    // Cleared by close(), which lets the reader tell a requested end from a lost link; `connected`
    // also drops when the reader stops by itself.
    std::atomic<bool> running{false};
    std::atomic<bool> connected{false};
    std::uint64_t generation = 0;
};

// Kept apart from the transport and shared with the reader, so that a detached reader can still
// take this lock after the transport has been destroyed.
struct TcpTransport::Callbacks {
    std::mutex lock;  // guards everything below
    DataCallback onData;
    StateCallback onState;
    SendObserver sendObserver;
    // Advanced by every connect and by every close: a receive thread reports its end only
    // while its connection's generation is still current.
    std::uint64_t generation = 0;
};

namespace {

constexpr int kConnectTimeoutMs = 5000;
constexpr std::size_t kReceiveBufferBytes = 65536;

using Connection = TcpTransport::Connection;
using Callbacks = TcpTransport::Callbacks;
using DataCallback = ITransport::DataCallback;
using StateCallback = ITransport::StateCallback;

// Takes both records by value, so they live as long as the thread does, and uses nothing of the
// transport itself.
void receiveLoop(std::shared_ptr<Connection> conn, std::shared_ptr<Callbacks> callbacks) {
    koc::platform::nameThisThread("ko-tcp-recv");
    std::vector<std::uint8_t> buffer(kReceiveBufferBytes, 0);
    for (;;) {
        int error = 0;
        const int n = conn->io.read(buffer.data(), buffer.size(), conn->running, error);
        if (n <= 0) {
            if (n == session::SecureSocket::kFailed && conn->io.isTls())
                appLog(stderr, "[TcpTransport] SSL_read failed: -0x%x\n", static_cast<unsigned>(-error));
            break;
        }
        DataCallback onData;
        {
            // Copying the callback lets it run unlocked, so it may call close() or replace itself
            // without deadlocking on this lock. The bytes it gets are a piece of the stream of at
            // most 65536 bytes, not necessarily a whole message, and the next read overwrites
            // them.
            std::lock_guard lock(callbacks->lock);
            onData = callbacks->onData;
        }
        if (onData) onData(buffer.data(), static_cast<std::size_t>(n));
    }
    // Cleared before the end is reported, so a send() made from the state callback already returns
    // -1.
    conn->connected.store(false);
    StateCallback onState;
    {
        std::lock_guard lock(callbacks->lock);
        // If a callback closes connection 1, the generation moves on to 2; the detached reader
        // still carries 1, finds no match and stays silent.
        if (callbacks->generation == conn->generation) onState = callbacks->onState;
    }
    // shutdownConnection() and a failed sendWithin() leave `running` set, so an end they cause is
    // reported as Lost.
    if (onState) onState(conn->running.load() ? ConnState::Lost : ConnState::Closed);
}

// Sets up the client TLS session on `fd` and runs the handshake. Returns 0, -2 (set-up) or
// -3 (handshake) and sets `kind`.
int startTls(TlsContext& tls, const session::SecretString& secret, int fd, TcpFailureKind& kind) {
    kind = TcpFailureKind::TlsSetup;
    int rc = tls.seed();
    if (rc != 0) {
        appLog(stderr, "[TcpTransport] ctr_drbg_seed failed: -0x%x\n", static_cast<unsigned>(-rc));
        return -2;
    }
    rc = mbedtls_ssl_config_defaults(&tls.conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                     MBEDTLS_SSL_PRESET_DEFAULT);
    if (rc != 0) {
        appLog(stderr, "[TcpTransport] ssl_config_defaults failed: -0x%x\n", static_cast<unsigned>(-rc));
        return -2;
    }
    // Version 3.3 is the protocol's number for TLS 1.2, so nothing newer is negotiated even if the
    // library supports it.
    mbedtls_ssl_conf_max_version(&tls.conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    {
        // The derived key exists only inside this block; mbedtls_ssl_conf_psk keeps its own copy
        // in the config for the handshake.
        session::PskKey key;
        rc = session::derivePsk(secret.view(), key);
        if (rc == 0)
            rc = mbedtls_ssl_conf_psk(&tls.conf, key.bytes.data(), key.bytes.size(),
                                      reinterpret_cast<const unsigned char*>(session::kPskIdentity.data()),
                                      session::kPskIdentity.size());
    }
    if (rc != 0) {
        appLog(stderr, "[TcpTransport] conf_psk failed: -0x%x\n", static_cast<unsigned>(-rc));
        return -2;
    }
    // The config stores this pointer and not a copy, so the list has to stay valid as long as the
    // config is in use.
    mbedtls_ssl_conf_ciphersuites(&tls.conf, session::kPskCipherSuites.data());
    mbedtls_ssl_conf_rng(&tls.conf, mbedtls_ctr_drbg_random, &tls.drbg);
    // The session refers to `conf` from here on, so every configuration call has to come before
    // this one.
    rc = mbedtls_ssl_setup(&tls.ssl, &tls.conf);
    if (rc != 0) {
        appLog(stderr, "[TcpTransport] ssl_setup failed: -0x%x\n", static_cast<unsigned>(-rc));
        return -2;
    }
    tls.attach(fd);

    // Failures past this point belong to the handshake, so the kind changes before it starts.
    kind = TcpFailureKind::TlsHandshake;
    rc = session::runHandshake(tls, session::kHandshakeReadTimeoutMs);
    if (rc != 0) {
        // The return code is -3 either way; only `kind` separates a peer that hung up from other
        // failures, such as a time-out.
        if (tls.peerClosed || rc == MBEDTLS_ERR_SSL_CONN_EOF) kind = TcpFailureKind::HandshakeClosed;
        appLog(stderr, "[TcpTransport] TLS handshake failed: -0x%x %s\n", static_cast<unsigned>(-rc),
               session::tlsErrorText(rc).c_str());
        return -3;
    }
    appLog(stderr, "[TcpTransport] TLS established (%s, %s, PSK)\n", mbedtls_ssl_get_version(&tls.ssl),
           mbedtls_ssl_get_ciphersuite(&tls.ssl));
    return 0;
}

}  // namespace

TcpTransport::TcpTransport() : callbacks_(std::make_shared<Callbacks>()) {}

TcpTransport::~TcpTransport() {
    {
        // Clearing the callbacks before close() keeps that close from reporting Closed to an owner
        // that is being torn down.
        std::lock_guard lock(callbacks_->lock);
        callbacks_->onData = nullptr;
        callbacks_->onState = nullptr;
        callbacks_->sendObserver = nullptr;
    }
    close();
}

int TcpTransport::fail(TcpFailureKind kind, int code) {
    failureKind_.store(kind);
    return code;
}

int TcpTransport::connect(const std::string& host, std::uint16_t port) {
    failureKind_.store(TcpFailureKind::None);
    // A live previous connection reports its Closed here, before the new attempt begins.
    close();

    bool resolved = false;
    int fd = session::connectTcp(host, port, kConnectTimeoutMs, resolved);
    if (!resolved) {
        appLog(stderr, "[TcpTransport] getaddrinfo(%s) failed\n", host.c_str());
        return fail(TcpFailureKind::Resolve, -1);
    }
    if (fd < 0) {
        appLog(stderr, "[TcpTransport] connect(%s:%u) failed\n", host.c_str(), static_cast<unsigned>(port));
        return fail(TcpFailureKind::Connect, -1);
    }
    // A refused option leaves the kernel's defaults: the connection still works.
    if (liveness && !session::setTcpLiveness(fd, *liveness))
        appLog(stderr, "[TcpTransport] keepalive options refused: %d\n", errno);

    std::unique_ptr<TlsContext> tls;
    // An empty secret leaves `tls` null and the connection plain.
    if (!secret.empty()) {
        tls = std::make_unique<TlsContext>();
        TcpFailureKind kind = TcpFailureKind::None;
        const int rc = startTls(*tls, secret, fd, kind);
        if (rc != 0) {
            // No Connection owns the socket yet, so this path must close it itself, after freeing
            // the context that refers to it.
            tls.reset();
            session::closeSocket(fd);
            return fail(kind, rc);
        }
    }
    auto conn = std::make_shared<Connection>(fd, std::move(tls));

    failureKind_.store(TcpFailureKind::None);
    // Both flags are set before the reader starts; set later, they could overwrite the false it
    // stores when the link ends at once.
    conn->connected.store(true);
    conn->running.store(true);
    {
        std::lock_guard lock(callbacks_->lock);
        conn->generation = ++callbacks_->generation;
    }
    {
        // Record and thread are published under one lock, so a concurrent close() takes both or
        // neither.
        std::lock_guard lock(connLock_);
        current_ = conn;
        receiver_ = koc::platform::startThread(receiveLoop, conn, callbacks_);
    }
    // Reported outside the callback lock, so that a state callback may close or reconnect.
    StateCallback onState;
    {
        std::lock_guard lock(callbacks_->lock);
        onState = callbacks_->onState;
    }
    if (onState) onState(ConnState::Connected);
    appLog(stderr, "[TcpTransport] connected to %s:%u\n", host.c_str(), static_cast<unsigned>(port));
    return 0;
}

void TcpTransport::close() {
    std::shared_ptr<Connection> conn;
    std::thread receiver;
    {
        std::lock_guard lock(connLock_);
        conn = std::move(current_);
        receiver = std::move(receiver_);
    }
    // The move above emptied current_, so a repeated close() returns here and reports nothing.
    if (!conn) return;
    conn->running.store(false);
    // Taken before the shutdown: once woken, the reader clears the flag itself, and a close of
    // a live connection must still report its own Closed.
    const bool wasConnected = conn->connected.exchange(false);
    conn->io.shutdown();  // wakes the reader and any waiting writer
    // A thread cannot join itself, and destroying a joinable std::thread ends the process, so the
    // reader must be either detached or joined.
    const bool onReceiveThread = receiver.joinable() && receiver.get_id() == std::this_thread::get_id();
    if (onReceiveThread) {
        // Closing from inside a callback: the thread ends after the callback returns. Its own
        // end report is suppressed below, so it can never end a connection made later.
        receiver.detach();
    } else if (receiver.joinable()) {
        // Waits for a callback in progress to return, so the caller must not hold a lock that a
        // callback needs.
        receiver.join();
    }
    StateCallback onState;
    {
        std::lock_guard lock(callbacks_->lock);
        // Advanced even when nothing is reported, because a detached reader relies on the change
        // to stay silent.
        ++callbacks_->generation;
        if (wasConnected) onState = callbacks_->onState;
    }
    if (onState) onState(ConnState::Closed);
    // The last holder (this thread, a detached reader or a sender) frees the TLS context,
    // which wipes the key, and closes the socket.
}

int TcpTransport::send(const std::uint8_t* data, std::size_t length, bool /*flag*/) {
    // Started before any lock is taken, so the reported duration includes time spent waiting for
    // locks.
    const auto started = std::chrono::steady_clock::now();
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard lock(connLock_);
        // The copied pointer keeps the socket open during the write, even if close() runs
        // meanwhile.
        conn = current_;
    }
    if (!conn || !conn->connected.load()) return -1;
    if (length == 0) return 0;
    SendObserver observer;
    {
        std::lock_guard lock(callbacks_->lock);
        observer = callbacks_->sendObserver;
    }

    int error = 0;
    if (!conn->io.writeAll(data, length, conn->connected, error)) {
        // Negative codes come from mbedTLS and positive ones are errno values; zero is not logged.
        if (conn->io.isTls() && error < 0)
            appLog(stderr, "[TcpTransport] SSL_write failed: -0x%x\n", static_cast<unsigned>(-error));
        else if (error != 0)
            appLog(stderr, "[TcpTransport] send failed: %d\n", error);
        return -1;
    }
    if (observer) {
        // For "PING|7" the bar is at index 4, so the type is "PING". A bar at index 0 and a
        // missing bar both give 0, which skips the observer.
        const void* bar = std::memchr(data, '|', std::min<std::size_t>(length, 16));
        const std::size_t index = bar ? static_cast<const std::uint8_t*>(bar) - data : 0;
        if (index >= 1 && index <= 15) {
            const auto micros =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
            observer(std::string(reinterpret_cast<const char*>(data), index), length, micros.count());
        }
    }
    return static_cast<int>(length);
}

// Unlike send(), this takes no timing and calls no observer.
int TcpTransport::sendWithin(const std::uint8_t* data, std::size_t length, int stallMs) {
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard lock(connLock_);
        conn = current_;
    }
    if (!conn || !conn->connected.load()) return -1;
    if (length == 0) return 0;
    int error = 0;
    if (!conn->io.writeAllWithin(data, length, conn->connected, stallMs, error)) {
        if (error == ETIMEDOUT) appLog(stderr, "[TcpTransport] send stalled for %d ms; shutting down\n", stallMs);
        else if (error != 0) appLog(stderr, "[TcpTransport] send failed: %d\n", error);
        // close() would join the reader and could block this caller; the shutdown only wakes it,
        // and the record stays in place until close() runs.
        conn->io.shutdown();
        return -1;
    }
    return static_cast<int>(length);
}

void TcpTransport::shutdownConnection() {
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard lock(connLock_);
        conn = current_;
    }
    if (conn) conn->io.shutdown();
}

void TcpTransport::setOnData(DataCallback callback) {
    // A thread that has already copied the old callback may still call it once after this returns.
    std::lock_guard lock(callbacks_->lock);
    callbacks_->onData = std::move(callback);
}

void TcpTransport::setOnState(StateCallback callback) {
    std::lock_guard lock(callbacks_->lock);
    callbacks_->onState = std::move(callback);
}

void TcpTransport::setSendObserver(SendObserver observer) {
    std::lock_guard lock(callbacks_->lock);
    callbacks_->sendObserver = std::move(observer);
}

bool TcpTransport::isConnected() {
    // Reads a flag and does not probe the link: a silent dead peer counts as connected until the
    // reader's read fails.
    std::lock_guard lock(connLock_);
    return current_ && current_->connected.load();
}

}  // namespace koc
