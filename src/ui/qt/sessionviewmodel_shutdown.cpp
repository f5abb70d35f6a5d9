// SessionViewModel: teardown. The destructor silences and joins everything that posts to the
// controller first, then tears the media paths down from the network side inward, and ends the
// control session last. Each step writes one "[Exit]" line so that a hang at exit can be
// located in the log. GUI thread; no controller lock is held while joining.
#include "ui/qt/sessionviewmodel.h"
#include "controller/receive/receive_feature.h"
#include "controller/transfers/interface.h"
#include "controller/paste/paste_feature.h"

#include "base/log.h"
#include "controller/audio/audio_feature.h"
#include "controller/clipboard/clipboard_text_feature.h"
#include "controller/dualscreen/dual_screen_feature.h"
#include "controller/input/input_feature.h"
#include "media/video_pipeline.h"
#include "session/remote_session.h"
#include "session/session_transport.h"
#include "controller/controls/session_controls_feature.h"
#include "controller/crossnet/crossnet_feature.h"
#include "controller/displays/displays_feature.h"
#include "controller/context/gui_mailbox.h"
#include "ui/qt/dual_host_adapter.h"
#include "controller/presentation/presentation_feature.h"
#include "controller/presentation/statistics_feature.h"

#include <QTimer>

namespace {
void exitStep(const char* what) { koc::appLog(stderr, "[Exit] %s\n", what); }
}  // namespace

SessionViewModel::~SessionViewModel() {
    exitStep("begin");
    // First: its callback wakes the audio worker, which is stopped further down.
    m_audio->stopDeviceMonitor();
    exitStep("audioDeviceMonitor stopped");

    // From here on the forwarders post nothing, frame callbacks return at once and every
    // posted result still handled is dropped.
    m_ctx.destroying.store(true);
    // A virtual clipboard's callbacks may run later on any thread: from here on they post nothing.
    m_ctx.postGate()->close();
    if (m_crossnet->crossNetworkMode() && m_transport) m_transport->close();

    // A connect attempt still waiting for the device is cancelled rather than sat out.
    if (m_session) disconnectSession();
    joinConnectThread();
    exitStep("connectThread joined");
    m_receive->stopProgressWindow();
    exitStep("shellCopyProgressDialog stopped");
    m_receive->shutDownClipboards();
    m_receive->joinSweep();
    exitStep("receiveCacheSweepThread joined");
    if (m_disconnectThread.joinable()) m_disconnectThread.join();
    exitStep("disconnectThread joined");
    m_transfers->cancelActiveFileChannel();
    m_receive->joinTargetWorker();
    exitStep("receiveTargetThread joined");

    m_dual->teardown();
    exitStep("dual screen stopped");
    resetFileTransferState();
    // The reset cancelled the file workers, so they end within a connect's bound; they post
    // to this object until their last step and are joined before any member goes.
    m_paste->joinWorker();
    m_receive->joinWorker();
    exitStep("file paste state reset");

    // No new callback into the controller starts after this.
    if (m_session) {
        m_session->setOnStateChanged({});
        m_session->setOnMessage({});
        m_session->setOnVideoFrame({});
        m_session->setOnAudioFrame({});
    }
    if (m_stats) m_stats->stopUdpRuntime();
    exitStep("udp runtime shutdown");
    if (m_stats) m_stats->deactivateUdpChannel();
    exitStep("udpChannel shutdown");

    m_audio->stopWorker();
    exitStep("audioThread joined");
    exitStep("audio player + decoder released");

    // Joins the decode worker; the sink's sharer and scaler go once no picture can arrive.
    if (m_presentation) m_presentation->stopPipeline();
    exitStep("frame worker stopped");
    if (m_presentation) m_presentation->detachVideoSurface();

    if (m_session) m_session->disconnect();
    exitStep("session disconnected");
    exitStep("done");
}
