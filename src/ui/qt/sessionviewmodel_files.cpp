// SessionViewModel: the reset of file-transfer state, in the order both file features keep.
// The shared state is koc::controller::FileTransfers (src/controller/transfers), the local
// paste koc::controller::PasteFeature (src/controller/paste); device offers are in
// sessionviewmodel_files_offer.cpp, the receive in sessionviewmodel_files_receive.cpp. GUI
// thread only.
#include <QDateTime>
#include <QTimer>
#include <algorithm>
#include <limits>

#include "base/json.h"
#include "base/log.h"
#include "files/file_channel.h"
#include "session/remote_session.h"
#include "ui/clipboard/shell_progress.h"
#include "ui/clipboard/virtual_file_clipboard.h"
#include "ui/qt/sessionviewmodel.h"
#include "controller/transfers/interface.h"
#include "controller/paste/paste_feature.h"

void SessionViewModel::resetFileTransferState() {
    ++m_offerGeneration;
    if (m_offerClipboard) {
        // A virtual clipboard whose files arrived stays pasteable; any other is taken back.
        const bool complete = m_offerClipboard->isComplete();
        m_offerClipboard->fail();
        if (!complete) m_offerClipboard->uninstall();
        m_offerClipboard.reset();
    }
    if (m_receivingClipboard) {
        m_receivingClipboard->fail();
        m_receivingClipboard.reset();
    }
    m_transfers->endActiveTasks();
    m_transfers->cancelActiveFileChannel();
    // Cancelled, the workers end their waits at once; one still winding down (a connect to a
    // far host) is not waited for on this thread: its results carry the old generation, and
    // the next start or the destructor joins it.
    m_paste->reapWorker();
    reapFileReceiveThread();
    reapReceiveTargetThread();
    if (!m_receiveStagingFolder.isEmpty()) cleanupReceiveStaging(m_receiveStagingFolder);
    {
        std::lock_guard lock(m_transfers->channelMutex);
        m_transfers->activeChannel.reset();
        m_transfers->targetChannel.reset();
    }
    // Credentials of the device's file connections belong to one connection only.
    m_transfers->clearToken();
    m_paste->resetPending();
    clearPendingOffer();
    m_paste->resetNotice();
    resetReceiveProgress();
    pruneReceiveCacheLeases();
    m_transfers->cancelRequested = false;
    m_paste->clearPasteHandOff();
    // The request it belonged to is over with its connection.
    if (m_receiveTargetBusy) {
        m_receiveTargetBusy = false;
        emit receiveTargetBusyChanged();
    }
    m_transfers->clearItems();
}
