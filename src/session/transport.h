#pragma once
// The byte-stream interface beneath the control session, and the values every transport
// reports.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace koc {

// Reported to every transport state callback. Receivers treat anything other than Connected
// as the end of the connection and repeated Closed reports as one.
enum class ConnState : std::uint8_t {
    Closed = 0,     // closed by its owner
    Connected = 3,  // up (TCP connected and, with a secret, the TLS handshake done)
    Lost = 5,       // ended while it was meant to run (peer closed, read error)
};

// Why the last TcpTransport::connect failed; None after a success.
enum class TcpFailureKind : std::uint8_t {
    None = 0,
    Resolve = 1,          // the host name could not be resolved
    Connect = 2,          // no address accepted the TCP connection
    TlsSetup = 3,         // context, generator, configuration, key or session set-up failed
    TlsHandshake = 4,     // the handshake failed (wrong key, silent peer, protocol error)
    HandshakeClosed = 5,  // the peer closed the connection during the handshake
};

class ITransport {
public:
    // Bytes of one received chunk; valid only during the call.
    using DataCallback = std::function<void(const std::uint8_t* bytes, std::size_t length)>;
    using StateCallback = std::function<void(ConnState state)>;

    virtual ~ITransport() = default;
    // Blocks the calling thread; 0 on success, negative on failure (see each implementation).
    // Reports Connected to the state callback on success.
    virtual int connect(const std::string& host, std::uint16_t port) = 0;
    // Ends the connection and its receive thread; safe when nothing is open and from inside
    // the transport's own callbacks.
    virtual void close() = 0;
    // Writes all bytes or fails: returns `length`, or -1 when not connected or on a write
    // error (the connection itself is not closed by a failed send). 0 for an empty buffer.
    // Any thread; concurrent senders are serialised. `flag` is not read.
    virtual int send(const std::uint8_t* data, std::size_t length, bool flag) = 0;
    // Replace the callbacks; both are called on the transport's receive thread, except the
    // Connected report of connect and the Closed report of close, which run on their caller.
    virtual void setOnData(DataCallback callback) = 0;
    virtual void setOnState(StateCallback callback) = 0;
    virtual bool isConnected() = 0;
    // 0 for TcpTransport and the overlay transport, 3 for the WebRTC transport.
    virtual std::uint8_t kind() = 0;
};

}  // namespace koc
