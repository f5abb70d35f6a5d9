#pragma once
// Stand-ins for the UDP media path until that subsystem exists: a runtime that never
// negotiates (media stays on the control session) and a channel that never opens a socket.
// They have the operations the controller calls, so the controller's wiring, per-connection
// resets and shutdown order are already the final ones. Replace with the real classes.

#include <cstdint>
#include <string>

namespace koc {

namespace session {
struct ProtocolMessage;
}

class UdpMediaChannel {
public:
    // Stops the channel's threads and closes its socket; harmless on an inactive channel.
    void deactivate() {}
};

class KopSessionRuntime {
public:
    static constexpr std::uint32_t kChannelTcp = 0;

    void start(const std::string& /*host*/, std::uint16_t /*port*/) {}
    void launchNegotiation() {}
    // UDP_ENABLE_ACK is the only message the runtime takes; without a UDP path it takes none.
    bool handleMessage(const session::ProtocolMessage&) { return false; }
    void onRecoveryStatus(const session::ProtocolMessage&) {}
    void fallbackToTcp(const std::string& /*reason*/) {}
    bool isUdpActive() const { return false; }
    void reset() {}
    void stop() {}
    std::uint32_t mediaChannel() const { return kChannelTcp; }
};

}  // namespace koc
