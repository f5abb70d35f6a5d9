#pragma once
// SCTP over DTLS (RFC 8261) on usrsctp: one association per transport, AF_CONN with this
// object's address as the connection key, port 5000 on both sides.
//
// Threads: usrsctp's own threads and the threads that feed it (the dtls thread through
// incoming(), senders through send()) run its callbacks. The callbacks of this class
// (Callbacks) are called from there and must only record or post: they must never call back
// into the transport, since usrsctp may hold its own locks around them. No lock of ours is
// held across usrsctp_conninput; the send lock (`sendMutex_`) is held across usrsctp_sendv,
// which only usrsctp's output path re-enters, and that path takes the registry's shared lock
// and the DTLS transport's TLS lock, never the send lock.
//
// Live transports are kept in a process-wide registry; every callback first finds its
// transport there under the registry's shared lock, so a callback that races the
// transport's destruction does nothing.
//
// The transport counts the handshake chunks of both directions until its summary and writes
// the SCTP diagnostic lines (association phases, bind and connect failures, a failed
// association, the handshake summary).

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "crossnet/rtc/sctp_counters.h"

struct socket;
union sctp_sockstore;
struct sctp_rcvinfo;

namespace koc::rtc {

class SctpTransport {
public:
    enum class State { Disconnected, Connecting, Connected, Failed };
    static constexpr std::uint16_t kPort = 5000;

    struct Callbacks {
        std::function<void(const std::uint8_t*, std::size_t)> lowerSend;  // may throw
        std::function<void(State)> onState;
        // A whole message of a stream. `oversize`: it passed the maximum size; `data` is empty.
        std::function<void(std::uint16_t stream, std::uint32_t ppid, std::vector<std::uint8_t>&& data, bool oversize)> onMessage;
        std::function<void(std::uint16_t stream)> onStreamReset;  // the far side closed it
        std::function<void()> onWritable;                         // room in the send buffer
        // A stream's queued byte count changed (called under the send lock).
        std::function<void(std::uint16_t stream, std::size_t amount)> onBufferedAmount;
    };

    SctpTransport(std::size_t maxMessageSize, Callbacks callbacks);
    ~SctpTransport();  // stop()
    SctpTransport(const SctpTransport&) = delete;
    SctpTransport& operator=(const SctpTransport&) = delete;

    // Opens the socket and starts the association; false on a bind or connect failure.
    bool start();
    void stop();
    // One decrypted DTLS record: an SCTP packet.
    void incoming(const std::uint8_t* data, std::size_t length);
    // Queues one message and sends what usrsctp takes; false when not connected.
    bool send(std::uint16_t stream, std::uint32_t ppid, const std::uint8_t* data, std::size_t length);
    // Sends what is queued; call after onWritable (not from a callback).
    void flush();
    // Resets the stream's outgoing direction (closes a data channel).
    void resetStream(std::uint16_t stream);
    std::size_t bufferedAmount(std::uint16_t stream);
    State state() const { return state_.load(); }
    std::uint64_t transportId() const { return transportId_; }

    void countHandshakeChunks(const std::uint8_t* packet, std::size_t length, PacketDirection direction) {
        rtc::countHandshakeChunks(counters_, packet, length, direction);
    }
    // Writes the handshake summary once per transport; counting stops from then on.
    void logHandshakeSummary();

private:
    void configureSocket();  // the socket options of the association, before it starts
    struct Pending {
        std::uint16_t stream;
        std::uint32_t ppid;
        std::vector<std::uint8_t> data;
    };

    static int writeCallback(void* address, void* data, std::size_t length, std::uint8_t tos, std::uint8_t df);
    static int receiveCallback(struct socket* sock, union ::sctp_sockstore address, void* data, std::size_t length,
                               struct ::sctp_rcvinfo info, int flags, void* self);
    static int sendCallback(struct socket* sock, std::uint32_t free, void* self);
    void handleNotification(const std::uint8_t* data, std::size_t length);
    void handleData(std::vector<std::uint8_t>&& data, std::uint16_t stream, std::uint32_t ppid, bool complete);
    bool trySend(const Pending& message);
    // Hands queued messages to usrsctp until it takes no more. Caller holds sendMutex_.
    void drain();
    void changeState(State state);

    const std::size_t maxMessageSize_;
    Callbacks callbacks_;
    const std::uint64_t transportId_;
    HandshakeCounters counters_;
    std::atomic<State> state_{State::Disconnected};
    struct socket* socket_ = nullptr;
    std::atomic<bool> writablePosted_{false};

    // Partial delivery of one message; usrsctp delivers one message at a time. Receive
    // callbacks of one association never run concurrently.
    std::vector<std::uint8_t> partial_;
    bool partialOversize_ = false;

    std::mutex sendMutex_;  // guards queue_, buffered_ and every usrsctp_sendv
    std::deque<Pending> queue_;
    std::map<std::uint16_t, std::size_t> buffered_;
};

}  // namespace koc::rtc
