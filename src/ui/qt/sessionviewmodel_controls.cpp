// SessionViewModel: small controls of a running session: the device's privacy shield, the
// screen-share retry with its time-out, the UDP tuning message and the send observer of the
// test mode. A control that did not reach the device neither shows nor logs success.
// GUI thread only.
#include "ui/qt/sessionviewmodel.h"

#include "base/log.h"
#include "session/remote_session.h"
#include "session/session_transport.h"

#include <QTimer>

namespace {
constexpr int kScreenShareRetryTimeoutMs = 8000;
}

void SessionViewModel::togglePrivacyShield() {
    if (!m_ctx.authenticated.load() || !m_privacyShieldSupported || !m_session) return;
    const bool on = !m_privacyShieldOn;
    // The switch shows the new state once the request is out; the device's
    // PRIVACY_SHIELD_STATE has the last word.
    if (!m_ctx.sendControl("SET_PRIVACY_SHIELD", on ? "{\"on\":true}" : "{\"on\":false}")) {
        koc::appLog(stderr, "[Session] SET_PRIVACY_SHIELD on=%d not sent\n", on ? 1 : 0);
        return;
    }
    m_privacyShieldOn = on;
    emit privacyShieldChanged();
}

void SessionViewModel::requestPrivacyShieldOff() {
    if (!m_ctx.authenticated.load() || !m_session) return;
    const bool sent = m_ctx.sendControl("SET_PRIVACY_SHIELD", "{\"on\":false}");
    koc::appLog(stderr, sent ? "[AutoTest] requestPrivacyShieldOff sent\n" : "[AutoTest] requestPrivacyShieldOff not sent\n");
}

void SessionViewModel::requestScreenShareRetry() {
    if (m_ctx.destroying.load() || m_screenShareRetryBusy || !m_session || !m_session->isAuthenticated() ||
        !m_ctx.connected.load())
        return;
    m_screenShareRetryBusy = true;
    m_screenShareStatus = KeptText::key(QStringLiteral("screenShareRetrying"));
    const std::uint64_t generation = m_ctx.connectGeneration.load();
    emit screenShareChanged();
    if (m_ctx.sendControl("SCREEN_SHARE_RETRY_REQ", "{}")) {
        QTimer::singleShot(kScreenShareRetryTimeoutMs, this,
                           [this, generation] { onScreenShareRetryTimeout(generation); });
        return;
    }
    m_screenShareRetryBusy = false;
    m_screenShareStatus = KeptText::key(QStringLiteral("screenShareRetryFailed"));
    emit screenShareChanged();
}

void SessionViewModel::sendUdpTune(int fecPercent, int ackIntervalMs) {
    if (!m_ctx.authenticated.load() || !m_session) return;
    const bool sent = m_ctx.sendControl("SET_UDP_TUNE", "{\"fecPercent\":" + std::to_string(fecPercent) +
                                                      ",\"ackIntervalMs\":" + std::to_string(ackIntervalMs) + "}");
    koc::appLog(stderr, "[UdpTune] %s fecPercent=%d ackIntervalMs=%d\n", sent ? "sent" : "not sent", fecPercent,
                ackIntervalMs);
}

void SessionViewModel::installAutotestSendObserver() {
    if (!m_transport) return;
    m_transport->tcp().setSendObserver([](const std::string& type, std::size_t bytes, std::int64_t micros) {
        koc::appLogVerbose(stderr, "[AutoTestInputSent] type=%s bytes=%zu sendUs=%llu\n", type.c_str(), bytes,
                           static_cast<unsigned long long>(micros));
    });
}
