// SessionViewModel: the machinery built once at construction: the presentation and statistics
// features (the pipeline, the statistics timer, the UDP path), the watchdog, the audio worker
// and the session. None of it is re-created for a connection; a connection only starts and
// stops it.
#include "ui/qt/sessionviewmodel.h"
#include "controller/receive/receive_feature.h"

#include "base/json.h"
#include "base/log.h"
#include "controller/audio/audio_feature.h"
#include "controller/displays/displays_feature.h"
#include "controller/dualscreen/dual_screen_feature.h"
#include "media/video_pipeline.h"
#include "session/remote_session.h"
#include "session/session_transport.h"
#include "controller/context/gui_mailbox.h"
#include "controller/presentation/presentation_feature.h"
#include "controller/presentation/statistics_feature.h"
#include "session/secret.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>

#include <chrono>

void SessionViewModel::buildMachinery(RemoteFrameProvider* provider) {
    using koc::controller::PresentationFeature;
    using koc::controller::StatisticsFeature;
    m_presentation = std::make_unique<PresentationFeature>(
        m_ctx, *m_audio, provider,
        [this] {
            return PresentationFeature::DeviceFacts{m_emulator, m_displays->screenShareReported(),
                                                    m_displays->screenShareStarted(), m_serverVersion};
        },
        this);
    connect(m_presentation.get(), &PresentationFeature::frameInfoChanged, this, &SessionViewModel::frameInfoChanged);
    connect(m_presentation.get(), &PresentationFeature::frameChanged, this, &SessionViewModel::frameChanged);
    connect(m_presentation.get(), &PresentationFeature::videoFrameReadyChanged, this,
            &SessionViewModel::videoFrameReadyChanged);

    StatisticsFeature::Links links;
    links.udpSecret = [this] { return udpSecret(); };
    links.crossNetworkMode = [this] { return crossNetworkMode(); };
    links.dualStage = [this] { return m_dual->dualScreenStage(); };
    links.audioIntake = [this](const koc::session::BinaryFrame& frame) { m_audio->enqueueFrame(frame); };
    m_stats = std::make_unique<StatisticsFeature>(m_ctx, *m_presentation, *m_audio, std::move(links), this);
    connect(m_stats.get(), &StatisticsFeature::statsChanged, this, &SessionViewModel::statsChanged);
    m_dual->startWatchdog();

    m_audio->start();

    m_transport = std::make_unique<koc::crossnet::SessionTransport>();
    m_session = std::make_unique<koc::session::RemoteSession>(*m_transport);
    m_ctx.session = m_session.get();
    m_session->setOnStateChanged(
        [this](koc::ConnState state, const std::string& text) { forwardConnState(state, text); });
    m_session->setOnMessage([this](const koc::session::ProtocolMessage& message) { forwardControlMessage(message); });
    m_session->setOnVideoFrame(
        [this](const koc::session::BinaryFrame& frame) { m_presentation->submitVideoFrame(frame); });
    m_session->setOnAudioFrame([this](const koc::session::BinaryFrame& frame) {
        if (!m_ctx.destroying.load()) m_audio->enqueueFrame(frame);
    });

    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        m_ctx.clipboard = clipboard;
        connect(clipboard, &QClipboard::dataChanged, this, &SessionViewModel::onLocalClipboardChanged);
    }
    // The progress window, and the sweep of earlier runs' receive folders once the clipboard
    // (which may name some of them) is known.
    m_receive->start();

    m_stats->buildUdpPath();
}

void SessionViewModel::setUdpSecret(std::string_view code) {
    std::lock_guard lock(m_udpSecretMutex);
    koc::session::wipeBytes(m_udpSecret.data(), m_udpSecret.size());
    m_udpSecret.assign(code);
}

std::string SessionViewModel::udpSecret() const {
    std::lock_guard lock(m_udpSecretMutex);
    return m_udpSecret;
}

// Receive thread, connect worker or the thread that closed the transport.
void SessionViewModel::forwardConnState(koc::ConnState state, const std::string& text) {
    // Stamped with the attempt that owns the connection: a report of that attempt that
    // arrives after a disconnect or a newer attempt began is dropped on the GUI thread.
    const std::uint64_t generation = m_sessionGeneration.load();
    const QString message = QString::fromStdString(text);
    if (m_ctx.destroying.load()) return;
    m_ctx.post([this, state, message, generation] { onConnStateSlot(state, message, generation); });
}

// Receive thread (device messages and the session's own), connect worker (VERSION_GATE of
// the connection procedure) or the clipboard-text thread (CLIPTEXT_RESULT). A codec switch and
// the pipeline restart of a display change are applied here, before the stream's next frame
// is delivered on this same thread.
void SessionViewModel::forwardControlMessage(const koc::session::ProtocolMessage& message) {
    const std::uint64_t generation = m_sessionGeneration.load();
    ControlMessageEvent event;
    event.type = QString::fromStdString(message.type);
    event.payload = QByteArray::fromStdString(message.payload);
    const std::string_view body(message.payload);

    if (message.type == "AUTH_OK") {
        m_presentation->setNegotiatedCodec(m_session->hevcActive());
    } else if (message.type == "VIDEO_CODEC_CHANGED") {
        const auto codec = koc::jsonString(body, "codec");
        if (codec && (*codec == "hevc" || *codec == "h264")) {
            const bool hevc = *codec == "hevc";
            if (hevc != m_presentation->negotiatedHevc()) {
                m_presentation->setNegotiatedCodec(hevc);
                m_presentation->pipeline().restartStream();
                event.codecSwitched = true;
            }
        }
    } else if (message.type == "DISPLAY_CHANGED") {
        if (koc::jsonBool(body, "ok").value_or(false)) m_presentation->pipeline().restartStream();
    }
    event.serverInfo = m_session->serverInfo();
    if (message.type == "SERVER_INFO")
        m_audio->setAudioSupported(event.serverInfo.audio && !event.serverInfo.isEmulator);
    event.generation = generation;
    if (m_ctx.destroying.load()) return;
    m_ctx.post([this, event = std::move(event)] { handleControlMessage(event); });
}
