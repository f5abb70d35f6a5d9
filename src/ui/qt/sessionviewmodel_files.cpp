// SessionViewModel: the file transfers' shared state: the file token, the current transfer's
// rows, the file connections and the reset of transfer state. The local paste is
// koc::controller::PasteFeature (src/controller/paste), device offers are in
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
#include "controller/paste/paste_feature.h"

void SessionViewModel::onFileToken(std::string_view body) {
    if (const auto token = koc::jsonString(body, "token")) m_fileToken = QByteArray::fromStdString(*token);
    // A port the device cannot mean is refused rather than truncated to another port.
    const auto port = koc::jsonInt64(body, "port");
    m_fileTokenPort = port && *port >= 1 && *port <= 65535 ? static_cast<std::uint16_t>(*port) : 0;
}

void SessionViewModel::cancelTransferChannel() {
    std::shared_ptr<koc::FileChannel> channel;
    {
        std::lock_guard lock(m_fileChannelMutex);
        channel = m_activeFileChannel;
    }
    if (channel) channel->cancel();  // bounded: never waits on the device
}

void SessionViewModel::cancelActiveFileChannel() {
    cancelTransferChannel();
    std::shared_ptr<koc::FileChannel> channel;
    {
        std::lock_guard lock(m_fileChannelMutex);
        channel = m_receiveTargetChannel;
    }
    if (channel) channel->cancel();
}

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
    const std::uint64_t old = m_fileTransferGeneration.load();
    const QString reason = m_fileTransferCancelRequested ? QStringLiteral("cancelled") : QStringLiteral("sessionEnded");
    const QString phase = m_fileTransferCancelRequested ? QStringLiteral("cancelled") : QStringLiteral("interrupted");
    QStringList active;
    for (const koc::FileTaskRow& row : m_fileTasks.rows())
        if (row.active) active << QString::fromStdString(row.taskId);
    for (const QString& taskId : active) m_fileTasks.finishFileTask(taskId, old, phase, reason, reason, false);
    m_fileTasks.setGeneration(m_fileTransferGeneration.fetch_add(1) + 1);
    cancelActiveFileChannel();
    // Cancelled, the workers end their waits at once; one still winding down (a connect to a
    // far host) is not waited for on this thread: its results carry the old generation, and
    // the next start or the destructor joins it.
    m_paste->reapWorker();
    reapFileReceiveThread();
    reapReceiveTargetThread();
    if (!m_receiveStagingFolder.isEmpty()) cleanupReceiveStaging(m_receiveStagingFolder);
    {
        std::lock_guard lock(m_fileChannelMutex);
        m_activeFileChannel.reset();
        m_receiveTargetChannel.reset();
    }
    // Credentials of the device's file connections belong to one connection only.
    m_fileToken.clear();
    m_fileTokenPort = 0;
    m_paste->resetPending();
    clearPendingOffer();
    m_paste->resetNotice();
    resetReceiveProgress();
    pruneReceiveCacheLeases();
    m_fileTransferCancelRequested = false;
    m_paste->clearPasteHandOff();
    // The request it belonged to is over with its connection.
    if (m_receiveTargetBusy) {
        m_receiveTargetBusy = false;
        emit receiveTargetBusyChanged();
    }
    if (!m_fileTransferItems.empty()) {
        m_fileTransferItems.clear();
        scheduleFileTasksChanged();
    }
}

void SessionViewModel::setPasteItemPhase(std::uint64_t generation, int index, const QString& phase,
                                         const QString& result) {
    if (generation != m_fileTransferGeneration.load() || index < 0 ||
        index >= static_cast<int>(m_fileTransferItems.size()))
        return;
    koc::FileTask& item = m_fileTransferItems[static_cast<std::size_t>(index)];
    item.phase = phase;
    if (!result.isNull()) item.result = result;
    item.active = !koc::isTerminalFilePhase(phase);
    if (!item.active && item.finishedAt < 1) item.finishedAt = QDateTime::currentMSecsSinceEpoch();
    if (phase == QLatin1String("failed")) item.error = item.result;
    if (phase == QLatin1String("cancelled")) item.error.clear();
    m_fileTasks.upsertFileTask(item, generation);
    scheduleFileTasksChanged();
}

void SessionViewModel::setPasteItemProgress(std::uint64_t generation, int index, std::uint64_t processed,
                                            std::int64_t total, const QString& phase) {
    if (generation != m_fileTransferGeneration.load() || index < 0 ||
        index >= static_cast<int>(m_fileTransferItems.size()))
        return;
    koc::FileTask& item = m_fileTransferItems[static_cast<std::size_t>(index)];
    item.totalBytes = std::max(item.totalBytes, total);
    const auto p = static_cast<std::int64_t>(std::min<std::uint64_t>(processed, std::numeric_limits<std::int64_t>::max()));
    item.processedBytes = std::max(item.processedBytes, p);
    if (item.totalBytes > 0) item.processedBytes = std::min(item.processedBytes, item.totalBytes);
    item.phase = phase;
    m_fileTasks.upsertFileTask(item, generation);
    scheduleFileTasksChanged();
}

void SessionViewModel::scheduleFileTasksChanged() {
    if (m_fileTasksChangePending) return;
    m_fileTasksChangePending = true;
    QTimer::singleShot(80, this, [this] {
        m_fileTasksChangePending = false;
        emit fileTransferTasksChanged();
    });
}
