#pragma once
// One TCP connection to the device, secured with TLS 1.2 and a key derived from `secret`
// (plain TCP when the secret is empty), with a receive thread that hands every received
// chunk to the data callback and reports the connection's end to the state callback.
//
// Threads: connect and close run on the owner's threads; the data callback and the end
// report run on the receive thread; send may run on any thread.
//
// Each connection lives in its own shared record (socket, TLS context, locks, flags) held
// by the transport, its receive thread and any sender in progress. A receive thread that a
// callback's close() detached therefore never touches a transport that has gone or a
// connection that replaced its own, and the socket is closed only by the last holder, after
// the reader has stopped using it.
//
// Every TLS read and write runs under the connection's TLS lock on a non-blocking socket;
// waits for readiness happen outside it, so neither a reader nor a writer blocks the other
// for longer than one library call.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "session/secret.h"
#include "session/socket_io.h"
#include "session/transport.h"

namespace koc {

class TcpTransport : public ITransport {
public:
    // Called after every successful send with the message type (the text before a '|' at
    // index 1..15; binary frames are not observed), the byte count and the send duration in
    // microseconds. Runs on the sender's thread after the write, with no lock held.
    using SendObserver = std::function<void(const std::string& type, std::size_t bytes, std::int64_t micros)>;

    TcpTransport();
    ~TcpTransport() override;
    TcpTransport(const TcpTransport&) = delete;
    TcpTransport& operator=(const TcpTransport&) = delete;

    // 0 on success; -1 resolution or every TCP attempt failed; -2 TLS set-up failed; -3 the
    // TLS handshake failed. failureKind() tells which.
    int connect(const std::string& host, std::uint16_t port) override;
    void close() override;
    int send(const std::uint8_t* data, std::size_t length, bool flag) override;
    // send() with a bound: -1 also when the write lock is not free within `stallMs` or no
    // byte goes out for `stallMs` in a row; the connection is then shut down, because a
    // record given up part way leaves the stream unusable. Any thread.
    int sendWithin(const std::uint8_t* data, std::size_t length, int stallMs);
    // Shuts the connection down both ways without joining anything: every blocked sender
    // and the reader wake and fail. close() still runs afterwards. Any thread; never blocks.
    void shutdownConnection();
    void setOnData(DataCallback callback) override;
    void setOnState(StateCallback callback) override;
    bool isConnected() override;
    std::uint8_t kind() override { return 0; }

    void setSendObserver(SendObserver observer);
    TcpFailureKind failureKind() const { return failureKind_.load(); }

    // Written by the owner before connect; empty means plain TCP. Wiped when replaced and
    // when the transport goes.
    session::SecretString secret;
    // Keepalive and user time-out for the connections made after it is set; none when unset
    // (the kernel's defaults). Written by the owner before connect.
    std::optional<session::TcpLiveness> liveness;

    struct Connection;  // one connection's shared record (tcp_transport.cpp)
    struct Callbacks;   // the callbacks, shared with receive threads

private:
    int fail(TcpFailureKind kind, int code);

    std::shared_ptr<Callbacks> callbacks_;
    std::mutex connLock_;  // guards current_ and receiver_
    std::shared_ptr<Connection> current_;
    std::thread receiver_;
    std::atomic<TcpFailureKind> failureKind_{TcpFailureKind::None};
};

}  // namespace koc
