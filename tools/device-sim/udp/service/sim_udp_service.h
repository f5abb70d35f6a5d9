#pragma once
// SimUdpService: the simulated device's UDP media path for the main stream, opt-in like
// SimVideoService. It answers UDP_ENABLE_REQ (stream 0) with UDP_ENABLE_ACK carrying a fresh
// session id, token and salt, moves the peer's video from the control session to UDP at the
// next key frame, and moves it back on UDP_DISABLE_REQ. Its one UDP socket (SimUdpEndpoint)
// listens on the control listener's port number on 127.0.0.1.
//
// Threads: hooks run on the peers' receive threads, the video router on each source's pacing
// thread; the state is guarded by one mutex, and the endpoint serialises itself.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "device-sim/udp/sim_udp_endpoint.h"

namespace koc::sim {

class DeviceSim;
class SimPeer;
class SimVideoService;

class SimUdpService {
public:
    // Reply: a valid UDP_ENABLE_ACK; Silent: none; Stale: one naming another attempt;
    // BadToken: one whose token is a digit short.
    enum class AckMode { Reply, Silent, Stale, BadToken };

    // `pairingCode`: the code the key is derived from (the device's).
    explicit SimUdpService(std::string pairingCode);
    ~SimUdpService();

    // Before the simulator's start(), which then binds the endpoint on its own port number
    // (both move to a fresh number when that one is taken for UDP).
    void attach(DeviceSim& sim, SimVideoService& video);
    void stop();

    SimUdpEndpoint& endpoint() { return endpoint_; }
    void setAckMode(AckMode mode);
    // Whether an acknowledgement grants RECOVERY_STATUS reports to a client that asks for them
    // (granted at first).
    void setRecoveryStatusGrant(bool on);
    // Sends RECOVERY_STATUS {"state":state,"requestId":requestId} to the peer on its control
    // session, whatever was granted; false when the peer has no UDP session.
    bool sendRecoveryStatus(std::uint64_t peerId, const std::string& state, std::int64_t requestId);
    // Parity chunks per video frame in percent of its data chunks (20 at first; SET_UDP_TUNE's
    // "fecPercent" from 0 to 100 sets it too).
    void setParityPercent(unsigned percent);
    unsigned parityPercent() const;
    std::uint64_t tunesHandled() const;  // SET_UDP_TUNE messages seen, applied or not
    // Sends MEDIA_CHANNEL_NOTIFY {"channel":"tcp"} to every peer on UDP and moves it back.
    void notifyTcp();
    // The peer's UDP session id, 0 while its media travels on TCP.
    std::uint64_t sessionOf(std::uint64_t peerId) const;
    // The peer's granted UDP session id, whether or not its media moved there yet; 0 for none.
    std::uint64_t grantedSessionOf(std::uint64_t peerId) const;
    std::uint64_t udpFramesSent() const;

private:
    struct PeerState {
        std::uint64_t sessionId = 0;
        bool onUdp = false;     // switched at a key frame
        bool keyFrameAsked = false;
        std::uint32_t nextFrameId = 1;
        SimPeer* peer = nullptr;
    };
    bool route(SimPeer& peer, const std::vector<std::uint8_t>& records);
    void onEnableRequest(SimPeer& peer, const std::string& body);
    void toTcp(std::uint64_t peerId);

    const std::string pairingCode_;
    SimUdpEndpoint endpoint_;
    SimVideoService* video_ = nullptr;
    mutable std::mutex mutex_;  // guards peers_, ackMode_, grantRecoveryStatus_, parity_, framesSent_, tunesHandled_
    std::map<std::uint64_t, PeerState> peers_;
    AckMode ackMode_ = AckMode::Reply;
    bool grantRecoveryStatus_ = true;
    unsigned parity_ = 20;
    std::uint64_t framesSent_ = 0;
    std::uint64_t tunesHandled_ = 0;
};

}  // namespace koc::sim
