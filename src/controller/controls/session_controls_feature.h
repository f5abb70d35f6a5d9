#pragma once
// SessionControlsFeature: small controls of a running session: the device's privacy shield
// (whether the device offers it, whether it is on, the user's switch and the test mode's
// request to lower it) and the test mode's UDP tuning message. A control that did not reach
// the device neither shows nor logs success.
//
// Owns: the shield's two flags. The device has the last word on both (SERVER_INFO offers it,
// PRIVACY_SHIELD_STATE reports it); the switch shows the new state once its request is out.
//
// Thread rule: GUI thread only, every member.
//
// Start/stop/teardown: built by the facade after the context and destroyed before it. The
// facade's dispatch calls onServerInfo and onPrivacyShieldState for the current connection
// only; its lifecycle calls onAuthenticated on AUTH_OK and reset when a disconnect finishes.
// Nothing runs on its own, so nothing needs stopping.

#include <QByteArray>
#include <QObject>

namespace koc::controller {

class ControllerContext;

class SessionControlsFeature : public QObject {
    Q_OBJECT

public:
    explicit SessionControlsFeature(const ControllerContext& context);
    ~SessionControlsFeature() override;

    bool privacyShieldSupported() const { return shieldSupported_; }
    bool privacyShieldOn() const { return shieldOn_; }

    // Invokables; each needs an authenticated session.
    void togglePrivacyShield();
    void requestPrivacyShieldOff();
    void sendUdpTune(int fecPercent, int ackIntervalMs);

    // Whether the device's SERVER_INFO offers the shield (never on an emulator).
    void onServerInfo(bool shieldOffered);
    void onPrivacyShieldState(const QByteArray& body);
    // A new session starts with the shield down.
    void onAuthenticated();
    // The connection is gone: no shield offered, none on.
    void reset();

signals:
    void privacyShieldChanged();

private:
    const ControllerContext& ctx_;
    bool shieldSupported_ = false;
    bool shieldOn_ = false;
};

}  // namespace koc::controller
