// SessionViewModel: the GUI-thread half of every control message. The receive thread already
// applied codec switches and display-change resets to the pipeline (sessionviewmodel_wiring);
// here the message becomes state, texts, replies and calls into the other parts of the
// session. Every input comes from the event's own copies, never from the session's current
// server information.
#include "ui/qt/sessionviewmodel.h"
#include "controller/receive/receive_feature.h"
#include "controller/transfers/interface.h"

#include "base/json.h"
#include "controller/clipboard/clipboard_text_feature.h"
#include "controller/input/input_feature.h"
#include "base/log.h"
#include "controller/presentation/presentation_feature.h"
#include "controller/presentation/statistics_feature.h"
#include "controller/audio/audio_feature.h"
#include "controller/dualscreen/dual_screen_feature.h"
#include "controller/paste/paste_feature.h"
#include "media/video_pipeline.h"
#include "session/remote_session.h"
#include "session/version_gate.h"
#include "controller/controls/session_controls_feature.h"
#include "controller/crossnet/crossnet_feature.h"
#include "controller/displays/displays_feature.h"

#include <QClipboard>

namespace {

using ClipboardText = koc::controller::ClipboardTextFeature;

// Copies type and payload into strings of their own, for the m_stats handlers that take a
// ProtocolMessage.
koc::session::ProtocolMessage asMessage(const ControlMessageEvent& event) {
    return {event.type.toStdString(), event.payload.toStdString()};
}

// Borrows the bytes without copying: the view is valid only while the array lives unchanged. The
// length is passed explicitly, so a zero byte inside the body does not cut it short.
std::string_view view(const QByteArray& body) { return {body.constData(), std::size_t(body.size())}; }

// The cursor shape for a device cursor style word; nullopt for unknown words.
}  // namespace

// Filters out events that no longer count, then runs at most one branch by type. A type that
// matches no branch is ignored without a log line.
void SessionViewModel::handleControlMessage(const ControlMessageEvent& event) {
    if (m_ctx.destroying.load()) return;
    const QString& type = event.type;
    // The disconnect that began has moved the generation on, yet a SESSION_ENDED of the
    // connection it ends still says why that connection ended; its branch only sets the
    // failure text then (the disconnect under way owns the rest).
    const bool endedWhileDisconnecting = m_disconnecting && event.generation == m_disconnectingGeneration &&
                                         type == QLatin1String("SESSION_ENDED");
    // Events wait in a queue and can outlive their connection. If connection 5 is being
    // disconnected and the current generation is 6, a CURSOR_STYLE stamped 5 is dropped here,
    // while a SESSION_ENDED stamped 5 goes through.
    if (event.generation != m_ctx.connectGeneration.load() && !endedWhileDisconnecting) return;
    // onAuthOk dereferences m_session for the gate result and the codec, so the session must still
    // exist and still count as authenticated when the event arrives.
    if (type == QLatin1String("AUTH_OK") &&
        (!m_session || !m_session->isAuthenticated()))
        return;

    const std::string_view body = view(event.payload);
    if (type == QLatin1String("SERVER_INFO")) {
        onServerInfo(event.serverInfo);
    } else if (type == QLatin1String("SCREEN_SHARE_STATUS")) {
        m_displays->onScreenShareStatus(event.payload);
    } else if (type == QLatin1String("SCREEN_SHARE_RETRY_RESULT")) {
        m_displays->onScreenShareRetryResult(event.payload);
    } else if (type == QLatin1String("PRIVACY_SHIELD_STATE")) {
        m_controls->onPrivacyShieldState(event.payload);
    } else if (type == QLatin1String("AUTH_OK")) {
        onAuthOk();
    } else if (type == QLatin1String("CURSOR_STYLE")) {
        m_input->onCursorStyle(body);
    } else if (type == QLatin1String("VIDEO_CODEC_CHANGED")) {
        const auto codec = koc::jsonString(body, "codec");
        // The old picture is dropped only if this event really switched the codec and names one of
        // the two known words. The key frame request follows because a decoder cannot start the
        // new stream from a picture that depends on earlier ones.
        if (event.codecSwitched && codec && (*codec == "hevc" || *codec == "h264")) {
            m_presentation->clearVideoDisplay(false, false);
            m_presentation->pipeline().requestKeyFrame();
            koc::appLog(stderr, "[Codec] server changed codec to %s\n", codec->c_str());
        }
    } else if (type == QLatin1String("DISPLAY_CHANGED")) {
        m_displays->onDisplayChanged(event.payload, event.serverInfo);
    } else if (type == QLatin1String("UDP_ENABLE_ACK")) {
        // The same acknowledgement type serves two streams. A body without a stream number is read
        // as 0, and whatever is not the dual-screen stream goes to the statistics feature.
        if (koc::jsonInt64(body, "stream").value_or(0) == koc::controller::kDualScreenStream)
            m_dual->onUdpEnableAck(event.payload);
        else
            m_stats->handleUdpMessage(asMessage(event));
    } else if (type == QLatin1String("DUAL_START_ACK")) {
        m_dual->onStartAck(event.payload);
    } else if (type == QLatin1String("DUAL_STOP_ACK")) {
        m_dual->onStopAck(event.payload);
    } else if (type == QLatin1String("RECOVERY_STATUS")) {
        m_stats->onRecoveryStatus(asMessage(event));
    } else if (type == QLatin1String("MEDIA_CHANNEL_NOTIFY")) {
        const auto channel = koc::jsonString(body, "channel");
        // Only the word tcp has an effect; another word or a missing channel changes nothing.
        if (channel && *channel == "tcp") m_stats->onDeviceAskedForTcp();
    } else if (type == QLatin1String("SESSION_ENDED")) {
        setFailed(QStringLiteral("Session ended by remote device"));
        disconnectFromServerAsync();
    } else if (type == QLatin1String("SERVER_BUSY")) {
        const auto reason = koc::jsonString(body, "reason");
        const bool rdp = reason && *reason == "rdp-session";
        // Logs one of two fixed words, so the device's own reason text never reaches the log. A
        // missing reason counts as other.
        koc::appLog(stderr, "[Session] server busy reason=%s\n", rdp ? "rdp-session" : "other");
        const QString text = rdp ? QStringLiteral("Device busy with RDP session")
                                 : QStringLiteral("Device busy with another session");
        // In cross-network mode the feature handles the failure and no disconnect is started from
        // this branch; a direct connection sets the text and disconnects here.
        if (m_crossnet->crossNetworkMode()) {
            m_crossnet->failConnection(text);
        } else {
            setFailed(text);
            disconnectFromServerAsync();
        }
    } else if (type == QLatin1String("AUTH_FAIL")) {
        const auto reason = koc::jsonString(body, "versionReason");
        // A body without a code gives 0, and one without versionReason gives versionRejected, so
        // the handler gets a usable pair either way.
        handleAuthFailure(static_cast<int>(koc::jsonInt64(body, "code").value_or(0)),
                          reason ? QString::fromStdString(*reason) : QStringLiteral("versionRejected"));
    } else if (type == QLatin1String("VERSION_GATE")) {
        m_ctx.authenticated = false;
        emit authenticatedChanged();
        const auto reason = koc::jsonString(body, "reason");
        const QString word = reason ? QString::fromStdString(*reason) : QStringLiteral("versionRejected");
        // A timeout means the device never answered, so there is no version to complain about and
        // no notice is set. Any other word, or none, sets the notice: an empty body ends as
        // rejected with versionRejected.
        if (word == QLatin1String("serverInfoTimeout")) {
            setFailed(QStringLiteral("Device did not respond"));
        } else {
            setVersionNotice(QStringLiteral("rejected"), word);
            setFailed(QStringLiteral("Version requirements not met"));
        }
        disconnectFromServerAsync();
    } else if (type == QLatin1String("FRAME_INFO")) {
        // Fields that are absent are passed on as 0, so applyFrameInfo can receive an incomplete
        // size.
        m_presentation->applyFrameInfo(static_cast<int>(koc::jsonInt64(body, "width").value_or(0)),
                                       static_cast<int>(koc::jsonInt64(body, "height").value_or(0)),
                                       static_cast<int>(koc::jsonInt64(body, "size").value_or(0)));
    } else if (type == QLatin1String("CLIPDATA")) {
        m_clipboardText->onClipData(body);
    } else if (type == QLatin1String("CLIPTEXT_COMPLETE")) {
        m_clipboardText->onClipTextComplete(body);
    } else if (type == QLatin1String("CLIPTEXT_ACK")) {
        // The device's acknowledgement and the local result share one handler. The last argument
        // tells it which of the two arrived, and the generation which connection it belongs to.
        m_clipboardText->onClipTextAnswer(body, event.generation, ClipboardText::Answer::DeviceAck);
    } else if (type == QLatin1String("CLIPTEXT_RESULT")) {
        m_clipboardText->onClipTextAnswer(body, event.generation, ClipboardText::Answer::LocalResult);
    } else if (type == QLatin1String("FILETOKEN")) {
        m_transfers->onFileToken(body);
    } else if (type == QLatin1String("CLIPFILE_READY")) {
        m_paste->onPasteReady();
    } else if (type == QLatin1String("CLIPFILE_BATCH_PUBLISHED")) {
        m_paste->onBatchPublished(body);
    } else if (type == QLatin1String("CLIPFILE_BATCH_CLIPBOARD_READY")) {
        m_paste->onBatchClipboardReady(body, event.generation);
    } else if (type == QLatin1String("CLIPFILE_OFFER")) {
        m_receive->onFileOffer(body);
    }
}

void SessionViewModel::onServerInfo(const koc::session::ServerInfo& info) {
    m_serverName = QString::fromStdString(info.name);
    // Version strings are taken over only in mode 0; in any other mode all three read Unknown, so
    // values from an earlier device do not linger.
    if (info.versionMode == 0) {
        m_serverVersion = QString::fromStdString(info.serverVersion);
        m_minimumClientVersion = QString::fromStdString(info.minClientVersion);
        m_recommendedClientVersion = QString::fromStdString(info.recommendedClientVersion);
    } else {
        m_serverVersion = m_minimumClientVersion = m_recommendedClientVersion = QStringLiteral("Unknown");
    }
    m_screenWidth = info.width;
    m_screenHeight = info.height;
    m_emulator = info.isEmulator;
    // An emulator gets neither audio nor the privacy shield, whatever it announces: audio true on
    // an emulator is stored as unsupported, and the log below then shows audio=1 (supported=0).
    m_audio->setAudioSupported(info.audio && !info.isEmulator);
    m_displays->applyRemoteDisplays(info);
    m_controls->onServerInfo(info.privacyShield && !info.isEmulator);
    // Emitted after the fields and features above are updated, so a slot reads the new name,
    // versions and size together.
    emit serverInfoChanged();
    emit videoFrameReadyChanged();
    koc::appLog(stderr, "[Audio] SERVER_INFO audio=%d (supported=%d)\n", info.audio ? 1 : 0,
                m_audio->audioSupported() ? 1 : 0);
    // Also called at the end of onAuthOk, so a start is attempted after whichever of the two
    // messages comes last.
    m_dual->start();
}

// Relies on the check in handleControlMessage that m_session is set and authenticated.
void SessionViewModel::onAuthOk() {
    m_input->onAuthenticated();

    const koc::session::VersionGateResult gate = m_session->gateResult();
    const QString word = QString::fromStdString(koc::session::versionStatusName(gate.status));
    // Level 1 and level 2 each set a notice; for any other level the current notice stays as it
    // is.
    if (gate.level == 1)
        setVersionNotice(QStringLiteral("recommended"), word);
    else if (gate.level == 2)
        setVersionNotice(QStringLiteral("legacy"), word);

    // Set before the features are told and before authenticatedChanged, so code that runs from
    // those calls already sees an authenticated session without an old failure.
    m_ctx.authenticated = true;
    m_connectionFailed = false;
    m_controls->onAuthenticated();
    m_displays->onAuthenticated();

    const bool hevc = m_session->hevcActive();
    m_presentation->setNegotiatedCodec(hevc);
    koc::appLog(stderr, "[Codec] negotiated codec = %s\n", hevc ? "HEVC" : "H.264");

    emit authenticatedChanged();
    setStatusText(QStringLiteral("Connected and authenticated"), false);
    m_crossnet->onAuthenticated();
    // Decoding can only begin at a key frame, so one is requested now instead of waiting for the
    // next in the stream.
    m_presentation->pipeline().requestKeyFrameNow();
    koc::appLog(stderr, "[QtFrame] AUTH_OK: proactive IDR request sent\n");
    // Outside cross-network mode UDP starts from here, towards the host and port of the existing
    // connection; in that mode this method does not start it.
    if (!m_crossnet->crossNetworkMode()) m_stats->startUdp(m_connectedHost.toStdString(), m_connectedPort.load());
    m_dual->start();
}

