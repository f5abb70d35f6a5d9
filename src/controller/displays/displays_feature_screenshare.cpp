// DisplaysFeature: the device's screen-sharing state as the user sees it, and the retry
// request with its time-out. A retry that did not reach the device shows its failure at once.
// GUI thread only.
#include "controller/displays/displays_feature.h"

#include "base/json.h"
#include "controller/context/controller_context.h"
#include "session/remote_session.h"

#include <QTimer>

namespace koc::controller {

namespace {

// Counted from a request that was sent: requestScreenShareRetry() starts this timer only after a
// successful send.
constexpr int kScreenShareRetryTimeoutMs = 8000;

// The view borrows the array's bytes, so it must not outlive the QByteArray it was made from.
std::string_view view(const QByteArray& body) { return {body.constData(), std::size_t(body.size())}; }

// The state words the device reports, with the text key shown for each.
const char* screenShareKey(const std::string& state) {
    if (state == "started") return "screenShareStarted";
    if (state == "paused") return "screenSharePaused";
    if (state == "waitingConsent") return "screenShareWaitingConsent";
    if (state == "interrupted") return "screenShareInterrupted";
    if (state == "error") return "screenShareFailed";
    if (state == "stopped") return "screenShareStopped";
    // Null marks a word outside this list, which onScreenShareStatus() takes as a reason to change
    // nothing.
    return nullptr;
}

}  // namespace

// A retry is offered only once the picture is described and sharing has ended or failed. "paused"
// and "waitingConsent" do not qualify, nor does the empty state before the first report.
bool DisplaysFeature::screenShareRetryVisible() const {
    return ctx_.authenticated && surroundings_.frameInfoReady() &&
           (shareState_ == QLatin1String("error") || shareState_ == QLatin1String("interrupted") ||
            shareState_ == QLatin1String("stopped"));
}

void DisplaysFeature::onScreenShareStatus(const QByteArray& body) {
    const auto state = koc::jsonString(view(body), "state");
    if (!state) return;
    const char* key = screenShareKey(*state);
    if (!key) return;
    // Reached only with a known word, so a missing or unknown state keeps the previous word and
    // text and signals nothing.
    shareState_ = QString::fromStdString(*state);
    shareStatus_ = KeptText::key(QString::fromLatin1(key));
    emit screenShareChanged();
    emit videoFrameReadyChanged();
}

void DisplaysFeature::onScreenShareRetryResult(const QByteArray& payload) {
    const std::string_view body = view(payload);
    // The answer ends the busy state whatever it says; a success flag that cannot be read counts
    // as a failure.
    retryBusy_ = false;
    if (koc::jsonBool(body, "success").value_or(false)) {
        // Set here without waiting for a status message. It also hides the retry, because
        // screenShareRetryVisible() does not accept this word.
        shareState_ = QStringLiteral("waitingConsent");
        shareStatus_ = KeptText::key(QStringLiteral("screenShareRetrySent"));
    } else {
        // The state word stays as it was, so after "error" a failed retry can be asked for again.
        const auto text = koc::jsonString(body, "message");
        const QString message = text ? QString::fromStdString(*text) : QString();
        // The device words its own failure; that message stays as written.
        shareStatus_ = message.isEmpty() ? KeptText::key(QStringLiteral("screenShareRetryFailed"))
                                         : KeptText::verbatim(message);
    }
    emit screenShareChanged();
    emit videoFrameReadyChanged();
}

void DisplaysFeature::requestScreenShareRetry() {
    if (ctx_.destroying.load() || retryBusy_ || !ctx_.session || !ctx_.session->isAuthenticated() ||
        !ctx_.connected.load())
        return;
    // Busy state and text are announced before the send; a failed send takes both back below.
    retryBusy_ = true;
    shareStatus_ = KeptText::key(QStringLiteral("screenShareRetrying"));
    // The timer carries this number so that, firing after a reconnect, it cannot mark the new
    // connection's sharing as timed out.
    const std::uint64_t generation = ctx_.connectGeneration.load();
    emit screenShareChanged();
    if (ctx_.sendControl("SCREEN_SHARE_RETRY_REQ", "{}")) {
        QTimer::singleShot(kScreenShareRetryTimeoutMs, this,
                           [this, generation] { onScreenShareRetryTimeout(generation); });
        return;
    }
    retryBusy_ = false;
    shareStatus_ = KeptText::key(QStringLiteral("screenShareRetryFailed"));
    emit screenShareChanged();
}

void DisplaysFeature::onScreenShareRetryTimeout(std::uint64_t generation) {
    if (ctx_.destroying.load() || generation != ctx_.connectGeneration.load() || !retryBusy_) return;
    retryBusy_ = false;
    shareStatus_ = KeptText::key(QStringLiteral("screenShareRetryTimeout"));
    emit screenShareChanged();
}

void DisplaysFeature::onAuthenticated() {
    // An empty word makes screenShareReported() false until this connection's device reports, so
    // the last connection's state cannot carry over.
    shareState_.clear();
    shareStatus_ = KeptText::key(QStringLiteral("screenShareWaiting"));
    retryBusy_ = false;
    emit screenShareChanged();
    emit videoFrameReadyChanged();
}

// Unlike onAuthenticated(), this leaves no text at all, since no connection remains to wait for.
void DisplaysFeature::clearScreenShare() {
    shareState_.clear();
    shareStatus_ = {};
    retryBusy_ = false;
    emit screenShareChanged();
}

}  // namespace koc::controller
