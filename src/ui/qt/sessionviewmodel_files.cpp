// SessionViewModel: the reset of file-transfer state, in the order both file features keep.
// The shared state is koc::controller::FileTransfers (src/controller/transfers), the local
// paste koc::controller::PasteFeature (src/controller/paste), the receive of the device's
// offers koc::controller::ReceiveFeature (src/controller/receive). GUI thread only.
#include "ui/qt/sessionviewmodel.h"

#include "controller/paste/paste_feature.h"
#include "controller/receive/receive_feature.h"
#include "controller/transfers/interface.h"

void SessionViewModel::resetFileTransferState() {
    m_receive->dropClipboards();
    m_transfers->endActiveTasks();
    m_transfers->cancelActiveFileChannel();
    // Cancelled, the workers end their waits at once; one still winding down (a connect to a
    // far host) is not waited for on this thread: its results carry the old generation, and
    // the next start or the destructor joins it.
    m_paste->reapWorker();
    m_receive->reapWorkers();
    {
        std::lock_guard lock(m_transfers->channelMutex);
        m_transfers->activeChannel.reset();
        m_transfers->targetChannel.reset();
    }
    // Credentials of the device's file connections belong to one connection only.
    m_transfers->clearToken();
    m_paste->resetPending();
    m_receive->clearPendingOffer();
    m_paste->resetNotice();
    m_receive->resetDisplay();
    m_transfers->cancelRequested = false;
    m_paste->clearPasteHandOff();
    m_receive->endTargetRequest();
    m_transfers->clearItems();
}
