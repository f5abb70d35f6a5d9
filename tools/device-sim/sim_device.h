#pragma once
// The simulated device as a full control-session peer: it announces SERVER_INFO, checks the
// pairing code in AUTH, answers AUTH_OK / AUTH_FAIL / ERROR and echoes PING as PONG; the
// session controls it installs (SessionControls) answer display, shield, screen-share and
// clipboard-text requests. Every line a client sends stays recorded on its SimPeer, so tests
// assert on input and clipboard lines directly.
//
// Media sources (SimVideoService) attach to server() before start().

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "device-sim/device_sim.h"
#include "device-sim/sim_dual_screen.h"
#include "device-sim/sim_server_info.h"
#include "device-sim/sim_session_controls.h"

namespace koc::sim {

enum class AuthReply {
    Accept,  // AUTH_OK when the code matches, AUTH_FAIL otherwise
    Fail,    // AUTH_FAIL whatever the code
    Error,   // ERROR with errorCode
    Silent,  // no answer at all
};

struct SimDeviceConfig {
    DeviceSimConfig link;  // link.serverInfo is filled from `info` unless silentServerInfo
    ServerInfoOptions info;
    bool silentServerInfo = false;
    AuthReply authReply = AuthReply::Accept;
    int errorCode = 403;
    // Members of AUTH_OK after "codec"; empty: the default statement for `info`.
    std::string authOkExtra;
    bool answerPing = true;
    // PONG waits this long (on the peer's receive thread, so later lines wait too): a slow link.
    int pongDelayMs = 0;
    SessionControlsOptions controls;
    DualScreenOptions dualScreen;
};

class SimDevice {
public:
    explicit SimDevice(SimDeviceConfig config);
    ~SimDevice();
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    [[nodiscard]] bool start();
    void stop();
    std::uint16_t port() const { return server_.port(); }
    DeviceSim& server() { return server_; }
    SessionControls& controls() { return controls_; }
    const SimDeviceConfig& config() const { return config_; }

    std::shared_ptr<SimPeer> waitForPeer(std::chrono::milliseconds timeout, std::size_t index = 0) {
        return server_.waitForPeer(timeout, index);
    }
    // Waits until `count` clients were authenticated in total.
    bool waitAuthenticated(std::chrono::milliseconds timeout, std::size_t count = 1);

private:
    void onLine(SimPeer& peer, const session::ProtocolMessage& line);
    void onAuth(SimPeer& peer, const std::string& body);

    const SimDeviceConfig config_;
    DeviceSim server_;
    SessionControls controls_;
    SimDualScreen dualScreen_;

    mutable std::mutex lock_;  // guards authenticated_
    mutable std::condition_variable changed_;
    std::size_t authenticated_ = 0;
};

}  // namespace koc::sim
