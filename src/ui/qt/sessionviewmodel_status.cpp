// SessionViewModel: the status sentence, the version notice and the codec preference.
// GUI thread only.
#include "ui/qt/sessionviewmodel.h"

#include "base/settings.h"
#include "base/settings_keys.h"
#include "locale/app_locale.h"
#include "session/version_gate.h"

QString SessionViewModel::minimumServerVersion() const {
    return QString::fromStdString(koc::session::localVersionMetadata().minimumPeerVersion);
}

QString SessionViewModel::recommendedServerVersion() const {
    return QString::fromStdString(koc::session::localVersionMetadata().recommendedPeerVersion);
}

void SessionViewModel::setStatusText(const QString& text, bool busy) {
    if (text != m_statusText) {
        m_statusText = text;
        emit statusTextChanged();
    }
    if (busy != m_busy) {
        m_busy = busy;
        emit busyChanged();
    }
}

void SessionViewModel::setFailed(const QString& text) {
    m_connectionFailed = true;
    setStatusText(text, false);
}

// While a notice is visible only a rejection may replace a notice of another kind; the user
// must see the most serious verdict, and a repeated one is not shown twice.
void SessionViewModel::setVersionNotice(const QString& kind, const QString& reason) {
    if (m_versionNoticeVisible) {
        const bool rejectionReplaces =
            kind == QLatin1String("rejected") && m_versionNoticeKind != QLatin1String("rejected");
        if (!rejectionReplaces) return;
    }
    m_versionNoticeKind = kind;
    m_versionNoticeReason = reason;
    m_versionNoticeVisible = true;
    emit versionNoticeChanged();
}

void SessionViewModel::dismissVersionNotice() {
    if (!m_versionNoticeVisible) return;
    m_versionNoticeVisible = false;
    emit versionNoticeChanged();
}

void SessionViewModel::setPreferHevc(bool value) {
    if (value == m_preferHevc) return;
    m_preferHevc = value;
    const auto settings = koc::controller::ControllerContext::openSettings();
    settings->setValue(QLatin1String(koc::settingskey::kVideoPreferHevc), value);
    settings->sync();
    emit preferHevcChanged();
}
