#pragma once
// The simulated device's side of a second display: DUAL_START gets DUAL_START_ACK (the size
// and UDP port of stream 1, or a refusal), a UDP_ENABLE_REQ with "stream" 1 gets the grant of
// stream 1's own UDP session, DUAL_STOP gets DUAL_STOP_ACK. Faults per request: silence, a
// refusal, a malformed or stale reply, a reply sent twice. This object only answers the
// control messages: without a media source it grants fixed session material for a media path
// the test provides; with one (SimDualDisplay) the grant opens that source's own UDP session,
// whose port the DUAL_START_ACK names, and DUAL_STOP closes it.
//
// Install it on a DeviceSim before start(); its line hook runs on each peer's thread.
#include <cstdint>
#include <memory>
#include <string>

#include "device-sim/sim_peer.h"

namespace koc::sim {

class DeviceSim;

enum class DualAnswer {
    Reply,      // as a working device does
    Refuse,     // DUAL_START: "ok" false with the reason; UDP_ENABLE_REQ: invalid material
    Silent,     // no answer
    Malformed,  // the raw body of the options instead of the reply
    Stale,      // UDP_ENABLE_REQ only: the grant for another attempt id
    Twice,      // UDP_ENABLE_REQ only: the same grant sent two times
};

// The second display's media side, as the control answers reach it. Called on the peers'
// threads; implementations serialise themselves.
class DualMediaSource {
public:
    struct Grant {
        std::uint64_t sessionId = 0;
        std::string tokenHex;
        std::string saltHex;
    };
    virtual ~DualMediaSource() = default;
    // The UDP port that stream 1's sessions live on.
    virtual std::uint16_t udpPort() const = 0;
    // The display's size as the client's input addresses it, and the size it is encoded at.
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual int encodeWidth() const = 0;
    virtual int encodeHeight() const = 0;
    // Opens the peer's stream-1 session (ending an earlier one) and starts its picture there.
    virtual Grant openStream(SimPeer& peer) = 0;
    virtual void closeStream(std::uint64_t peerId) = 0;
};

struct DualScreenOptions {
    DualAnswer start = DualAnswer::Reply;
    int width = 2560;
    int height = 1440;
    std::uint16_t udpPort = 47001;
    std::string refuseReason = "busy";  // empty: no "reason" key
    std::string malformedStartBody = R"({"ok":true,"stream":1,"width":0,"height":1080,"port":5004})";
    DualAnswer udp = DualAnswer::Reply;
    std::uint64_t sessionId = 0x1122334455667788ULL;
    std::string tokenHex = std::string(64, 'a');
    std::string saltHex = std::string(64, 'b');
    std::uint16_t grantPort = 0;  // 0: no "port" key in the grant
    // When set, the DUAL_START_ACK carries its size and port and a granted UDP_ENABLE_REQ
    // opens its session; the fixed size, port and material above are not used.
    std::shared_ptr<DualMediaSource> media;
};

class SimDualScreen {
public:
    explicit SimDualScreen(DualScreenOptions options = {}) : options_(std::move(options)) {}
    SimDualScreen(const SimDualScreen&) = delete;
    SimDualScreen& operator=(const SimDualScreen&) = delete;
    // Adds the line hook; `this` must outlive the simulator's peers.
    void install(DeviceSim& sim);

private:
    void onLine(SimPeer& peer, const session::ProtocolMessage& line) const;
    void onDualStart(SimPeer& peer) const;
    void onStreamUdpRequest(SimPeer& peer, const std::string& body) const;
    // The grant's session id, token and salt members.
    std::string grantBody(SimPeer& peer) const;

    const DualScreenOptions options_;
};

}  // namespace koc::sim
