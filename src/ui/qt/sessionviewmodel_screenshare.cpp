// SessionViewModel: the device's screen-sharing state as the user sees it, and the retry
// request. GUI thread only.
#include "ui/qt/sessionviewmodel.h"

#include "base/json.h"

namespace {

// The state words the device reports, with the text key shown for each.
const char* screenShareKey(const std::string& state) {
    if (state == "started") return "screenShareStarted";
    if (state == "paused") return "screenSharePaused";
    if (state == "waitingConsent") return "screenShareWaitingConsent";
    if (state == "interrupted") return "screenShareInterrupted";
    if (state == "error") return "screenShareFailed";
    if (state == "stopped") return "screenShareStopped";
    return nullptr;
}

}  // namespace

void SessionViewModel::onScreenShareStatus(const QByteArray& body) {
    const auto state = koc::jsonString(std::string_view(body.constData(), body.size()), "state");
    if (!state) return;
    const char* key = screenShareKey(*state);
    if (!key) return;
    m_screenShareState = QString::fromStdString(*state);
    m_screenShareStatus = KeptText::key(QString::fromLatin1(key));
    emit screenShareChanged();
    emit videoFrameReadyChanged();
}

void SessionViewModel::onScreenShareRetryTimeout(std::uint64_t generation) {
    if (m_ctx.destroying.load() || generation != m_ctx.connectGeneration.load() || !m_screenShareRetryBusy)
        return;
    m_screenShareRetryBusy = false;
    m_screenShareStatus = KeptText::key(QStringLiteral("screenShareRetryTimeout"));
    emit screenShareChanged();
}

void SessionViewModel::clearScreenShareState() {
    m_screenShareState.clear();
    m_screenShareStatus = {};
    m_screenShareRetryBusy = false;
    emit screenShareChanged();
}
