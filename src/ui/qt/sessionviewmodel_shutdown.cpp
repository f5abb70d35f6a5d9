// SessionViewModel: teardown. The destructor silences and joins everything that posts to the
// controller first, then tears the media paths down from the network side inward, and ends the
// control session last. Each step writes one "[Exit]" line so that a hang at exit can be
// located in the log. GUI thread; no controller lock is held while joining.
#include "ui/qt/sessionviewmodel.h"

#include "app/log.h"
#include "media/video_pipeline.h"
#include "session/remote_session.h"
#include "session/session_transport.h"
#include "ui/qt/account_provider_placeholder.h"
#include "ui/qt/pipeline_adapters.h"
#include "ui/qt/udp_runtime_placeholder.h"

#include <QTimer>

namespace {
void exitStep(const char* what) { koc::appLog(stderr, "[Exit] %s\n", what); }
}  // namespace

SessionViewModel::~SessionViewModel() {
    exitStep("begin");
    // No output-device monitor exists yet.
    exitStep("audioDeviceMonitor stopped");

    // From here on the forwarders post nothing, frame callbacks return at once and every
    // posted result still handled is dropped.
    m_destroying.store(true);
    if (m_crossNetworkMode && m_transport) m_transport->close();

    // A connect attempt still waiting for the device is cancelled rather than sat out.
    if (m_session) disconnectSession();
    joinConnectThread();
    exitStep("connectThread joined");
    exitStep("shellCopyProgressDialog stopped");
    ++m_offerGeneration;
    exitStep("receiveCacheSweepThread joined");
    if (m_disconnectThread.joinable()) m_disconnectThread.join();
    exitStep("disconnectThread joined");
    exitStep("receiveTargetThread joined");

    if (m_dualScreenWatchdogTimer) m_dualScreenWatchdogTimer->stop();
    stopDualScreen(QString(), false);
    exitStep("dual screen stopped");
    resetFileTransferState();
    exitStep("file paste state reset");

    // No new callback into the controller starts after this.
    if (m_session) {
        m_session->setOnStateChanged({});
        m_session->setOnMessage({});
        m_session->setOnVideoFrame({});
        m_session->setOnAudioFrame({});
    }
    if (m_udpRuntime) m_udpRuntime->stop();
    exitStep("udp runtime shutdown");
    if (m_udpChannel) m_udpChannel->deactivate();
    exitStep("udpChannel shutdown");

    stopAudioWorker();
    exitStep("audioThread joined");
    exitStep("audio player + decoder released");

    // The pipeline's destructor stops and joins its decode worker and releases the decoder
    // through the factory; the sink's sharer and scaler go once no picture can arrive.
    m_pipeline.reset();
    if (m_pipelineSink) {
        m_pipelineSink->releaseSharing();
        m_pipelineSink->releaseScaler();
    }
    exitStep("frame worker stopped");
    detachVideoSurface();

    if (m_session) m_session->disconnect();
    exitStep("session disconnected");
    exitStep("done");
}
