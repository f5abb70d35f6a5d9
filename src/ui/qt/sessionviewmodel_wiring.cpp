// SessionViewModel: the machinery built once at construction: the pipeline and its adapters,
// the timers, the audio worker and the UDP path. None of it is re-created for a connection; a
// connection only starts and stops it.
#include "ui/qt/sessionviewmodel.h"

#include "app/log.h"
#include "media/video_pipeline.h"
#include "ui/qt/pipeline_adapters.h"
#include "ui/qt/udp_runtime_placeholder.h"

#include <QMetaObject>
#include <QTimer>

#include <chrono>

void SessionViewModel::buildMachinery() {
    m_pipelineClock = std::make_unique<SteadyPipelineClock>();
    m_pipelineFactory = std::make_unique<SessionViewModelPipelineFactory>(this);
    m_pipelineSink = std::make_unique<SessionViewModelPipelineSink>(this);
    m_pipelineRequests = std::make_unique<SessionViewModelPipelineRequestChannel>(this);
    m_pipelineAvGate = std::make_unique<SessionViewModelPipelineAvGate>(this);
    m_pipeline = std::make_unique<koc::VideoPipeline>(makePipelineConfig());
    m_pipeline->start();

    m_statsTimer = new QTimer(this);
    m_statsTimer->setInterval(1000);
    connect(m_statsTimer, &QTimer::timeout, this, &SessionViewModel::onStatsTimer);
    m_statsTimer->start();
    m_presentRetryTimer = new QTimer(this);
    m_presentRetryTimer->setSingleShot(true);
    m_presentRetryTimer->setTimerType(Qt::PreciseTimer);
    m_dualScreenWatchdogTimer = new QTimer(this);
    m_dualScreenWatchdogTimer->setInterval(1000);
    m_dualScreenWatchdogTimer->start();

    startAudioWorker();

    m_udpChannel = std::make_unique<koc::UdpMediaChannel>();
    m_udpRuntime = std::make_unique<koc::KopSessionRuntime>();
}

koc::VideoPipelineConfig SessionViewModel::makePipelineConfig() {
    koc::VideoPipelineConfig config;
    config.clock = m_pipelineClock.get();
    config.decoderFactory = m_pipelineFactory.get();
    config.sink = m_pipelineSink.get();
    config.requestChannel = m_pipelineRequests.get();
    config.avGate = m_pipelineAvGate.get();
    config.postRequestPump = [this] {
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (!m_destroying.load()) m_pipeline->runRequestPump();
            },
            Qt::QueuedConnection);
    };
    config.canRequestKeyFrame = [this] { return canRequestKeyFrame(); };
    config.codec = m_negotiatedHevc.load() ? koc::kCodecHevc : koc::kCodecH264;
    return config;
}

bool SessionViewModel::canRequestKeyFrame() const {
    return !m_destroying.load() && m_connected.load() && m_authenticated.load();
}

// The statistics of the session arrive with their own part; until then the timer only gives
// the UDP path its chance to negotiate.
void SessionViewModel::onStatsTimer() {
    if (!m_crossNetworkMode && m_udpRuntime) m_udpRuntime->launchNegotiation();
}

std::int64_t SessionViewModel::steadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
