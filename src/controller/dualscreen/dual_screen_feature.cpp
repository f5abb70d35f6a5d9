// DualScreenFeature: the second remote display's control. It asks the device for stream 1
// (DUAL_START), negotiates that stream's own UDP path, starts the DualScreenStream and stops
// everything again with DUAL_STOP; the user's switch and exit. GUI thread only; the window
// placement and the watchdog are in dual_screen_windows.cpp, the local screens in
// local_screens.cpp.
#include "controller/dualscreen/dual_screen_feature.h"

#include <QGuiApplication>
#include <QQuickWindow>
#include <QRandomGenerator64>
#include <QSettings>
#include <QThread>
#include <QTimer>

#include <cstdio>

#include "base/json.h"
#include "base/log.h"
#include "base/settings_keys.h"
#include "controller/context/controller_context.h"
#include "dualscreen/dual_acks.h"
#include "dualscreen/dual_screen_stream.h"
#include "dualscreen/dual_udp_channel.h"
#include "media/video_surface_item.h"
#include "session/remote_session.h"

namespace {

// Both limits are added to nowMs() and kept in stageDeadlineMs_, not run as timers of their own: a
// start requested at 50000 is due by 58000.
constexpr std::int64_t kDualStartDeadlineMs = 8000;
constexpr std::int64_t kDualMediaDeadlineMs = 12000;
// Counts input bytes, not output: 128 bytes that all need escaping give 512 characters, plus three
// dots if the text was cut.
constexpr std::size_t kMaxLoggedReasonBytes = 128;

// Device text for a log line: printable ASCII as it is, everything else as \xNN, at most
// kMaxLoggedReasonBytes of the original, so a line feed in it cannot forge a line.
std::string escapedForLog(std::string_view text) {
    std::string out;
    const std::size_t n = std::min(text.size(), kMaxLoggedReasonBytes);
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The backslash is escaped too, so a device that sends the four characters \x0A is logged
        // as \x5Cx0A and cannot be confused with a real line feed.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            // Room for the backslash, the x, two hex digits and the terminating zero; c is
            // unsigned, so it never needs more than two digits.
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    if (text.size() > n) out += "...";
    return out;
}

}  // namespace

namespace koc::controller {

DualScreenFeature::DualScreenFeature(ControllerContext& context, DualScreenHost& host,
                                     const CrossNetworkInterface& crossNetwork, QObject* parent)
    : QObject(parent),
      ctx_(context),
      host_(host),
      crossNetwork_(crossNetwork),
      channelFactory_(dualscreen::udpChannelFactory()) {
    // Only restores the switch, off when nothing was stored; nothing is requested from the device
    // here.
    enabled_ = ControllerContext::openSettings()->value(QLatin1String(settingskey::kUiDualScreenEnabled), false).toBool();
    resetDualDisplayMapping();
}

DualScreenFeature::~DualScreenFeature() = default;

void DualScreenFeature::startWatchdog() {
    watchdogTimer_ = new QTimer(this);
    watchdogTimer_->setObjectName(QStringLiteral("dualScreenWatchdogTimer"));
    watchdogTimer_->setInterval(1000);
    connect(watchdogTimer_, &QTimer::timeout, this, &DualScreenFeature::watchdog);
    watchdogTimer_->start();
}

// The timer stops first so that no further tick follows the stop. The device is not told and no
// notice is set. The null check covers a teardown without startWatchdog().
void DualScreenFeature::teardown() {
    if (watchdogTimer_) watchdogTimer_->stop();
    stop(QString(), false);
}

// Asked again before later steps, because the session can drop between a request and its answer.
bool DualScreenFeature::sessionUsable() const {
    return ctx_.session && ctx_.authenticated.load() && ctx_.session->transportConnected();
}

// Stage deadlines and the active time use clock_ when one is set; the elapsed time logged by
// stop() reads the steady clock directly.
std::int64_t DualScreenFeature::nowMs() const { return clock_ ? clock_() : ControllerContext::steadyNowMs(); }

// First step of the chain: DUAL_START, then onStartAck(), sendUdpEnableRequest() and
// onUdpEnableAck(), which makes the stage active. Each step checks the stage the one before it
// set, and a failure along the way returns it to idle.
void DualScreenFeature::start() {
    Q_ASSERT(QThread::currentThread() == thread());
    if (ctx_.destroying.load() || stage_ != kStageIdle) return;
    const int screens = static_cast<int>(QGuiApplication::screens().size());
    // Without a session an empty record stands in, so the checks and the log line below can read
    // it either way.
    const koc::session::ServerInfo info = ctx_.session ? ctx_.session->serverInfo() : koc::session::ServerInfo{};
    QScreen* primary = screenForSlot(0);
    QScreen* secondary = screenForSlot(1);
    // The two slots must resolve to different local screens, and the device must list at least two
    // displays. An unmet condition is no failure: it is logged verbosely and shows no notice.
    const bool ready = enabled_ && !crossNetwork_.crossNetworkMode() && ctx_.authenticated.load() && ctx_.session &&
                       ctx_.session->transportConnected() && window_ && surface_ &&
                       screens >= 2 && !info.isEmulator && info.displays.size() >= 2 && primary && secondary &&
                       primary != secondary;
    if (!ready) {
        koc::appLogVerbose(stderr, "[DualScreen] not started (local screens=%d, remote displays=%zu)\n", screens,
                           info.displays.size());
        return;
    }
    host_.resetRemoteCursor();
    // Must precede the send: a second start() is then turned away, and stop() after a failed send
    // finds a stage other than idle and does its cleanup instead of returning early.
    stage_ = kStageStartRequested;
    stageDeadlineMs_ = nowMs() + kDualStartDeadlineMs;
    width_ = height_ = 0;
    udpPort_ = 0;
    linkNoticeShown_ = false;
    pictureReady_ = false;
    lastKeyFrameRequestMs_ = 0;
    keyFrameRequests_ = 0;
    // Drops the previous attempt's message, so a notice seen from here on belongs to this attempt.
    setNotice({});
    koc::appLog(stderr, "[DualScreen] requesting stream=1 (screens=%d displays=%zu)\n", screens,
                ctx_.session->serverInfo().displays.size());
    if (!ctx_.session->send("DUAL_START", "{\"streams\":2}")) {
        // Nothing went out, so nothing will answer: end at once rather than after the deadline.
        koc::appLog(stderr, "[DualScreen] DUAL_START not sent\n");
        stop(QStringLiteral("dualScreenFailed"), false);
        return;
    }
    emit dualScreenChanged();
}

// A word not listed gets the general text; the word itself appears only in the log, escaped.
KeptText DualScreenFeature::reasonText(const QString& reason) {
    if (reason == QLatin1String("no_candidate")) return KeptText::key(QStringLiteral("dualScreenReasonNoCandidate"));
    if (reason == QLatin1String("mirror")) return KeptText::key(QStringLiteral("dualScreenReasonMirror"));
    if (reason == QLatin1String("busy")) return KeptText::key(QStringLiteral("dualScreenReasonBusy"));
    if (reason == QLatin1String("unsupported")) return KeptText::key(QStringLiteral("dualScreenReasonUnsupported"));
    return KeptText::key(QStringLiteral("dualScreenReasonUnknown"));
}

void DualScreenFeature::onStartAck(const QByteArray& body) {
    // An answer that comes after the attempt was stopped, or a repeated one, finds another stage
    // and is ignored.
    if (stage_ != kStageStartRequested) return;
    const std::optional<koc::dualscreen::DualStartAck> ack =
        koc::dualscreen::parseDualStartAck(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
    if (!ack) {
        koc::appLog(stderr, "[DualScreen] malformed DUAL_START_ACK\n");
        // The device may have begun streaming even though its answer is unreadable, so DUAL_STOP
        // is sent.
        stop(QStringLiteral("dualScreenFailed"), true);
        return;
    }
    if (ack->ok) {
        width_ = ack->width;
        height_ = ack->height;
        // Kept as the fallback for a UDP grant that names no port.
        udpPort_ = ack->port;
        // Has to be set before sendUdpEnableRequest(), which returns at once in any other stage.
        stage_ = kStageMediaRequested;
        koc::appLog(stderr, "[DualScreen] DUAL_START_ACK ok stream=%d display=%llu %dx%d (encode %dx%d) udpPort=%u\n",
                    ack->stream, static_cast<unsigned long long>(ack->displayId), ack->width, ack->height,
                    ack->encodeWidth, ack->encodeHeight, static_cast<unsigned>(ack->port));
        emit dualScreenChanged();
        sendUdpEnableRequest();
        return;
    }
    koc::appLog(stderr, "[DualScreen] DUAL_START_ACK ok=false reason=%s\n", escapedForLog(ack->reason).c_str());
    // A refusal skips stop(): no stream exists yet and the device started nothing, so returning to
    // idle and showing the reason is enough.
    stage_ = kStageIdle;
    stageDeadlineMs_ = 0;
    setNotice(KeptText::key(QStringLiteral("dualScreenUnavailable"))
                            .arg(reasonText(QString::fromUtf8(ack->reason.c_str()))));
    emit dualScreenChanged();
}

// Zero is never returned because pendingAttemptId_ uses it for "no attempt pending". After four
// zero draws the caller gets nothing and ends the start.
std::optional<std::uint64_t> DualScreenFeature::makeAttemptId() {
    QRandomGenerator64* generator = QRandomGenerator64::system();
    if (!generator) return std::nullopt;
    for (int i = 0; i < 4; ++i) {
        if (const std::uint64_t id = generator->generate(); id != 0) return id;
    }
    return std::nullopt;
}

void DualScreenFeature::sendUdpEnableRequest() {
    if (stage_ != kStageMediaRequested) return;
    if (!sessionUsable()) {
        stop(QStringLiteral("dualScreenMediaFailed"), true);
        return;
    }
    const std::optional<std::uint64_t> attempt = makeAttemptId();
    if (!attempt) {
        stop(QStringLiteral("dualScreenMediaFailed"), true);
        return;
    }
    // Stored before sending, as onUdpEnableAck() accepts only an answer that repeats this number.
    pendingAttemptId_ = *attempt;
    // Replaces what was left of the start deadline; the media step gets its full 12 seconds from
    // here.
    stageDeadlineMs_ = nowMs() + kDualMediaDeadlineMs;
    // A negative round-trip value is sent as 0.
    const std::int32_t rtt = std::max<std::int32_t>(0, ctx_.session->srttMs());
    if (!ctx_.session->sendUdpEnableRequest(rtt, *attempt, true, true, true, true, true, false, kDualScreenStream)) {
        koc::appLog(stderr, "[DualScreen] stream=1 UDP_ENABLE_REQ not sent\n");
        stop(QStringLiteral("dualScreenMediaFailed"), true);
        return;
    }
    koc::appLog(stderr, "[DualScreen] stream=1 UDP_ENABLE_REQ sent (attempt=%llu)\n",
                static_cast<unsigned long long>(*attempt));
}

void DualScreenFeature::onUdpEnableAck(const QByteArray& body) {
    const std::string_view text(body.constData(), static_cast<std::size_t>(body.size()));
    const std::optional<std::uint64_t> attempt = koc::dualscreen::jsonDecimalId(text, "attemptId");
    // An answer without a readable id cannot be matched, so it is dropped and the pending attempt
    // goes on waiting.
    if (!attempt) return;
    if (stage_ != kStageMediaRequested || pendingAttemptId_ == 0 ||
        *attempt != pendingAttemptId_) {
        koc::appLog(stderr, "[DualScreen] stale stream=1 UDP_ENABLE_ACK rejected\n");
        return;
    }
    // An id is good for one answer. With 77 pending, the first answer carrying 77 passes; a
    // duplicate finds 0 here and is rejected as stale.
    pendingAttemptId_ = 0;
    const std::optional<koc::dualscreen::DualUdpGrant> grant = koc::dualscreen::parseDualUdpGrant(text);
    if (!grant) {
        koc::appLog(stderr, "[DualScreen] stream=1 ACK missing/invalid session material\n");
        stop(QStringLiteral("dualScreenMediaFailed"), true);
        return;
    }
    if (!sessionUsable()) {
        // With the session gone the device cannot be told, and no second-display notice is shown
        // for it.
        stop(QString(), false);
        return;
    }
    // The grant's port wins. If it is 0, the port from DUAL_START_ACK is used, so 0 and 47001 give
    // 47001; the start fails only when both are 0.
    const std::uint16_t port = grant->port != 0 ? grant->port : udpPort_;
    if (port == 0) {
        stop(QStringLiteral("dualScreenMediaFailed"), true);
        return;
    }
    koc::dualscreen::DualScreenStream::Config config;
    config.host = host_.connectedHost();
    config.port = port;
    config.sessionId = grant->sessionId;
    config.token = grant->token;
    config.salt = grant->salt;
    // The key of the code this connection used, never the editable form field.
    host_.deriveUdpKey(config.key);
    config.hevc = host_.negotiatedHevc();
    config.audioRed = grant->audioRed;
    config.frameRepair = grant->frameRepair;

    if (!stream_) {
        stream_ = std::make_unique<koc::dualscreen::DualScreenStream>(
            channelFactory_, koc::dualscreen::makePlatformDecoderBackend());
    }
    stream_->attachSurface(surface_.data());
    // The surface was present when start() checked it but may have gone since, hence the test.
    if (surface_) surface_->invalidateGpu();
    stream_->setRenderTarget(renderShared_, renderAdapterId_);
    const bool started = stream_->start(config);
    // Wipes this function's copy of the key as soon as start() returns, ahead of the failure
    // branch, so both outcomes pass through it.
    koc::session::wipeBytes(config.key.data(), config.key.size());
    if (!started) {
        // Dropped first so that stop() does not try to stop a stream that never ran; the stage is
        // not yet idle, so stop() still does the rest.
        stream_.reset();
        stop(QStringLiteral("dualScreenMediaFailed"), true);
        return;
    }
    stage_ = kStageActive;
    // No answer is awaited any more, so the deadline is cleared; the counters below start afresh
    // for the running stream.
    stageDeadlineMs_ = 0;
    activeSinceMs_ = nowMs();
    linkNoticeShown_ = false;
    pictureReady_ = false;
    lastKeyFrameRequestMs_ = 0;
    keyFrameRequests_ = 0;
    koc::appLog(stderr, "[DualScreen] stream=1 active %dx%d udpPort=%d\n", width_, height_,
                static_cast<int>(port));
    applyWindows(true);
    emit dualScreenChanged();
}

// Ends an attempt at any stage and may be called repeatedly: when idle with no stream it returns
// after the cursor reset. An empty noticeKey leaves the present notice standing.
void DualScreenFeature::stop(const QString& noticeKey, bool sendStop) {
    host_.resetRemoteCursor();
    if (stage_ == kStageIdle && !stream_) return;
    const std::int64_t began = ControllerContext::steadyNowMs();
    // Remembered because the stage is cleared before the decision on DUAL_STOP, which needs the
    // old value.
    const int stageBefore = stage_;
    koc::appLog(stderr, "[DualScreen] stop begin stage=%d running=%d sendStop=%d\n", stageBefore,
                stream_ && stream_->isRunning() ? 1 : 0, sendStop ? 1 : 0);
    stage_ = kStageIdle;
    stageDeadlineMs_ = 0;
    activeSinceMs_ = 0;
    linkNoticeShown_ = false;
    pictureReady_ = false;
    lastKeyFrameRequestMs_ = 0;
    keyFrameRequests_ = 0;
    pendingAttemptId_ = 0;
    // sendStop is only a wish: nothing goes out if no start was under way or the session is
    // unusable. Local cleanup continues even when the send fails.
    if (sendStop && stageBefore != kStageIdle && sessionUsable()) {
        if (ctx_.session->send("DUAL_STOP", "{}"))
            koc::appLog(stderr, "[DualScreen] DUAL_STOP sent\n");
        else
            koc::appLog(stderr, "[DualScreen] DUAL_STOP not sent\n");
    }
    if (stream_) {
        stream_->stop();
        stream_.reset();
    }
    width_ = height_ = 0;
    udpPort_ = 0;
    applyWindows(true);
    if (!noticeKey.isEmpty()) setNotice(KeptText::key(noticeKey));
    emit dualScreenChanged();
    koc::appLog(stderr, "[DualScreen] stop end elapsedMs=%lld\n", static_cast<long long>(ControllerContext::steadyNowMs() - began));
}

void DualScreenFeature::setNotice(const KeptText& notice) {
    // Setting an equal notice again emits no signal.
    if (notice == notice_) return;
    notice_ = notice;
    emit dualScreenNoticeChanged();
}

void DualScreenFeature::onStopAck(const QByteArray& body) {
    const std::string_view text(body.constData(), static_cast<std::size_t>(body.size()));
    // Logged only; stop() has already finished locally without waiting for this answer.
    koc::appLog(stderr, "[DualScreen] DUAL_STOP_ACK ok=%d\n", koc::jsonBool(text, "ok").value_or(false) ? 1 : 0);
}

void DualScreenFeature::dismissDualScreenNotice() {
    if (notice_.isEmpty()) return;
    notice_ = {};
    emit dualScreenNoticeChanged();
}

void DualScreenFeature::setDualScreenEnabled(bool value) {
    if (value == enabled_) return;
    enabled_ = value;
    const auto settings = ControllerContext::openSettings();
    settings->setValue(QLatin1String(settingskey::kUiDualScreenEnabled), value);
    // Written out at once rather than at the settings object's next automatic sync.
    settings->sync();
    if (value) {
        restartCount_ = 0;
        // May decline quietly, for example with one local screen; the switch stays on regardless.
        start();
    } else {
        stop(QString(), true);
        // stop() with an empty key keeps the old notice, and does nothing to it when already idle,
        // so it is cleared here.
        setNotice({});
        restartCount_ = 0;
    }
    koc::appLog(stderr, "[DualScreen] setting enabled=%d stage=%d (dual active=%d)\n", value ? 1 : 0, stage_,
                dualScreenActive() ? 1 : 0);
    emit dualScreenEnabledChanged();
    // DisplaysFeature::displaySelectionAvailable() depends on this switch, so the display choice
    // has to be evaluated again.
    emit displaysChanged();
}

// Ends the running second display but leaves enabled_ and the stored setting as they are, unlike
// setDualScreenEnabled(false).
void DualScreenFeature::requestDualScreenExit() {
    restartCount_ = 0;
    stop(QString(), true);
}

}  // namespace koc::controller
