// SessionViewModel: the second remote display's control. It asks the device for stream 1
// (DUAL_START), negotiates that stream's own UDP path, starts the DualScreenStream and stops
// everything again with DUAL_STOP. GUI thread only; the window placement and the watchdog are
// in sessionviewmodel_dualscreen_windows.cpp.
#include <QGuiApplication>
#include <QQuickWindow>
#include <QRandomGenerator64>
#include <QThread>

#include <cstdio>

#include "base/json.h"
#include "base/log.h"
#include "dualscreen/dual_acks.h"
#include "dualscreen/dual_screen_stream.h"
#include "media/video_surface_item.h"
#include "session/remote_session.h"
#include "udp/udp_crypto.h"
#include "ui/qt/sessionviewmodel.h"

namespace {

constexpr std::int64_t kDualStartDeadlineMs = 8000;
constexpr std::int64_t kDualMediaDeadlineMs = 12000;
constexpr std::size_t kMaxLoggedReasonBytes = 128;

// Device text for a log line: printable ASCII as it is, everything else as \xNN, at most
// kMaxLoggedReasonBytes of the original, so a line feed in it cannot forge a line.
std::string escapedForLog(std::string_view text) {
    std::string out;
    const std::size_t n = std::min(text.size(), kMaxLoggedReasonBytes);
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    if (text.size() > n) out += "...";
    return out;
}

}  // namespace

bool SessionViewModel::dualSessionUsable() const {
    return m_session && m_ctx.authenticated.load() && m_session->transportConnected();
}

std::int64_t SessionViewModel::dualNowMs() const { return m_dual.clock ? m_dual.clock() : koc::controller::ControllerContext::steadyNowMs(); }

void SessionViewModel::startDualScreen() {
    Q_ASSERT(QThread::currentThread() == thread());
    if (m_ctx.destroying.load() || m_dualScreenStage != kDualStageIdle) return;
    const int screens = static_cast<int>(QGuiApplication::screens().size());
    const koc::session::ServerInfo info = m_session ? m_session->serverInfo() : koc::session::ServerInfo{};
    QScreen* primary = screenForDualSlot(0);
    QScreen* secondary = screenForDualSlot(1);
    const bool ready = m_dualScreenEnabled && !crossNetworkMode() && m_ctx.authenticated.load() && m_session &&
                       m_session->transportConnected() && m_dualScreenWindow && m_dualScreenSurface &&
                       screens >= 2 && !info.isEmulator && info.displays.size() >= 2 && primary && secondary &&
                       primary != secondary;
    if (!ready) {
        koc::appLogVerbose(stderr, "[DualScreen] not started (local screens=%d, remote displays=%zu)\n", screens,
                           info.displays.size());
        return;
    }
    resetRemoteCursorStyle();
    m_dualScreenStage = kDualStageStartRequested;
    m_dual.stageDeadlineMs = dualNowMs() + kDualStartDeadlineMs;
    m_dualScreenWidth = m_dualScreenHeight = 0;
    m_dual.udpPort = 0;
    m_dual.linkNoticeShown = false;
    m_dualScreenPictureReady = false;
    m_dual.lastKeyFrameRequestMs = 0;
    m_dual.keyFrameRequests = 0;
    setDualScreenNotice({});
    koc::appLog(stderr, "[DualScreen] requesting stream=1 (screens=%d displays=%zu)\n", screens,
                m_session->serverInfo().displays.size());
    if (!m_session->send("DUAL_START", "{\"streams\":2}")) {
        // Nothing went out, so nothing will answer: end at once rather than after the deadline.
        koc::appLog(stderr, "[DualScreen] DUAL_START not sent\n");
        stopDualScreen(QStringLiteral("dualScreenFailed"), false);
        return;
    }
    emit dualScreenChanged();
}

KeptText SessionViewModel::dualReasonText(const QString& reason) {
    if (reason == QLatin1String("no_candidate")) return KeptText::key(QStringLiteral("dualScreenReasonNoCandidate"));
    if (reason == QLatin1String("mirror")) return KeptText::key(QStringLiteral("dualScreenReasonMirror"));
    if (reason == QLatin1String("busy")) return KeptText::key(QStringLiteral("dualScreenReasonBusy"));
    if (reason == QLatin1String("unsupported")) return KeptText::key(QStringLiteral("dualScreenReasonUnsupported"));
    return KeptText::key(QStringLiteral("dualScreenReasonUnknown"));
}

void SessionViewModel::onDualStartAck(const QByteArray& body) {
    if (m_dualScreenStage != kDualStageStartRequested) return;
    const std::optional<koc::dualscreen::DualStartAck> ack =
        koc::dualscreen::parseDualStartAck(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
    if (!ack) {
        koc::appLog(stderr, "[DualScreen] malformed DUAL_START_ACK\n");
        stopDualScreen(QStringLiteral("dualScreenFailed"), true);
        return;
    }
    if (ack->ok) {
        m_dualScreenWidth = ack->width;
        m_dualScreenHeight = ack->height;
        m_dual.udpPort = ack->port;
        m_dualScreenStage = kDualStageMediaRequested;
        koc::appLog(stderr, "[DualScreen] DUAL_START_ACK ok stream=%d display=%llu %dx%d (encode %dx%d) udpPort=%u\n",
                    ack->stream, static_cast<unsigned long long>(ack->displayId), ack->width, ack->height,
                    ack->encodeWidth, ack->encodeHeight, static_cast<unsigned>(ack->port));
        emit dualScreenChanged();
        sendDualUdpEnableRequest();
        return;
    }
    koc::appLog(stderr, "[DualScreen] DUAL_START_ACK ok=false reason=%s\n", escapedForLog(ack->reason).c_str());
    m_dualScreenStage = kDualStageIdle;
    m_dual.stageDeadlineMs = 0;
    setDualScreenNotice(KeptText::key(QStringLiteral("dualScreenUnavailable"))
                            .arg(dualReasonText(QString::fromUtf8(ack->reason.c_str()))));
    emit dualScreenChanged();
}

std::optional<std::uint64_t> SessionViewModel::makeAttemptId() {
    QRandomGenerator64* generator = QRandomGenerator64::system();
    if (!generator) return std::nullopt;
    for (int i = 0; i < 4; ++i) {
        if (const std::uint64_t id = generator->generate(); id != 0) return id;
    }
    return std::nullopt;
}

void SessionViewModel::sendDualUdpEnableRequest() {
    if (m_dualScreenStage != kDualStageMediaRequested) return;
    if (!dualSessionUsable()) {
        stopDualScreen(QStringLiteral("dualScreenMediaFailed"), true);
        return;
    }
    const std::optional<std::uint64_t> attempt = makeAttemptId();
    if (!attempt) {
        stopDualScreen(QStringLiteral("dualScreenMediaFailed"), true);
        return;
    }
    m_dual.pendingAttemptId = *attempt;
    m_dual.stageDeadlineMs = dualNowMs() + kDualMediaDeadlineMs;
    const std::int32_t rtt = std::max<std::int32_t>(0, m_session->srttMs());
    if (!m_session->sendUdpEnableRequest(rtt, *attempt, true, true, true, true, true, false, 1)) {
        koc::appLog(stderr, "[DualScreen] stream=1 UDP_ENABLE_REQ not sent\n");
        stopDualScreen(QStringLiteral("dualScreenMediaFailed"), true);
        return;
    }
    koc::appLog(stderr, "[DualScreen] stream=1 UDP_ENABLE_REQ sent (attempt=%llu)\n",
                static_cast<unsigned long long>(*attempt));
}

void SessionViewModel::onDualUdpEnableAck(const QByteArray& body) {
    const std::string_view text(body.constData(), static_cast<std::size_t>(body.size()));
    const std::optional<std::uint64_t> attempt = koc::dualscreen::jsonDecimalId(text, "attemptId");
    if (!attempt) return;
    if (m_dualScreenStage != kDualStageMediaRequested || m_dual.pendingAttemptId == 0 ||
        *attempt != m_dual.pendingAttemptId) {
        koc::appLog(stderr, "[DualScreen] stale stream=1 UDP_ENABLE_ACK rejected\n");
        return;
    }
    m_dual.pendingAttemptId = 0;
    const std::optional<koc::dualscreen::DualUdpGrant> grant = koc::dualscreen::parseDualUdpGrant(text);
    if (!grant) {
        koc::appLog(stderr, "[DualScreen] stream=1 ACK missing/invalid session material\n");
        stopDualScreen(QStringLiteral("dualScreenMediaFailed"), true);
        return;
    }
    if (!dualSessionUsable()) {
        stopDualScreen(QString(), false);
        return;
    }
    const std::uint16_t port = grant->port != 0 ? grant->port : m_dual.udpPort;
    if (port == 0) {
        stopDualScreen(QStringLiteral("dualScreenMediaFailed"), true);
        return;
    }
    koc::dualscreen::DualScreenStream::Config config;
    config.host = m_connectedHost.toStdString();
    config.port = port;
    config.sessionId = grant->sessionId;
    config.token = grant->token;
    config.salt = grant->salt;
    {
        // The key of the code this connection used, never the editable form field.
        koc::udp::UdpKey key;
        std::lock_guard lock(m_udpSecretMutex);
        koc::udp::derivePsk(m_udpSecret, key);
        config.key = key.bytes;
    }
    config.hevc = m_negotiatedHevc.load();
    config.audioRed = grant->audioRed;
    config.frameRepair = grant->frameRepair;

    if (!m_dual.stream) {
        m_dual.stream = std::make_unique<koc::dualscreen::DualScreenStream>(
            m_dual.channelFactory, koc::dualscreen::makePlatformDecoderBackend());
    }
    m_dual.stream->attachSurface(m_dualScreenSurface.data());
    if (m_dualScreenSurface) m_dualScreenSurface->invalidateGpu();
    m_dual.stream->setRenderTarget(m_dualRenderShared, m_dualRenderAdapterId);
    const bool started = m_dual.stream->start(config);
    koc::session::wipeBytes(config.key.data(), config.key.size());
    if (!started) {
        m_dual.stream.reset();
        stopDualScreen(QStringLiteral("dualScreenMediaFailed"), true);
        return;
    }
    m_dualScreenStage = kDualStageActive;
    m_dual.stageDeadlineMs = 0;
    m_dual.activeSinceMs = dualNowMs();
    m_dual.linkNoticeShown = false;
    m_dualScreenPictureReady = false;
    m_dual.lastKeyFrameRequestMs = 0;
    m_dual.keyFrameRequests = 0;
    koc::appLog(stderr, "[DualScreen] stream=1 active %dx%d udpPort=%d\n", m_dualScreenWidth, m_dualScreenHeight,
                static_cast<int>(port));
    applyDualScreenWindows(true);
    emit dualScreenChanged();
}

void SessionViewModel::stopDualScreen(const QString& noticeKey, bool sendStop) {
    resetRemoteCursorStyle();
    if (m_dualScreenStage == kDualStageIdle && !m_dual.stream) return;
    const std::int64_t began = koc::controller::ControllerContext::steadyNowMs();
    const int stageBefore = m_dualScreenStage;
    koc::appLog(stderr, "[DualScreen] stop begin stage=%d running=%d sendStop=%d\n", stageBefore,
                m_dual.stream && m_dual.stream->isRunning() ? 1 : 0, sendStop ? 1 : 0);
    m_dualScreenStage = kDualStageIdle;
    m_dual.stageDeadlineMs = 0;
    m_dual.activeSinceMs = 0;
    m_dual.linkNoticeShown = false;
    m_dualScreenPictureReady = false;
    m_dual.lastKeyFrameRequestMs = 0;
    m_dual.keyFrameRequests = 0;
    m_dual.pendingAttemptId = 0;
    if (sendStop && stageBefore != kDualStageIdle && dualSessionUsable()) {
        if (m_session->send("DUAL_STOP", "{}"))
            koc::appLog(stderr, "[DualScreen] DUAL_STOP sent\n");
        else
            koc::appLog(stderr, "[DualScreen] DUAL_STOP not sent\n");
    }
    if (m_dual.stream) {
        m_dual.stream->stop();
        m_dual.stream.reset();
    }
    m_dualScreenWidth = m_dualScreenHeight = 0;
    m_dual.udpPort = 0;
    applyDualScreenWindows(true);
    if (!noticeKey.isEmpty()) setDualScreenNotice(KeptText::key(noticeKey));
    emit dualScreenChanged();
    koc::appLog(stderr, "[DualScreen] stop end elapsedMs=%lld\n", static_cast<long long>(koc::controller::ControllerContext::steadyNowMs() - began));
}

void SessionViewModel::setDualScreenNotice(const KeptText& notice) {
    if (notice == m_dualScreenNotice) return;
    m_dualScreenNotice = notice;
    emit dualScreenNoticeChanged();
}

void SessionViewModel::setDualScreenClock(std::function<std::int64_t()> clock) { m_dual.clock = std::move(clock); }

void SessionViewModel::setDualChannelFactory(koc::dualscreen::DualChannelFactory factory) {
    m_dual.channelFactory = std::move(factory);
}
