#pragma once
// The three faces through which KopSessionRuntime sees the rest of the program, and the
// session material one UDP_ENABLE_ACK grants. The runtime depends on nothing else; the
// adapters (udp_adapters.h) bind the faces to the control session, the channel and the
// video pipeline.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "session/framing.h"

namespace koc {

struct UdpSessionMaterial {
    std::uint64_t sessionId = 0;
    std::array<std::uint8_t, 32> token{};
    std::array<std::uint8_t, 32> salt{};
    std::array<std::uint8_t, 32> key{};
    std::uint64_t attemptId = 0;
    bool audioRed = false;
    bool frameRepair = false;
    bool recoveryStatus = false;
    std::uint16_t port = 0;  // second display only
    ~UdpSessionMaterial();   // wipes the key
};

struct UdpProbeResult {
    bool ok = false;
    double rttMs = 0;
};

struct RecoveryVerdict {
    bool stale = false;
    bool retryNow = false;
    bool escalate = false;
};

// The control session. Negotiation thread (enable request, isConnected) and GUI thread.
class IUdpSignalingFace {
public:
    virtual ~IUdpSignalingFace() = default;
    virtual void sendUdpEnableRequest(std::int32_t probeRttMs, std::uint64_t attemptId, bool shortFecTail,
                                      bool fecBlocks, bool audioRed, bool frameRepair, bool recoveryStatus,
                                      bool mediaCommit, std::int32_t stream) = 0;
    virtual void sendUdpDisableRequest() = 0;
    virtual bool isConnected() = 0;
};

// The main stream's UDP media channel.
class IUdpChannelFace {
public:
    virtual ~IUdpChannelFace() = default;
    // Negotiation thread: five clear probes on a socket of its own; ends early once *cancel
    // differs from `expected` (when cancel is given).
    virtual UdpProbeResult probe(const std::string& host, std::uint16_t port, const std::atomic<std::uint64_t>* cancel,
                                 std::uint64_t expected) = 0;
    virtual bool activate(const std::string& host, std::uint16_t port, const UdpSessionMaterial& material) = 0;
    virtual void deactivate() = 0;  // returns when the channel has stopped
    virtual void stopAsync() = 0;   // returns at once
};

// The video pipeline seen from the UDP path.
class IUdpPipelineFace {
public:
    virtual ~IUdpPipelineFace() = default;
    virtual void onTransportSwitch() = 0;
    // The main UDP channel's receive thread, for every completed video frame.
    virtual void submit(const session::BinaryFrame& frame) = 0;
    virtual RecoveryVerdict onRecoveryStatus(std::uint32_t requestId, std::string_view state) = 0;
    virtual bool requestKeyFrame() = 0;
};

}  // namespace koc
