// PasteFeature: construction, the device's answers to a paste, the file notice, the user's
// cancel and dismiss actions and the paste's part of the connection's end. The paste itself is
// in paste_run.cpp, the pending paste and the Control+V decision in paste_pending.cpp. GUI
// thread only.
#include "controller/paste/paste_feature.h"
#include "controller/transfers/interface.h"

#include <QTimer>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "controller/context/controller_context.h"

namespace koc::controller {
namespace {
// Milliseconds a notice raised through showFileNotice stays up; the end notice of a paste is timed
// by finishFilePaste with its own values.
constexpr int kFailureNoticeMs = 5000;
}  // namespace

PasteFeature::PasteFeature(ControllerContext& ctx, const CrossNetworkInterface& crossnet, FileTransfers& transfers,
                           PasteNeeds needs)
    : ctx_(ctx), crossnet_(crossnet), transfers_(transfers), needs_(std::move(needs)) {}

PasteFeature::~PasteFeature() = default;

// An answer that comes in phase 1 ends the paste at once: finishFilePaste accepts phases 1 and 2,
// and the worker's last step then finds another phase and only tries to join the thread.
void PasteFeature::onPasteReady() {
    readyReceived_ = true;
    finishFilePaste(true, QString());
}

void PasteFeature::onBatchPublished(std::string_view body) {
    const auto batch = jsonString(body, "batch");
    // The empty check matters for a flat paste, whose treeBatchId_ is empty: an answer with an
    // empty batch would otherwise match it. A paste with a clipboardGeneration_ gets its result
    // from onBatchClipboardReady, so this answer is ignored.
    if (!batch || QString::fromStdString(*batch) != treeBatchId_ || treeBatchId_.isEmpty() ||
        clipboardGeneration_ != 0 || (phase_ != 1 && phase_ != 2))
        return;
    const bool ok = jsonBool(body, "success").value_or(false);
    const std::string error = jsonString(body, "error").value_or("");
    // On success this holds the target, which finishFilePaste turns into the hint argument; on
    // failure it holds a message key.
    QString message;
    if (ok) message = QString::fromStdString(jsonString(body, "target").value_or(""));
    else if (error == "receiveTargetInvalid") message = QStringLiteral("receiveTargetInvalid");
    else if (pendingClipboardItems_ && error == "publish-partial") message = QStringLiteral("fileItemsPublishPartial");
    else if (pendingClipboardItems_) message = QStringLiteral("fileItemsPublishFailed");
    else message = QStringLiteral("folderPublishFailed");
    if (!ok) {
        // Only the three known words reach the log as they came; other error text is logged as
        // "unknown". The pointer may lead into error, which therefore has to outlive the log call.
        const char* word = error == "receiveTargetInvalid" || error == "publish-partial" || error == "publish-failed"
                               ? error.c_str()
                               : "unknown";
        appLog(stderr, "[FilePaste] remote tree publish failed batch=%s error=%s\n", batch->c_str(), word);
    }
    // In phase 1 the worker still runs, so the result is stored and onPasteWorkerFinished picks it
    // up. In phase 2 only this answer is awaited and the paste ends here.
    if (phase_ == 1) {
        publishResultReceived_ = true;
        publishResultOk_ = ok;
        publishResultMessage_ = message;
    } else {
        finishFilePaste(ok, message);
    }
}

bool PasteFeature::reapWorker() {
    if (!worker_.joinable()) return true;
    if (workerDone_ && !workerDone_->load()) return false;
    worker_.join();
    return true;
}

void PasteFeature::joinWorker() {
    if (worker_.joinable()) worker_.join();
}

void PasteFeature::resetPending() {
    treeBatchId_.clear();
    forgetPendingLocalFiles();
}

void PasteFeature::resetNotice() {
    // A held notice belongs to the connection that raised it.
    heldNoticeKey_.clear();
    heldNoticeArgs_.clear();
    if (phase_ != 0) clearFileNotice();
}

void PasteFeature::clearPasteHandOff() {
    readyReceived_ = publishResultReceived_ = publishResultOk_ = false;
    clipboardReadyReceived_ = clipboardReadyOk_ = false;
    publishResultMessage_.clear();
    clipboardReadyMessage_.clear();
    clipboardGeneration_ = 0;
}

void PasteFeature::endNotice() {
    const bool wasSending = sending();
    // A timer of an earlier notice compares the serial it captured with this one, so raising it
    // makes that timer do nothing.
    ++noticeSerial_;
    phase_ = 0;
    progress_ = 0;
    message_.clear();
    unsentPasteNotice_ = false;
    emit filePastePhaseChanged();
    emit filePasteProgressChanged();
    emit filePasteMessageChanged();
    // The copy hint's count reads 0 only while a paste sends.
    if (wasSending && pendingPasteItemCount() > 0) emit pendingFileCountChanged();
}

void PasteFeature::clearFileNotice() {
    endNotice();
    // The paste's own result has had its time: a notice held back during it comes now.
    if (!heldNoticeKey_.isEmpty()) {
        // Both held fields are emptied as they are taken and phase_ is already 0, so
        // showFileNotice shows the notice instead of holding it again.
        const QString key = std::exchange(heldNoticeKey_, QString());
        showFileNotice(key, std::exchange(heldNoticeArgs_, QStringList()));
    }
}

void PasteFeature::showFileNotice(const QString& key, const QStringList& hintArguments) {
    if (phase_ == 1 || phase_ == 2) {
        // A running paste keeps its phase (replacing it would lose the paste's result); the
        // notice is shown once the paste's own result notice has ended.
        appLog(stderr, "[FilePaste] notice %s held until the paste has ended\n", key.toUtf8().constData());
        heldNoticeKey_ = key;
        heldNoticeArgs_ = hintArguments;
        return;
    }
    phase_ = 3;
    message_ = key;
    unsentPasteNotice_ = false;
    if (hintArgs_ != hintArguments) {
        hintArgs_ = hintArguments;
        emit fileHintArgsChanged();
    }
    emit filePastePhaseChanged();
    emit filePasteMessageChanged();
    // If one notice has serial 5 and another replaces it two seconds later with serial 6, the
    // first timer finds 5 != 6 and leaves the second notice its full time.
    const std::uint64_t serial = ++noticeSerial_;
    QTimer::singleShot(kFailureNoticeMs, this, [this, serial] {
        if (phase_ != 3 || serial != noticeSerial_) return;
        phase_ = 0;
        emit filePastePhaseChanged();
    });
}

void PasteFeature::cancelFilePaste() {
    const bool sending = phase_ == 1 || phase_ == 2;
    const bool receiving = needs_.receiving();
    if (!sending && !receiving) return;
    appLog(stderr, "[FilePaste] cancel requested (forward=%d receive=%d)\n", sending ? 1 : 0, receiving ? 1 : 0);
    // This only asks for the end of a paste: phase_ stays as it is until the worker's last step, a
    // device answer or the time-out reaches finishFilePaste, which reads this flag.
    transfers_.cancelRequested = true;
    if (!treeBatchId_.isEmpty() && phase_ == 2 && ctx_.session && ctx_.authenticated.load())
        (void)ctx_.sendControl("CLIPFILE_BATCH_ABORT", "{\"batch\":\"" + treeBatchId_.toStdString() + "\"}");
    transfers_.cancelTransferChannel();
    if (receiving) {
        needs_.cancelReceive();
        return;
    }
    // Only rows still queued are marked here; rows already in transfer get their end from the
    // worker's steps or from finishFilePaste.
    const std::uint64_t generation = transfers_.generation.load();
    for (int i = 0; i < static_cast<int>(transfers_.items.size()); ++i)
        if (transfers_.items[static_cast<std::size_t>(i)].phase == QLatin1String("queued"))
            transfers_.setItemPhase(generation, i, "cancelled", "cancelled");
}

void PasteFeature::dismissManualPasteHint() {
    if (phase_ != 3 || message_ != QLatin1String("filePasteManualHint")) return;
    clearFileNotice();
}

}  // namespace koc::controller
