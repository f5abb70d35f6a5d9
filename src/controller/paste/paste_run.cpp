// PasteFeature: one paste of local files or a folder to the device, from Ctrl+V to its result
// notice. The worker runs on worker_ and reaches the feature only through posted steps that
// carry the paste's generation and connect generation. GUI thread only, except
// PasteEventPoster, which runs on the worker.
#include <QDir>
#include <QFileInfo>
#include <QTimer>
#include <limits>

#include "base/json.h"
#include "base/log.h"
#include "files/file_channel.h"
#include "files/paste_worker.h"
#include "controller/context/controller_context.h"
#include "controller/paste/paste_feature.h"
#include "controller/transfers/interface.h"
#include "platform/thread_start.h"

namespace koc::controller {
namespace {

constexpr int kFinishedNoticeMs = 3500;
// The hint that the files wait on the device stays up far longer than other results, because the
// user still has to paste there. While it stands, takeCtrlV leaves Ctrl+V to the device.
constexpr int kManualHintMs = 60'000;

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// The worker's events, posted to the GUI thread with the paste's generations.
class PasteEventPoster final : public PasteEvents {
public:
    // Copies what the steps need out of the job, so they describe the paste as it was started,
    // whatever is copied to the clipboard while it runs.
    PasteEventPoster(PasteFeature* owner, const PasteJob& job, std::uint64_t generation,
                     std::uint64_t connectGeneration)
        : owner_(owner),
          isTree_(job.isTree),
          clipboardPaste_(job.clipboardPaste),
          awaitClipboardReady_(job.awaitClipboardReady),
          totalBytes_(job.totalBytes),
          channel_(job.channel),
          generation_(generation),
          connectGeneration_(connectGeneration) {}

    // A folder paste has a single entry in transfers_.items, the batch itself, so the tree steps
    // address index 0. The files inside it are reached through their task ids.
    void treeStarted() override {
        post([](PasteFeature* vm, std::uint64_t g) { vm->transfers_.setItemPhase(g, 0, "transferring", ""); });
    }
    void receiveTargetWaiting() override {
        post([](PasteFeature* vm, std::uint64_t) {
            // The generations still match after this paste has ended, so a late step has to check
            // the phase too, or it would overwrite the result notice.
            if (vm->phase_ != 1) return;
            vm->message_ = QStringLiteral("receiveTargetWaiting");
            emit vm->filePasteMessageChanged();
        });
    }
    void treeProgress(std::uint64_t done, std::uint64_t sent, std::uint64_t size, int percent, std::uint64_t total,
                      const std::string& taskId) override {
        // The id is converted here because taskId is a reference that need not outlive the call,
        // while the step runs later on the GUI thread.
        post([=, id = q(taskId)](PasteFeature* vm, std::uint64_t g) {
            vm->transfers_.setItemProgress(g, 0, done, static_cast<std::int64_t>(total), "transferring");
            if (!id.isEmpty()) {
                // done and total describe the whole batch, sent and size the one file. With size
                // 100, sent 40 leaves the file "transferring" and sent 100 makes it "staged" and
                // finishes its task; an empty file has 0 of 0 and is staged at once.
                vm->transfers_.tasks.updateFileTaskProgress(id, g, sent, size, sent < size ? "transferring" : "staged");
                if (sent >= size) vm->transfers_.tasks.finishFileTask(id, g, "staged", "success", {}, true);
            }
            vm->raisePasteProgress(percent);
        });
    }
    void treeSent() override {
        // The job's own total: the pending paste may already hold a newer copy.
        post([total = totalBytes_](PasteFeature* vm, std::uint64_t g) {
            // The clamp keeps a negative total from turning into a huge unsigned count.
            vm->transfers_.setItemProgress(g, 0, static_cast<std::uint64_t>(std::max<std::int64_t>(total, 0)), total,
                                        "staged");
            vm->transfers_.setItemPhase(g, 0, "staged", "success");
            const QString batch = vm->transfers_.items.empty() ? QString() : vm->transfers_.items.front().batchId;
            vm->transfers_.tasks.finishBatchFileTasks(batch, g, "staged", "success", {}, true);
            vm->raisePasteProgress(100);
        });
    }
    void fileStarted(int index) override {
        post([index](PasteFeature* vm, std::uint64_t g) { vm->transfers_.setItemPhase(g, index, "transferring", ""); });
    }
    void fileProgress(int index, std::uint64_t sent, std::uint64_t size, int percent) override {
        post([=](PasteFeature* vm, std::uint64_t g) {
            vm->transfers_.setItemProgress(g, index, sent, static_cast<std::int64_t>(size), "transferring");
            vm->raisePasteProgress(percent);
        });
    }
    void fileSent(int index, std::uint64_t size, std::uint64_t done, std::uint64_t total) override {
        post([=](PasteFeature* vm, std::uint64_t g) {
            vm->transfers_.setItemProgress(g, index, size, static_cast<std::int64_t>(size), "staged");
            vm->transfers_.setItemPhase(g, index, "staged", "success");
            // With done 150 and total 200 this gives 75. A paste of empty files only has total 0
            // and counts as 100 percent, which also avoids the division by zero.
            vm->raisePasteProgress(total < 1 ? 100 : static_cast<int>(std::min<std::uint64_t>(done * 100 / total, 100)));
        });
    }
    void itemFailed(int index, const std::string& phase, const std::string& result) override {
        // Changes one row only; the paste itself ends through finished(). Both texts are converted
        // to own copies before the step is queued.
        post([=, p = q(phase), r = q(result)](PasteFeature* vm, std::uint64_t g) {
            vm->transfers_.setItemPhase(g, index, p, r);
        });
    }
    void firstItemFailed(const std::string& phase, const std::string& result) override {
        itemFailed(0, phase, result);
    }
    void finished(const PasteOutcome& outcome) override {
        owner_->transfers_.releaseActiveChannel(channel_);
        // The poster lives on the worker's stack and is gone once the worker returns, so the
        // queued step must capture copies of these values and not this.
        const bool isTree = isTree_, clipboardPaste = clipboardPaste_, await = awaitClipboardReady_;
        const std::uint64_t g = generation_, c = connectGeneration_;
        // Posted without the check that post() makes: onPasteWorkerFinished has to try to join the
        // thread even when its paste or connection is out of date, and does the check itself
        // afterwards.
        owner_->ctx_.post([vm = owner_, outcome, isTree, clipboardPaste, await, g, c] {
            vm->onPasteWorkerFinished(outcome, isTree, clipboardPaste, await, g, c);
        });
    }

private:
    template <typename Step>
    void post(Step step) {
        // Copies again, for the same reason as in finished(). The comparison runs on the GUI
        // thread when the step arrives, so a step queued before a new paste or connection is still
        // dropped.
        const std::uint64_t g = generation_, c = connectGeneration_;
        owner_->ctx_.post([vm = owner_, step = std::move(step), g, c] {
            if (vm->pasteStepCurrent(g, c)) step(vm, g);
        });
    }

    PasteFeature* const owner_;
    const bool isTree_, clipboardPaste_, awaitClipboardReady_;
    const std::int64_t totalBytes_;
    const std::shared_ptr<FileChannel> channel_;
    const std::uint64_t generation_, connectGeneration_;
};

// True only says that no newer transfer or connection has begun. A paste that has already ended
// keeps its generation, so steps that depend on the phase check phase_ as well.
bool PasteFeature::pasteStepCurrent(std::uint64_t generation, std::uint64_t connectGeneration) const {
    return generation == transfers_.generation.load() && connectGeneration == ctx_.connectGeneration.load();
}

// Reads the pending paste, so it must run before anything replaces it. A flat paste gets one entry
// in transfers_.items for each file, in the order of pendingFiles_, which lets the worker's index
// address both. A folder paste gets one entry for the batch, and its files and folders exist only
// as registered tasks.
std::int64_t PasteFeature::registerPasteRows(std::uint64_t generation, bool isTree, const QString& batchId,
                                             std::vector<std::int64_t>& fileSizes,
                                             std::vector<std::string>& treeFileTaskIds) {
    // Each call draws a new task id, so rows built from this template stay distinct while sharing
    // the batch id.
    const auto base = [&] {
        FileTask t;
        t.taskId = transfers_.tasks.nextTaskId();
        t.batchId = batchId;
        t.direction = QStringLiteral("upload");
        t.phase = QStringLiteral("queued");
        t.result = QStringLiteral("pending");
        t.targetPathKind = QStringLiteral("unknown");
        return t;
    };
    std::int64_t total = 0;
    if (!isTree) {
        for (const QString& path : pendingFiles_) {
            // The size is read again at paste time, since the file may have changed after it was
            // copied. A file that is gone counts as 0 bytes here.
            const std::int64_t size = std::max<qint64>(QFileInfo(path).size(), 0);
            total += size;
            fileSizes.push_back(size);
            FileTask t = base();
            t.itemId = path;
            t.name = QFileInfo(path).fileName();
            t.sourcePath = QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
            t.sourcePathKind = QStringLiteral("localSource");
            t.totalBytes = size;
            transfers_.items.push_back(t);
            transfers_.tasks.registerFileTask(transfers_.items.back(), generation);
        }
        // The summary is registered as a task but not added to transfers_.items, which would shift
        // the file indexes. Three files give three items and four tasks; a single file is its own
        // only row.
        if (transfers_.items.size() > 1) {
            FileTask summary = base();
            summary.kind = QStringLiteral("batch");
            summary.sourcePathKind = QStringLiteral("multipleLocalSources");
            summary.totalBytes = total;
            summary.itemCount = static_cast<std::uint32_t>(transfers_.items.size());
            transfers_.tasks.registerFileTask(summary, generation);
        }
        return total;
    }
    FileTask batch = base();
    batch.itemId = pendingTreeRootName_;
    batch.treeBatchId = batchId;
    // The name is empty when several items were copied together; itemId then holds the general
    // root name set by takeClipboardFiles.
    batch.name = pendingTreeSingleName_;
    batch.kind = QStringLiteral("batch");
    if (pendingTreeRoots_.size() == 1) {
        batch.sourcePath = QDir::toNativeSeparators(QFileInfo(pendingTreeRoots_.front()).absoluteFilePath());
        batch.sourcePathKind = QStringLiteral("localSource");
    } else {
        batch.sourcePathKind = QStringLiteral("unknown");
    }
    batch.totalBytes = pendingPasteBytes_;
    batch.itemCount = static_cast<std::uint32_t>(pendingTreeEntries_.size());
    transfers_.items.push_back(batch);
    transfers_.tasks.registerFileTask(transfers_.items.back(), generation);
    for (const TreeEntry& e : pendingTreeEntries_) {
        FileTask t = base();
        t.itemId = q(e.relativePath);
        t.treeBatchId = batchId;
        // Takes the part after the last slash: "a/b/c.txt" gives "c.txt", and a path without a
        // slash is kept whole.
        t.name = q(e.relativePath).section(QLatin1Char('/'), -1);
        t.kind = e.isDirectory ? QStringLiteral("dir") : QStringLiteral("file");
        if (!e.isDirectory) {
            t.sourcePath = QDir::toNativeSeparators(QFileInfo(q(e.localPath)).absoluteFilePath());
            t.sourcePathKind = QStringLiteral("localSource");
        } else {
            t.sourcePathKind = QStringLiteral("unknown");
        }
        t.relativePath = q(e.relativePath);
        // An unsigned size above the signed maximum is capped, so the conversion cannot give a
        // negative number.
        t.totalBytes = static_cast<std::int64_t>(std::min<std::uint64_t>(e.size, std::numeric_limits<std::int64_t>::max()));
        transfers_.tasks.registerFileTask(t, generation);
        // Folders get a row but no id in this list, so its order is that of the entries that are
        // files.
        if (!e.isDirectory) treeFileTaskIds.push_back(t.taskId.toStdString());
    }
    return pendingPasteBytes_;
}

void PasteFeature::startPendingFilePaste() {
    if (crossnet_.crossNetworkMode()) {
        ctx_.setStatus(QStringLiteral("File transfer is not available in cross-network sessions"), false);
        return;
    }
    // A folder without files has an empty pendingFiles_, so pendingTree_ alone is enough to go on.
    // takeCtrlV ends a failed paste's notice before it calls this, which brings phase_ back to 0.
    if ((pendingFiles_.isEmpty() && !pendingTree_) || transfers_.token.isEmpty() || phase_ != 0 || !ctx_.session ||
        !ctx_.authenticated.load())
        return;
    // One transfer at a time. A paste beside a running receive would take the file-transfer
    // generation and the active file connection from it, and the receive's end would then be
    // dropped as stale. The Ctrl+V is consumed either way, so the user is told.
    if (needs_.receiveBusy()) {
        appLog(stderr, "[FilePaste] receive running; paste refused\n");
        showFileNotice(QStringLiteral("filePasteWaitForTransfer"));
        return;
    }
    // A worker of an earlier paste that still winds down is never joined here, on the GUI
    // thread: the new paste waits until it has ended.
    if (!reapWorker()) {
        appLog(stderr, "[FilePaste] previous paste worker still running; paste refused\n");
        showFileNotice(QStringLiteral("filePasteWaitForTransfer"));
        return;
    }
    // The old rows are closed under the old generation, before the number moves on. If it was 7,
    // fetch_add returns 7 and this paste becomes 8; steps still queued with 7 are dropped from
    // then on.
    transfers_.tasks.interruptActiveFileTasks(transfers_.generation.load(), QStringLiteral("superseded"));
    const std::uint64_t generation = transfers_.generation.fetch_add(1) + 1;
    transfers_.tasks.setGeneration(generation);
    const std::uint64_t connectGeneration = ctx_.connectGeneration.load();
    // Has to come before clipboardGeneration_ is set below, because it resets that field to 0
    // along with answers left from an earlier paste.
    clearPasteHandOff();
    transfers_.items.clear();

    const bool isTree = pendingTree_;
    const bool awaitClipboardReady = pendingTree_ && pendingClipboardItems_;
    QString batchId;
    PasteJob job;
    if (isTree) {
        batchId = QStringLiteral("tree-%1").arg(transfers_.tasks.nextCounterValue());
        treeBatchId_ = batchId;
        job.treeBatchId = batchId.toStdString();
    } else {
        batchId = transfers_.tasks.nextBatchId(QStringLiteral("upload"));
        treeBatchId_.clear();  // a failed folder paste before this one left its own
    }
    // onBatchClipboardReady accepts an answer only while this equals the current transfer
    // generation; 0 means that no such answer is awaited.
    if (awaitClipboardReady) clipboardGeneration_ = generation;
    const std::int64_t total = registerPasteRows(generation, isTree, batchId, job.fileSizes, job.treeFileTaskIds);
    // finishFilePaste compares this serial with the pending one to tell the copy it sent from a
    // newer one. With 4 taken here, a copy made during the paste raises the pending serial to at
    // least 5 and is kept.
    pasteTakenSerial_ = pendingPasteSerial_;
    pendingPasteBytes_ = total;
    transfers_.scheduleTasksChanged();

    // The phase is set before the worker starts, so its first steps find a running paste and
    // another Ctrl+V is not taken for a second one.
    phase_ = 1;
    progress_ = 0;
    message_ = QStringLiteral("filePasteTransferring");
    // A flag left from an earlier cancel would make a failure of this paste read as cancelled.
    transfers_.cancelRequested = false;
    emit filePastePhaseChanged();
    emit filePasteProgressChanged();
    emit filePasteMessageChanged();
    // The copy hint's count reads 0 while the paste sends.
    if (!pendingPasteItems_.isEmpty()) emit pendingFileCountChanged();

    const PasteNeeds::Endpoint endpoint = needs_.endpoint();
    job.host = endpoint.host.toStdString();
    job.sessionPort = endpoint.port;
    job.filePort = transfers_.tokenPort;
    job.pairingCode = endpoint.pairingCode.toStdString();
    job.fileToken = transfers_.token.toStdString();
    // The paths are passed in the encoding Qt uses for local file names, which is what the
    // system's file calls expect.
    for (const QString& f : pendingFiles_) job.files.push_back(QFile::encodeName(f).toStdString());
    job.isTree = isTree;
    // The entries are copied, not moved: after a failure the pending paste is kept, and the next
    // Ctrl+V needs them again.
    job.treeEntries = pendingTreeEntries_;
    job.treeRootName = pendingTreeRootName_.toStdString();
    job.clipboardPaste = pendingClipboardItems_;
    job.awaitClipboardReady = awaitClipboardReady;
    job.totalBytes = total;
    job.channel = std::make_shared<FileChannel>(transfers_.timeouts);
    {
        // The channel is registered before the thread starts, because finished() releases it on
        // the worker. Registered afterwards, it could be left standing by a worker that ended
        // quickly.
        std::lock_guard lock(transfers_.channelMutex);
        transfers_.activeChannel = job.channel;
    }
    // Each worker gets its own flag, shared with its closure, so an earlier worker cannot mark a
    // later one as done.
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        worker_ = platform::startThread([this, job = std::move(job), generation, connectGeneration, done] {
            PasteEventPoster events(this, job, generation, connectGeneration);
            runPasteWorker(job, events);
            done->store(true);
        });
        workerDone_ = done;
    } catch (const std::system_error& e) {
        // No worker: the paste fails at once rather than staying in phase 1.
        appLog(stderr, "[FilePaste] worker thread failed to start: %s\n", e.what());
        {
            // finished() will not run without a worker, so the channel is taken back here.
            std::lock_guard lock(transfers_.channelMutex);
            transfers_.activeChannel.reset();
        }
        finishFilePaste(false, QStringLiteral("filePasteFailed"));
    }
}

void PasteFeature::raisePasteProgress(int percent) {
    // Progress only rises during a paste; a step with an equal or lower percentage changes nothing
    // and sends no signal.
    if (percent <= progress_) return;
    progress_ = percent;
    emit filePasteProgressChanged();
}

// Decides the paste once sending is over. A requested cancel of a clipboard item paste comes
// first, then an answer the device gave during phase 1, then the worker's own failure; if none
// applies, the paste enters phase 2 and waits for the device.
void PasteFeature::onPasteWorkerFinished(const PasteOutcome& outcome, bool isTree, bool clipboardPaste,
                                         bool awaitClipboardReady, std::uint64_t generation,
                                         std::uint64_t connectGeneration) {
    // The worker sets its done flag only after posting this step, so the join may not be possible
    // yet. The result is ignored because the next paste tries again before it starts.
    reapWorker();
    if (!pasteStepCurrent(generation, connectGeneration) || phase_ != 1) return;
    if (awaitClipboardReady && transfers_.cancelRequested) {
        finishFilePaste(false, QStringLiteral("cancelled"));
        return;
    }
    if (awaitClipboardReady && outcome.result == 0 && clipboardReadyReceived_) {
        const bool ok = clipboardReadyOk_;
        // Copied out because finishFilePaste takes the message by reference and clears this member
        // on its way; passing the member itself would lose the text.
        const QString message = clipboardReadyMessage_;
        clipboardReadyReceived_ = clipboardReadyOk_ = false;
        clipboardReadyMessage_.clear();
        finishFilePaste(ok, message);
        return;
    }
    // This does not look at outcome.result: the device's answer about the batch takes precedence
    // over the worker's result, so its more exact reason is the one shown.
    if (isTree && publishResultReceived_) {
        const bool ok = publishResultOk_;
        const QString message = publishResultMessage_;
        publishResultReceived_ = publishResultOk_ = false;
        publishResultMessage_.clear();
        finishFilePaste(ok, message);
        return;
    }
    if (outcome.result == 0 && readyReceived_) return;
    if (outcome.result != 0) {
        // A key the worker supplied wins; otherwise one is derived from whether opening failed and
        // from the result code.
        finishFilePaste(false, outcome.messageKey.empty()
                                   ? q(filePasteFailureKey(outcome.openFailed, outcome.result))
                                   : q(outcome.messageKey));
        return;
    }
    phase_ = 2;
    if (isTree) {
        message_ = awaitClipboardReady ? QStringLiteral("fileItemsClipboardWaiting")
                             : clipboardPaste    ? QStringLiteral("fileItemsPublishing")
                                                 : QStringLiteral("fileTreePublishing");
        if (awaitClipboardReady) transfers_.setItemPhase(generation, 0, "waitingForClipboard", "waitingForClipboardReady");
        else transfers_.setItemPhase(generation, 0, "publishing", "waitingForTarget");
    } else {
        message_ = QStringLiteral("filePasteWaiting");
    }
    emit filePastePhaseChanged();
    emit filePasteMessageChanged();
    // Both kinds wait a bounded time for the device: a flat paste whose CLIPFILE_READY never
    // comes would otherwise hold phase 2, and every later paste, for good.
    QTimer::singleShot(transfers_.timeouts.publishWaitMs, this,
                       [this, generation, connectGeneration, batch = treeBatchId_, isTree, clipboardPaste,
                        awaitClipboardReady] {
                           onPastePublishTimeout(generation, connectGeneration, batch, isTree, clipboardPaste,
                                                 awaitClipboardReady);
                       });
}

void PasteFeature::onPastePublishTimeout(std::uint64_t generation, std::uint64_t connectGeneration,
                                         const QString& batch, bool isTree, bool clipboardPaste,
                                         bool awaitClipboardReady) {
    // The timer is not stopped when an answer comes in time. It then finds phase 3 or 0, or a
    // newer generation if another paste has begun, and does nothing.
    if (!pasteStepCurrent(generation, connectGeneration) || phase_ != 2) return;
    if (!isTree) {
        finishFilePaste(false, QStringLiteral("filePasteTimeout"));
        return;
    }
    if (treeBatchId_ != batch) return;
    finishFilePaste(false, awaitClipboardReady ? QStringLiteral("fileItemsClipboardTimeout")
                           : clipboardPaste    ? QStringLiteral("fileItemsPublishTimeout")
                                               : QStringLiteral("folderPublishTimeout"));
}

void PasteFeature::onBatchClipboardReady(std::string_view payload, std::uint64_t connectGeneration) {
    // Besides belonging to this connection, the answer must meet a paste that waits for it:
    // clipboardGeneration_ has to be set and still equal the transfer generation, so an answer
    // after a newer transfer began is dropped.
    if (connectGeneration != ctx_.connectGeneration.load() || !ctx_.authenticated.load() || clipboardGeneration_ == 0 ||
        clipboardGeneration_ != transfers_.generation.load() || (phase_ != 1 && phase_ != 2))
        return;
    const auto batch = jsonString(payload, "batch");
    const auto success = jsonBool(payload, "success");
    const auto uris = jsonInt64(payload, "uris");
    const auto error = jsonString(payload, "error");
    // An answer without a batch or a success value is ignored and the paste goes on waiting, up to
    // the time-out. A second answer during phase 1 is dropped, so the first one stands.
    if (!batch || q(*batch) != treeBatchId_ || !success || clipboardReadyReceived_) return;
    // Success alone is not enough. With success true, uris 3 and an empty error the answer is
    // good; uris 0 or 21, no uris, or no error field at all make it a failure.
    const bool good = *success && uris && *uris >= 1 && *uris <= 20 && error && error->empty();
    QString message;
    if (good) {
        appLog(stderr, "[FilePaste] clipboard ready batch=%s uris=%lld\n", batch->c_str(),
               static_cast<long long>(*uris));
    } else {
        message = QStringLiteral("fileItemsClipboardFailed");
        appLog(stderr, "[FilePaste] clipboard ready rejected batch=%s success=%d uris=%lld errorPresent=%d\n",
               batch->c_str(), *success ? 1 : 0, static_cast<long long>(uris.value_or(-1)),
               error && !error->empty() ? 1 : 0);
    }
    clipboardReadyReceived_ = true;
    clipboardReadyOk_ = good;
    clipboardReadyMessage_ = message;
    if (phase_ != 2) return;  // the worker's last step takes it
    clipboardReadyReceived_ = clipboardReadyOk_ = false;
    clipboardReadyMessage_.clear();
    // A cancel requested while the device was answering wins even over a good answer.
    finishFilePaste(good && !transfers_.cancelRequested,
                    transfers_.cancelRequested ? QStringLiteral("cancelled") : message);
}

// The common end of a started paste. Device answers, the time-out and the worker's last step can
// compete for it: the first one moves the phase to 3, and later calls return without effect.
void PasteFeature::finishFilePaste(bool ok, const QString& message) {
    if (phase_ == 0 || phase_ == 3) return;
    // Read before clearPasteHandOff sets the field to 0; the choice of message and rows below
    // depends on it.
    const std::uint64_t clipboardGeneration = clipboardGeneration_;
    const bool folder = clipboardGeneration != 0 || !treeBatchId_.isEmpty();
    const bool itemsMode = clipboardGeneration != 0 || pendingClipboardItems_;
    // A partly published batch keeps its own message even if a cancel was requested, since some of
    // its items did arrive.
    const bool partial = !ok && itemsMode && message == QLatin1String("fileItemsPublishPartial");
    const bool cancelled = !ok && transfers_.cancelRequested && !partial;
    const std::uint64_t generation = transfers_.generation.load();
    const QString batch = transfers_.items.empty() ? QString() : transfers_.items.front().batchId;

    phase_ = 3;
    clearPasteHandOff();
    // For a published folder the message is its target: "Download" becomes the hint argument and
    // selects the "PublishedTo" text, while an empty target selects the text without a place.
    const bool hint = ok && folder && clipboardGeneration == 0 && !message.isEmpty();
    if (hint) {
        hintArgs_ = QStringList{message};
        emit fileHintArgsChanged();
    } else if (!hintArgs_.isEmpty()) {
        hintArgs_.clear();
        emit fileHintArgsChanged();
    }
    // Set for a failure or cancel that leaves nothing to paste on the device, so takeCtrlV may
    // take the next press during this notice. A partial result keeps Ctrl+V for the device.
    unsentPasteNotice_ = !ok && !partial;
    if (!ok) {
        message_ = cancelled ? QStringLiteral("filePasteCancelled")
                             : message.isEmpty() ? QStringLiteral("filePasteFailed")
                                                 : message;
    } else if (clipboardGeneration != 0 || !folder) {
        message_ = QStringLiteral("filePasteManualHint");
    } else if (itemsMode) {
        message_ = hint ? QStringLiteral("fileItemsPublishedTo") : QStringLiteral("fileItemsPublished");
    } else {
        message_ = hint ? QStringLiteral("fileTreePublishedTo") : QStringLiteral("fileTreePublished");
    }
    emit filePastePhaseChanged();
    emit filePasteMessageChanged();

    // With onlyActive set, rows that are no longer active keep the result they already have.
    const auto everyItem = [&](const QString& phase, const QString& result, bool onlyActive) {
        for (int i = 0; i < static_cast<int>(transfers_.items.size()); ++i)
            if (!onlyActive || transfers_.items[static_cast<std::size_t>(i)].active)
                transfers_.setItemPhase(generation, i, phase, result);
    };
    // Flat files and clipboard items are only staged at this point, so their rows wait for the
    // user's paste on the device instead of being completed.
    if (ok && (clipboardGeneration != 0 || !folder)) {
        everyItem("manualPaste", "waitingForPaste", false);
        if (clipboardGeneration != 0)
            transfers_.tasks.finishBatchFileTasks(batch, generation, "manualPaste", "waitingForPaste", {}, false);
        transfers_.tasks.updateBatchTask(batch, generation, "manualPaste", "waitingForPaste", {});
    } else if (ok) {
        everyItem("completed", "published", false);
        for (const FileTaskRow& row : transfers_.tasks.rows())
            if (q(row.batchId) == batch)
                transfers_.tasks.updateFileTaskPaths(q(row.taskId), generation, {}, {}, {}, "remotePublishedUriRedacted");
        transfers_.tasks.finishBatchFileTasks(batch, generation, "completed", "published", {}, false);
        transfers_.tasks.updateBatchTask(batch, generation, "completed", "published", {});
    } else if (cancelled) {
        everyItem("cancelled", "cancelled", true);
        transfers_.tasks.finishBatchFileTasks(batch, generation, "cancelled", "cancelled", {}, false);
        transfers_.tasks.updateBatchTask(batch, generation, "cancelled", "cancelled", {});
    } else {
        // Rows need an error text of their own: for an empty message they get "transferFailed",
        // while the notice shows "filePasteFailed".
        const QString error = message.isEmpty() ? QStringLiteral("transferFailed") : message;
        everyItem("failed", error, true);
        transfers_.tasks.finishBatchFileTasks(batch, generation, "failed", "failed", error, false);
        transfers_.tasks.updateBatchTask(batch, generation, "failed", "failed", error);
    }
    if (ok) appLog(stderr, "[FilePaste] manual paste hint (no auto injectCtrlV)\n");
    appLog(stderr, "[FilePaste] finish ok=%d cancelled=%d pendingKept=%d treeKept=%d\n", ok ? 1 : 0,
           cancelled ? 1 : 0, pendingFileCount_, static_cast<int>(pendingTreeEntries_.size()));
    // The pending paste this paste took is used up; one copied here while it ran is not.
    const bool newerCopy = (ok || cancelled) && pendingPasteSerial_ != pasteTakenSerial_ &&
                           (pendingFileCount_ > 0 || pendingTree_);
    // A plain failure skips this and keeps the pending paste for another Ctrl+V. newerCopy has to
    // be computed before, because cancelPendingFilePaste raises the pending serial and would make
    // the used copy look like a newer one.
    if (ok || cancelled) {
        treeBatchId_.clear();
        if (pendingPasteSerial_ == pasteTakenSerial_) cancelPendingFilePaste();
    }
    const std::uint64_t connectGeneration = ctx_.connectGeneration.load();
    const std::uint64_t serial = ++noticeSerial_;
    QTimer::singleShot(message_ == QLatin1String("filePasteManualHint") ? kManualHintMs : kFinishedNoticeMs,
                       this, [this, connectGeneration, serial] {
                           // Only this notice's own timer clears it: any later notice or reset
                           // numbers its own. A receive started meanwhile does not keep it: the
                           // notice would otherwise stand, and refuse every local paste, for good.
                           if (connectGeneration != ctx_.connectGeneration.load() || serial != noticeSerial_)
                               return;
                           clearFileNotice();
                       });
    if (newerCopy) {
        // As for a copy made after the paste: the hint to paste on the device is over, so the
        // next Ctrl+V uploads the newer copy instead of going to the device as keys. (After the
        // timer above, so that this ends that timer's notice too.)
        appLog(stderr, "[FilePaste] copied during the paste; %d file(s) stay pending\n", pendingFileCount_);
        dismissManualPasteHint();
    }
    // The paste has left its sending phases: the count of a pending paste it left (a newer
    // copy, or its own after a failure) shows again.
    if (pendingPasteItemCount() > 0) emit pendingFileCountChanged();
}

}  // namespace koc::controller
