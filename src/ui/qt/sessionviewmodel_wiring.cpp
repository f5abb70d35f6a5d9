// SessionViewModel: the machinery built once at construction: the pipeline and its adapters,
// the timers, the audio worker and the UDP path. None of it is re-created for a connection; a
// connection only starts and stops it.
#include "ui/qt/sessionviewmodel.h"
#include "controller/receive/receive_feature.h"
#include "ui/clipboard/shell_progress.h"

#include "base/json.h"
#include "base/log.h"
#include "controller/audio/audio_feature.h"
#include "controller/dualscreen/dual_screen_feature.h"
#include "media/video_pipeline.h"
#include "session/remote_session.h"
#include "session/session_transport.h"
#include "controller/context/gui_mailbox.h"
#include "ui/qt/pipeline_adapters.h"
#include "udp/kop_session_runtime.h"
#include "udp/udp_media_channel.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>

#include <chrono>

void SessionViewModel::buildMachinery() {
    buildSurfacePresenter();
    m_pipelineClock = std::make_unique<SteadyPipelineClock>();
    m_pipelineFactory = std::make_unique<SessionViewModelPipelineFactory>(this);
    m_pipelineSink = std::make_unique<SessionViewModelPipelineSink>(this);
    m_pipelineRequests = std::make_unique<SessionViewModelPipelineRequestChannel>(this);
    m_pipelineAvGate = std::make_unique<SessionViewModelPipelineAvGate>(*m_audio);
    m_pipeline = std::make_unique<koc::VideoPipeline>(makePipelineConfig());
    m_pipeline->start();

    m_statsTimer = new QTimer(this);
    m_statsTimer->setInterval(1000);
    connect(m_statsTimer, &QTimer::timeout, this, &SessionViewModel::onStatsTimer);
    m_statsTimer->start();
    m_dual->startWatchdog();

    m_audio->start();

    m_transport = std::make_unique<koc::crossnet::SessionTransport>();
    m_session = std::make_unique<koc::session::RemoteSession>(*m_transport);
    m_ctx.session = m_session.get();
    m_session->setOnStateChanged(
        [this](koc::ConnState state, const std::string& text) { forwardConnState(state, text); });
    m_session->setOnMessage([this](const koc::session::ProtocolMessage& message) { forwardControlMessage(message); });
    m_session->setOnVideoFrame([this](const koc::session::BinaryFrame& frame) {
        if (!m_ctx.destroying.load()) m_pipeline->submit(frame);
    });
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

    buildUdpPath();
}

koc::VideoPipelineConfig SessionViewModel::makePipelineConfig() {
    koc::VideoPipelineConfig config;
    config.clock = m_pipelineClock.get();
    config.decoderFactory = m_pipelineFactory.get();
    config.sink = m_pipelineSink.get();
    config.requestChannel = m_pipelineRequests.get();
    config.avGate = m_pipelineAvGate.get();
    config.postRequestPump = [this] {
        m_ctx.post([this] {
                if (!m_ctx.destroying.load()) m_pipeline->runRequestPump();
            });
    };
    config.canRequestKeyFrame = [this] { return canRequestKeyFrame(); };
    config.codec = m_negotiatedHevc.load() ? koc::kCodecHevc : koc::kCodecH264;
    return config;
}

bool SessionViewModel::canRequestKeyFrame() const {
    return !m_ctx.destroying.load() && m_ctx.connected.load() && m_ctx.authenticated.load();
}

bool SessionViewModel::hasControlSession() const { return m_session != nullptr; }

void SessionViewModel::sendKeyFrameRequest(std::uint32_t requestId) {
    if (m_session) m_session->requestKeyFrame(requestId, 0);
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
        setNegotiatedCodec(m_session->hevcActive());
    } else if (message.type == "VIDEO_CODEC_CHANGED") {
        const auto codec = koc::jsonString(body, "codec");
        if (codec && (*codec == "hevc" || *codec == "h264")) {
            const bool hevc = *codec == "hevc";
            if (hevc != m_negotiatedHevc.load()) {
                setNegotiatedCodec(hevc);
                m_pipeline->restartStream();
                event.codecSwitched = true;
            }
        }
    } else if (message.type == "DISPLAY_CHANGED") {
        if (koc::jsonBool(body, "ok").value_or(false)) m_pipeline->restartStream();
    }
    event.serverInfo = m_session->serverInfo();
    if (message.type == "SERVER_INFO")
        m_audio->setAudioSupported(event.serverInfo.audio && !event.serverInfo.isEmulator);
    event.generation = generation;
    if (m_ctx.destroying.load()) return;
    m_ctx.post([this, event = std::move(event)] { handleControlMessage(event); });
}

void SessionViewModel::setNegotiatedCodec(bool hevc) {
    m_negotiatedHevc.store(hevc);
    m_pipeline->setCodec(hevc ? koc::kCodecHevc : koc::kCodecH264);
}
