// SessionControlsFeature: the privacy shield and the UDP tuning message. GUI thread only.
#include "controller/controls/session_controls_feature.h"

#include "base/json.h"
#include "base/log.h"
#include "controller/context/controller_context.h"

#include <string>
#include <string_view>

namespace koc::controller {

SessionControlsFeature::SessionControlsFeature(const ControllerContext& context) : ctx_(context) {}

SessionControlsFeature::~SessionControlsFeature() = default;

void SessionControlsFeature::togglePrivacyShield() {
    if (!ctx_.authenticated.load() || !shieldSupported_ || !ctx_.session) return;
    // The wanted state stays in a local until the send succeeds, so a failed request leaves
    // shieldOn_ as it was and emits nothing.
    const bool on = !shieldOn_;
    // The switch shows the new state once the request is out; the device's
    // PRIVACY_SHIELD_STATE has the last word.
    if (!ctx_.sendControl("SET_PRIVACY_SHIELD", on ? "{\"on\":true}" : "{\"on\":false}")) {
        koc::appLog(stderr, "[Session] SET_PRIVACY_SHIELD on=%d not sent\n", on ? 1 : 0);
        return;
    }
    shieldOn_ = on;
    emit privacyShieldChanged();
}

void SessionControlsFeature::requestPrivacyShieldOff() {
    // Unlike the toggle, this neither asks whether the shield is offered nor touches shieldOn_;
    // the flag follows when onPrivacyShieldState reads the device's report.
    if (!ctx_.authenticated.load() || !ctx_.session) return;
    const bool sent = ctx_.sendControl("SET_PRIVACY_SHIELD", "{\"on\":false}");
    koc::appLog(stderr,
                sent ? "[AutoTest] requestPrivacyShieldOff sent\n" : "[AutoTest] requestPrivacyShieldOff not sent\n");
}

void SessionControlsFeature::sendUdpTune(int fecPercent, int ackIntervalMs) {
    if (!ctx_.authenticated.load() || !ctx_.session) return;
    // Both numbers go into the JSON as given, without a range check here: 20 and 5 become
    // {"fecPercent":20,"ackIntervalMs":5}.
    const bool sent = ctx_.sendControl("SET_UDP_TUNE", "{\"fecPercent\":" + std::to_string(fecPercent) +
                                                           ",\"ackIntervalMs\":" + std::to_string(ackIntervalMs) +
                                                           "}");
    koc::appLog(stderr, "[UdpTune] %s fecPercent=%d ackIntervalMs=%d\n", sent ? "sent" : "not sent", fecPercent,
                ackIntervalMs);
}

void SessionControlsFeature::onServerInfo(bool shieldOffered) {
    // A repeated offer with the same value emits no signal.
    if (shieldOffered == shieldSupported_) return;
    shieldSupported_ = shieldOffered;
    emit privacyShieldChanged();
}

void SessionControlsFeature::onPrivacyShieldState(const QByteArray& payload) {
    // The view borrows the payload's bytes, so it must not be kept beyond this call.
    const std::string_view body(payload.constData(), std::size_t(payload.size()));
    bool changed = false;
    // Each field is optional: one that yields no value leaves its flag alone. With supported true
    // and on false, a body of {"on":true} changes just shieldOn_. When both flags change,
    // listeners still get a single signal, after both are stored.
    if (const auto supported = koc::jsonBool(body, "supported"); supported && *supported != shieldSupported_) {
        shieldSupported_ = *supported;
        changed = true;
    }
    if (const auto on = koc::jsonBool(body, "on"); on && *on != shieldOn_) {
        shieldOn_ = *on;
        changed = true;
    }
    if (changed) emit privacyShieldChanged();
}

void SessionControlsFeature::onAuthenticated() {
    // shieldSupported_ is left alone, so an offer already received survives authentication.
    if (!shieldOn_) return;
    shieldOn_ = false;
    emit privacyShieldChanged();
}

void SessionControlsFeature::reset() {
    // Returning early when both flags are down makes a repeated reset silent.
    if (!shieldSupported_ && !shieldOn_) return;
    shieldSupported_ = shieldOn_ = false;
    emit privacyShieldChanged();
}

}  // namespace koc::controller
