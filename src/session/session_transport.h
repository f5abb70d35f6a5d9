#pragma once
// The transport the control session runs on: owns a TcpTransport, an RtcTransport and an
// OverlayTransport and forwards every operation to the one its mode selects. Events of a
// transport that is not selected never reach the session. This version always selects TCP.
//
// transportLock() guards the mode, the connect-in-flight flag and the outer callbacks; the
// owner takes it too while it checks the inner transports and sets the mode and the TCP
// secret. It is never held across an inner connect, close or send.

#include <mutex>

#include "session/overlay_transport.h"
#include "session/rtc_transport.h"
#include "session/tcp_transport.h"

namespace koc::crossnet {

enum SessionTransportMode : int { kModeTcp = 0, kModeRtc = 1, kModeOverlay = 2 };

class SessionTransport : public ITransport {
public:
    SessionTransport();  // throws std::system_error when the WebRTC event thread cannot start
    ~SessionTransport() override;
    SessionTransport(const SessionTransport&) = delete;
    SessionTransport& operator=(const SessionTransport&) = delete;

    // -1 at once while another connect is in flight; otherwise the selected transport's result.
    int connect(const std::string& host, std::uint16_t port) override;
    void close() override;
    int send(const std::uint8_t* data, std::size_t length, bool flag) override;
    void setOnData(DataCallback callback) override;
    void setOnState(StateCallback callback) override;
    bool isConnected() override;
    std::uint8_t kind() override;

    std::mutex& transportLock() { return lock_; }
    // Caller holds transportLock(). Any value other than 0 and 2 selects WebRTC.
    void setModeLocked(int mode) { mode_ = mode; }
    int modeLocked() const { return mode_; }
    bool connectInFlightLocked() const { return connectInFlight_; }

    TcpTransport& tcp() { return tcp_; }
    RtcTransport& rtc() { return rtc_; }
    OverlayTransport& overlay() { return overlay_; }

private:
    ITransport& selectedLocked();
    static int modeOf(int mode) { return mode == kModeTcp || mode == kModeOverlay ? mode : kModeRtc; }
    void installForwarders(ITransport& inner, int mode);

    std::mutex lock_;  // guards mode_, connectInFlight_, destroying_, onData_, onState_
    TcpTransport tcp_;
    RtcTransport rtc_;
    OverlayTransport overlay_;
    int mode_ = kModeTcp;
    bool connectInFlight_ = false;
    bool destroying_ = false;
    DataCallback onData_;
    StateCallback onState_;
};

}  // namespace koc::crossnet
