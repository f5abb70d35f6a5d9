// SessionViewModel: small controls of a running session, forwarded to the feature that owns
// them (controller/controls), and the send observer of the test mode, which watches this
// connection's own transport. GUI thread only.
#include "ui/qt/sessionviewmodel.h"

#include "base/log.h"
#include "controller/controls/session_controls_feature.h"
#include "session/session_transport.h"

bool SessionViewModel::privacyShieldSupported() const { return m_controls->privacyShieldSupported(); }
bool SessionViewModel::privacyShieldOn() const { return m_controls->privacyShieldOn(); }
void SessionViewModel::togglePrivacyShield() { m_controls->togglePrivacyShield(); }
void SessionViewModel::requestPrivacyShieldOff() { m_controls->requestPrivacyShieldOff(); }
void SessionViewModel::sendUdpTune(int fecPercent, int ackIntervalMs) {
    m_controls->sendUdpTune(fecPercent, ackIntervalMs);
}

void SessionViewModel::installAutotestSendObserver() {
    if (!m_transport) return;
    m_transport->tcp().setSendObserver([](const std::string& type, std::size_t bytes, std::int64_t micros) {
        koc::appLogVerbose(stderr, "[AutoTestInputSent] type=%s bytes=%zu sendUs=%llu\n", type.c_str(), bytes,
                           static_cast<unsigned long long>(micros));
    });
}

void SessionViewModel::buildControlsFeature() {
    m_controls = std::make_unique<koc::controller::SessionControlsFeature>(m_ctx);
    connect(m_controls.get(), &koc::controller::SessionControlsFeature::privacyShieldChanged, this,
            &SessionViewModel::privacyShieldChanged);
}
