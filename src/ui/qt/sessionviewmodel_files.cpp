// SessionViewModel: the file-transfer messages of the control session, the file notice, the
// user's cancel and dismiss actions and the reset of transfer state. The paste itself is in
// sessionviewmodel_files_paste.cpp, the pending paste in sessionviewmodel_files_pending.cpp,
// device offers in sessionviewmodel_files_offer.cpp, the receive in
// sessionviewmodel_files_receive.cpp. GUI thread only.
#include <QTimer>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "files/file_channel.h"
#include "session/remote_session.h"
#include "ui/clipboard/shell_progress.h"
#include "ui/clipboard/virtual_file_clipboard.h"
#include "ui/qt/sessionviewmodel.h"

namespace {
constexpr int kFailureNoticeMs = 5000;
}  // namespace

void SessionViewModel::onFileToken(std::string_view body) {
    if (const auto token = koc::jsonString(body, "token")) m_fileToken = QByteArray::fromStdString(*token);
    // A port the device cannot mean is refused rather than truncated to another port.
    const auto port = koc::jsonInt64(body, "port");
    m_fileTokenPort = port && *port >= 1 && *port <= 65535 ? static_cast<std::uint16_t>(*port) : 0;
}

void SessionViewModel::onFileTransferMessage(const ControlMessageEvent& event) {
    const std::string_view body(event.payload.constData(), static_cast<std::size_t>(event.payload.size()));
    if (event.type == QLatin1String("CLIPFILE_READY")) {
        m_pasteReadyReceived = true;
        finishFilePaste(true, QString());
    } else if (event.type == QLatin1String("CLIPFILE_BATCH_PUBLISHED")) {
        const auto batch = koc::jsonString(body, "batch");
        if (!batch || QString::fromStdString(*batch) != m_pasteTreeBatchId || m_pasteTreeBatchId.isEmpty() ||
            m_pasteClipboardGeneration != 0 || (m_filePastePhase != 1 && m_filePastePhase != 2))
            return;
        const bool ok = koc::jsonBool(body, "success").value_or(false);
        const std::string error = koc::jsonString(body, "error").value_or("");
        QString message;
        if (ok) message = QString::fromStdString(koc::jsonString(body, "target").value_or(""));
        else if (error == "receiveTargetInvalid") message = QStringLiteral("receiveTargetInvalid");
        else if (m_pendingClipboardItems && error == "publish-partial") message = QStringLiteral("fileItemsPublishPartial");
        else if (m_pendingClipboardItems) message = QStringLiteral("fileItemsPublishFailed");
        else message = QStringLiteral("folderPublishFailed");
        if (!ok) {
            const char* word = error == "receiveTargetInvalid" || error == "publish-partial" || error == "publish-failed"
                                   ? error.c_str()
                                   : "unknown";
            koc::appLog(stderr, "[FilePaste] remote tree publish failed batch=%s error=%s\n", batch->c_str(), word);
        }
        if (m_filePastePhase == 1) {
            m_publishResultReceived = true;
            m_publishResultOk = ok;
            m_publishResultMessage = message;
        } else {
            finishFilePaste(ok, message);
        }
    } else if (event.type == QLatin1String("CLIPFILE_BATCH_CLIPBOARD_READY")) {
        onBatchClipboardReady(body, event.generation);
    } else if (event.type == QLatin1String("CLIPFILE_OFFER")) {
        onFileOffer(body);
    }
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
    reapFilePasteThread();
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
    m_pasteTreeBatchId.clear();
    forgetPendingLocalFiles();
    clearPendingOffer();
    // A held notice belongs to the connection that raised it.
    m_heldNoticeKey.clear();
    m_heldNoticeArgs.clear();
    if (m_filePastePhase != 0) clearFileNotice();
    resetReceiveProgress();
    pruneReceiveCacheLeases();
    m_fileTransferCancelRequested = false;
    clearPasteHandOff();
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

void SessionViewModel::clearPasteHandOff() {
    m_pasteReadyReceived = m_publishResultReceived = m_publishResultOk = false;
    m_clipboardReadyReceived = m_clipboardReadyOk = false;
    m_publishResultMessage.clear();
    m_clipboardReadyMessage.clear();
    m_pasteClipboardGeneration = 0;
}

void SessionViewModel::clearFileNotice() {
    ++m_fileNoticeSerial;
    m_filePastePhase = 0;
    m_filePasteProgress = 0;
    m_filePasteMessage.clear();
    emit filePastePhaseChanged();
    emit filePasteProgressChanged();
    emit filePasteMessageChanged();
    // The paste's own result has had its time: a notice held back during it comes now.
    if (!m_heldNoticeKey.isEmpty()) {
        const QString key = std::exchange(m_heldNoticeKey, QString());
        showFileNotice(key, std::exchange(m_heldNoticeArgs, QStringList()));
    }
}

void SessionViewModel::setFilePasteFailure(const QString& key, const QStringList& hintArguments) {
    showFileNotice(key, hintArguments);
}

void SessionViewModel::showFileNotice(const QString& key, const QStringList& hintArguments) {
    if (m_filePastePhase == 1 || m_filePastePhase == 2) {
        // A running paste keeps its phase (replacing it would lose the paste's result); the
        // notice is shown once the paste's own result notice has ended.
        koc::appLog(stderr, "[FilePaste] notice %s held until the paste has ended\n", key.toUtf8().constData());
        m_heldNoticeKey = key;
        m_heldNoticeArgs = hintArguments;
        return;
    }
    m_filePastePhase = 3;
    m_filePasteMessage = key;
    if (m_fileHintArgs != hintArguments) {
        m_fileHintArgs = hintArguments;
        emit fileHintArgsChanged();
    }
    emit filePastePhaseChanged();
    emit filePasteMessageChanged();
    const std::uint64_t serial = ++m_fileNoticeSerial;
    QTimer::singleShot(kFailureNoticeMs, this, [this, serial] {
        if (m_filePastePhase != 3 || serial != m_fileNoticeSerial) return;
        m_filePastePhase = 0;
        emit filePastePhaseChanged();
    });
}

void SessionViewModel::cancelFilePaste() {
    const bool sending = m_filePastePhase == 1 || m_filePastePhase == 2;
    const bool receiving = m_receivePhase == 1;
    if (!sending && !receiving) return;
    koc::appLog(stderr, "[FilePaste] cancel requested (forward=%d receive=%d)\n", sending ? 1 : 0, receiving ? 1 : 0);
    m_fileTransferCancelRequested = true;
    if (!m_pasteTreeBatchId.isEmpty() && m_filePastePhase == 2 && m_session && m_ctx.authenticated.load())
        (void)m_session->sendIfAuthenticated("CLIPFILE_BATCH_ABORT",
                                             "{\"batch\":\"" + m_pasteTreeBatchId.toStdString() + "\"}");
    cancelTransferChannel();
    const std::uint64_t generation = m_fileTransferGeneration.load();
    if (receiving) {
        showReceiveEnd(4, QStringLiteral("fileReceiveCancelled"));
        for (int i = 0; i < static_cast<int>(m_fileTransferItems.size()); ++i) {
            const QString& phase = m_fileTransferItems[static_cast<std::size_t>(i)].phase;
            if (phase == QLatin1String("preparing") || phase == QLatin1String("transferring") ||
                phase == QLatin1String("verifying"))
                setPasteItemPhase(generation, i, "cancelled", "cancelled");
        }
        return;
    }
    for (int i = 0; i < static_cast<int>(m_fileTransferItems.size()); ++i)
        if (m_fileTransferItems[static_cast<std::size_t>(i)].phase == QLatin1String("queued"))
            setPasteItemPhase(generation, i, "cancelled", "cancelled");
}

void SessionViewModel::dismissManualPasteHint() {
    if (m_filePastePhase != 3 || m_filePasteMessage != QLatin1String("filePasteManualHint")) return;
    clearFileNotice();
}

