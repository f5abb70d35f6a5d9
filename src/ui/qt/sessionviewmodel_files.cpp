// SessionViewModel: the file-transfer messages of the control session and the file-paste
// status. The file channel, the outgoing paste and the virtual clipboard of incoming files
// arrive with the file subsystems; until then no paste or receive ever runs, so the messages
// that answer one find nothing to finish and a device offer cannot be put on the clipboard.
// GUI thread only.
#include "ui/qt/sessionviewmodel.h"

#include "app/json.h"
#include "app/log.h"

#include <QTimer>

namespace {
constexpr int kFailureNoticeMs = 5000;
}

void SessionViewModel::onFileToken(std::string_view body) {
    if (const auto token = koc::jsonString(body, "token")) m_fileToken = QByteArray::fromStdString(*token);
    // A port the device cannot mean is refused rather than truncated to another port.
    const auto port = koc::jsonInt64(body, "port");
    m_fileTokenPort = port && *port >= 1 && *port <= 65535 ? static_cast<std::uint16_t>(*port) : 0;
}

void SessionViewModel::onFileTransferMessage(const ControlMessageEvent& event) {
    if (event.type == QLatin1String("CLIPFILE_OFFER")) {
        // Without the receive path an offer cannot reach the clipboard: the previous one is
        // dropped and nothing new is shown.
        ++m_offerGeneration;
        clearPendingOffer();
    }
    // CLIPFILE_READY, CLIPFILE_BATCH_PUBLISHED and CLIPFILE_BATCH_CLIPBOARD_READY answer a
    // paste of local files; none can be running yet.
}

void SessionViewModel::clearPendingOffer() {
    m_pendingOfferCount = 0;
    m_pendingOfferBytes = 0;
    m_pendingOfferHint.clear();
    emit pendingOfferChanged();
}

void SessionViewModel::resetFileTransferState() {
    ++m_offerGeneration;
    // Credentials of the device's file connections belong to one connection only.
    m_fileToken.clear();
    m_fileTokenPort = 0;
    forgetPendingLocalFiles();
    clearPendingOffer();
    if (m_filePastePhase != 0) {
        m_filePastePhase = 0;
        emit filePastePhaseChanged();
    }
    emit filePasteProgressChanged();
    emit filePasteMessageChanged();
}

void SessionViewModel::forgetPendingLocalFiles() {
    const bool had = m_pendingFileCount != 0 || m_pendingPasteBytes != 0 || m_pendingFolder;
    m_pendingFileCount = 0;
    m_pendingPasteItemCount = 0;
    m_pendingPasteBytes = 0;
    m_pendingFolder = false;
    if (had) emit pendingFileCountChanged();
}

void SessionViewModel::startPendingFilePaste() {}

void SessionViewModel::setFilePasteFailure(const QString& key, const QStringList& hintArguments) {
    m_filePastePhase = 3;
    m_filePasteMessage = key;
    if (m_fileHintArgs != hintArguments) {
        m_fileHintArgs = hintArguments;
        emit fileHintArgsChanged();
    }
    emit filePastePhaseChanged();
    emit filePasteMessageChanged();
    QTimer::singleShot(kFailureNoticeMs, this, [this, key] {
        if (m_filePastePhase != 3 || m_filePasteMessage != key) return;
        m_filePastePhase = 0;
        emit filePastePhaseChanged();
    });
}

void SessionViewModel::cancelPendingFilePaste() { forgetPendingLocalFiles(); }

void SessionViewModel::cancelFilePaste() {}

void SessionViewModel::dismissManualPasteHint() {}

void SessionViewModel::changeReceiveTarget() {}

void SessionViewModel::ignorePendingOffer() {
    ++m_offerGeneration;
    clearPendingOffer();
}
