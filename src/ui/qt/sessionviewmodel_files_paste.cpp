// SessionViewModel: one paste of local files or a folder to the device, from Ctrl+V to its
// result notice. The worker runs on m_filePasteThread and reaches the controller only through
// posted steps that carry the paste's generation and connect generation. GUI thread only,
// except PasteEventPoster, which runs on the worker.
#include <QDir>
#include <QFileInfo>
#include <QTimer>
#include <limits>

#include "base/json.h"
#include "base/log.h"
#include "files/file_channel.h"
#include "files/paste_worker.h"
#include "ui/qt/sessionviewmodel.h"
#include "platform/thread_start.h"

namespace {

// Sends the pending files or folder to the device on a worker thread and takes the paste through
// phases 0 (idle), 1 (sending), 2 (waiting for the device) and 3 (result notice).
// startPendingFilePaste takes a new generation, registers the task rows and fills a job that the
// worker runs from its own copy. PasteEventPoster turns the worker's calls into GUI-thread steps,
// which are dropped once a generation has moved on. A device answer that comes before the worker's
// end is kept until then. finishFilePaste settles the rows, the message and the notice's timer.
constexpr int kFinishedNoticeMs = 3500;
constexpr int kManualHintMs = 60'000;

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// The worker's events, posted to the GUI thread with the paste's generations.
class PasteEventPoster final : public koc::PasteEvents {
public:
    // Copies what the events need out of the job and keeps no reference to it. The channel is held
    // so that finished() can tell whether the registered one is still its own.
    PasteEventPoster(SessionViewModel* owner, const koc::PasteJob& job, std::uint64_t generation,
                     std::uint64_t connectGeneration)
        : owner_(owner),
          isTree_(job.isTree),
          clipboardPaste_(job.clipboardPaste),
          awaitClipboardReady_(job.awaitClipboardReady),
          totalBytes_(job.totalBytes),
          channel_(job.channel),
          generation_(generation),
          connectGeneration_(connectGeneration) {}

    // A folder has a single entry in m_fileTransferItems, so index 0 stands for the whole tree.
    // The empty result is not a null string and therefore replaces "pending".
    void treeStarted() override {
        post([](SessionViewModel* vm, std::uint64_t g) { vm->setPasteItemPhase(g, 0, "transferring", ""); });
    }
    // Changes the message alone. The phase test keeps a late event from overwriting the text of a
    // paste that has already moved on.
    void receiveTargetWaiting() override {
        post([](SessionViewModel* vm, std::uint64_t) {
            if (vm->m_filePastePhase != 1) return;
            vm->m_filePasteMessage = QStringLiteral("receiveTargetWaiting");
            emit vm->filePasteMessageChanged();
        });
    }
    // Carries two counts: done of total for the folder's row, and sent of size for the file named
    // by taskId. An empty taskId updates the folder alone.
    void treeProgress(std::uint64_t done, std::uint64_t sent, std::uint64_t size, int percent, std::uint64_t total,
                      const std::string& taskId) override {
        post([=, id = q(taskId)](SessionViewModel* vm, std::uint64_t g) {
            vm->setPasteItemProgress(g, 0, done, static_cast<std::int64_t>(total), "transferring");
            if (!id.isEmpty()) {
                // An empty file arrives with sent 0 and size 0, which is not "less than", so it
                // goes straight to "staged".
                vm->m_fileTasks.updateFileTaskProgress(id, g, sent, size, sent < size ? "transferring" : "staged");
                if (sent >= size) vm->m_fileTasks.finishFileTask(id, g, "staged", "success", {}, true);
            }
            vm->raisePasteProgress(percent);
        });
    }
    // Moves the folder's row and the rows of its batch to "staged": the bytes are sent, but the
    // device has not yet confirmed anything.
    void treeSent() override {
        // The job's own total: the pending paste may already hold a newer copy.
        post([total = totalBytes_](SessionViewModel* vm, std::uint64_t g) {
            // The clamp matters because a negative total cast to unsigned would become a huge byte
            // count.
            vm->setPasteItemProgress(g, 0, static_cast<std::uint64_t>(std::max<std::int64_t>(total, 0)), total, "staged");
            vm->setPasteItemPhase(g, 0, "staged", "success");
            const QString batch = vm->m_fileTransferItems.empty() ? QString() : vm->m_fileTransferItems.front().batchId;
            vm->m_fileTasks.finishBatchFileTasks(batch, g, "staged", "success", {}, true);
            vm->raisePasteProgress(100);
        });
    }
    void fileStarted(int index) override {
        post([index](SessionViewModel* vm, std::uint64_t g) { vm->setPasteItemPhase(g, index, "transferring", ""); });
    }
    void fileProgress(int index, std::uint64_t sent, std::uint64_t size, int percent) override {
        post([=](SessionViewModel* vm, std::uint64_t g) {
            vm->setPasteItemProgress(g, index, sent, static_cast<std::int64_t>(size), "transferring");
            vm->raisePasteProgress(percent);
        });
    }
    // Settles one file and derives the overall percentage from the bytes of the whole paste.
    void fileSent(int index, std::uint64_t size, std::uint64_t done, std::uint64_t total) override {
        post([=](SessionViewModel* vm, std::uint64_t g) {
            vm->setPasteItemProgress(g, index, size, static_cast<std::int64_t>(size), "staged");
            vm->setPasteItemPhase(g, index, "staged", "success");
            // With done 150 and total 600 this gives 15000 / 600 = 25. A paste made up of empty
            // files has total 0 and counts as 100, which also avoids the division by zero.
            vm->raisePasteProgress(total < 1 ? 100 : static_cast<int>(std::min<std::uint64_t>(done * 100 / total, 100)));
        });
    }
    // Marks the row only. The paste itself stays in its phase until finished() delivers the
    // outcome.
    void itemFailed(int index, const std::string& phase, const std::string& result) override {
        post([=, p = q(phase), r = q(result)](SessionViewModel* vm, std::uint64_t g) {
            vm->setPasteItemPhase(g, index, p, r);
        });
    }
    void firstItemFailed(const std::string& phase, const std::string& result) override {
        itemFailed(0, phase, result);
    }
    // Does not go through post(): a stale paste must still reach onPasteWorkerFinished, which
    // reaps the thread before it checks the generations itself.
    void finished(const koc::PasteOutcome& outcome) override {
        {
            std::lock_guard lock(owner_->m_fileChannelMutex);
            // The slot may already hold another transfer's channel or be empty, so it is cleared
            // only if it still holds this worker's.
            if (owner_->m_activeFileChannel == channel_) owner_->m_activeFileChannel.reset();
        }
        const bool isTree = isTree_, clipboardPaste = clipboardPaste_, await = awaitClipboardReady_;
        const std::uint64_t g = generation_, c = connectGeneration_;
        owner_->m_ctx.post([vm = owner_, outcome, isTree, clipboardPaste, await, g, c] {
            vm->onPasteWorkerFinished(outcome, isTree, clipboardPaste, await, g, c);
        });
    }

private:
    // Queues a step for the GUI thread and tests the generations when the step runs, not when it
    // is posted. The lambda copies the owner pointer and both numbers rather than capturing this
    // poster, which lives on the worker's stack and may be gone by then.
    template <typename Step>
    void post(Step step) {
        const std::uint64_t g = generation_, c = connectGeneration_;
        owner_->m_ctx.post([vm = owner_, step = std::move(step), g, c] {
            if (vm->pasteStepCurrent(g, c)) step(vm, g);
        });
    }

    SessionViewModel* const owner_;
    const bool isTree_, clipboardPaste_, awaitClipboardReady_;
    const std::int64_t totalBytes_;
    const std::shared_ptr<koc::FileChannel> channel_;
    const std::uint64_t generation_, connectGeneration_;
};

// Both numbers must match. A new paste raises the transfer generation, so steps still queued from
// the one before are ignored, and a changed connect generation does the same for an earlier
// connection.
bool SessionViewModel::pasteStepCurrent(std::uint64_t generation, std::uint64_t connectGeneration) const {
    return generation == m_fileTransferGeneration.load() && connectGeneration == m_ctx.connectGeneration.load();
}

// Returns true when no paste thread is left, and false while the worker has not yet set its done
// flag. Setting that flag is the last thing the worker does, so the join after it is short.
bool SessionViewModel::reapFilePasteThread() {
    if (!m_filePasteThread.joinable()) return true;
    if (m_filePasteDone && !m_filePasteDone->load()) return false;
    m_filePasteThread.join();
    return true;
}

// Creates the task rows for a paste and returns its total bytes. A flat paste fills fileSizes, a
// folder fills treeFileTaskIds; the other output is left as it was. The caller must have cleared
// m_fileTransferItems, because the worker's events address rows by index from 0.
std::int64_t SessionViewModel::registerPasteRows(std::uint64_t generation, bool isTree, const QString& batchId,
                                                 std::vector<std::int64_t>& fileSizes,
                                                 std::vector<std::string>& treeFileTaskIds) {
    // Takes a new task id on each call, so a template must not be reused for two rows.
    const auto base = [&] {
        koc::FileTask t;
        t.taskId = m_fileTasks.nextTaskId();
        t.batchId = batchId;
        t.direction = QStringLiteral("upload");
        t.phase = QStringLiteral("queued");
        t.result = QStringLiteral("pending");
        t.targetPathKind = QStringLiteral("unknown");
        return t;
    };
    std::int64_t total = 0;
    if (!isTree) {
        for (const QString& path : m_pendingFiles) {
            // A file that no longer exists reports size 0 and still gets a row. Skipping it would
            // shift fileSizes against job.files, which is filled from the same list in the same
            // order.
            const std::int64_t size = std::max<qint64>(QFileInfo(path).size(), 0);
            total += size;
            fileSizes.push_back(size);
            koc::FileTask t = base();
            t.itemId = path;
            t.name = QFileInfo(path).fileName();
            t.sourcePath = QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
            t.sourcePathKind = QStringLiteral("localSource");
            t.totalBytes = size;
            m_fileTransferItems.push_back(t);
            m_fileTasks.registerFileTask(m_fileTransferItems.back(), generation);
        }
        // The summary is registered as a task but not added to m_fileTransferItems, so an index
        // there still means a file. Three files of 10, 20 and 30 bytes give four rows, the summary
        // with 60 bytes and an item count of 3.
        if (m_fileTransferItems.size() > 1) {
            koc::FileTask summary = base();
            summary.kind = QStringLiteral("batch");
            summary.sourcePathKind = QStringLiteral("multipleLocalSources");
            summary.totalBytes = total;
            summary.itemCount = static_cast<std::uint32_t>(m_fileTransferItems.size());
            m_fileTasks.registerFileTask(summary, generation);
        }
        return total;
    }
    koc::FileTask batch = base();
    batch.itemId = m_pendingTreeRootName;
    batch.treeBatchId = batchId;
    batch.name = m_pendingTreeSingleName;
    batch.kind = QStringLiteral("batch");
    // With several roots there is no single source path to show, so the path stays empty and its
    // kind is "unknown".
    if (m_pendingTreeRoots.size() == 1) {
        batch.sourcePath = QDir::toNativeSeparators(QFileInfo(m_pendingTreeRoots.front()).absoluteFilePath());
        batch.sourcePathKind = QStringLiteral("localSource");
    } else {
        batch.sourcePathKind = QStringLiteral("unknown");
    }
    batch.totalBytes = m_pendingPasteBytes;
    batch.itemCount = static_cast<std::uint32_t>(m_pendingTreeEntries.size());
    m_fileTransferItems.push_back(batch);
    m_fileTasks.registerFileTask(m_fileTransferItems.back(), generation);
    for (const koc::TreeEntry& e : m_pendingTreeEntries) {
        koc::FileTask t = base();
        t.itemId = q(e.relativePath);
        t.treeBatchId = batchId;
        // Takes the part after the last slash: "docs/a/b.txt" gives "b.txt".
        t.name = q(e.relativePath).section(QLatin1Char('/'), -1);
        t.kind = e.isDirectory ? QStringLiteral("dir") : QStringLiteral("file");
        if (!e.isDirectory) {
            t.sourcePath = QDir::toNativeSeparators(QFileInfo(q(e.localPath)).absoluteFilePath());
            t.sourcePathKind = QStringLiteral("localSource");
        } else {
            t.sourcePathKind = QStringLiteral("unknown");
        }
        t.relativePath = q(e.relativePath);
        // Sizes in the tree are unsigned. One above the signed maximum is capped there, as the
        // cast would otherwise make it negative.
        t.totalBytes = static_cast<std::int64_t>(std::min<std::uint64_t>(e.size, std::numeric_limits<std::int64_t>::max()));
        m_fileTasks.registerFileTask(t, generation);
        // Directories have rows but add no id here, so positions in this list count files only,
        // not tree entries.
        if (!e.isDirectory) treeFileTaskIds.push_back(t.taskId.toStdString());
    }
    return m_pendingPasteBytes;
}

// Checks that a paste may start, claims a new generation, registers the rows, moves to phase 1 and
// starts the worker. The checks come before any state is changed, so a refused paste leaves the
// pending files and the current generation as they were.
void SessionViewModel::startPendingFilePaste() {
    if (crossNetworkMode()) {
        setStatusText(QStringLiteral("File transfer is not available in cross-network sessions"), false);
        return;
    }
    // These cases return without a message. Phase 3 is among them: while a result notice stands,
    // no new paste starts from here.
    if ((m_pendingFiles.isEmpty() && !m_pendingTree) || m_fileToken.isEmpty() || m_filePastePhase != 0 || !m_session ||
        !m_ctx.authenticated.load())
        return;
    // One transfer at a time. A paste beside a running receive would take the file-transfer
    // generation and the active file connection from it, and the receive's end would then be
    // dropped as stale. The Ctrl+V is consumed either way, so the user is told.
    if (m_receivePhase == 1 || m_receiveWorkerActive.load()) {
        koc::appLog(stderr, "[FilePaste] receive running; paste refused\n");
        setFilePasteFailure(QStringLiteral("filePasteWaitForTransfer"));
        return;
    }
    // A worker of an earlier paste that still winds down is never joined here, on the GUI
    // thread: the new paste waits until it has ended.
    if (!reapFilePasteThread()) {
        koc::appLog(stderr, "[FilePaste] previous paste worker still running; paste refused\n");
        setFilePasteFailure(QStringLiteral("filePasteWaitForTransfer"));
        return;
    }
    // Must come before the increment, since the rows to interrupt are found under the old
    // generation.
    m_fileTasks.interruptActiveFileTasks(m_fileTransferGeneration.load(), QStringLiteral("superseded"));
    // fetch_add returns the value before the addition: with 7 stored it returns 7 and leaves 8,
    // and the added 1 makes the local copy 8 as well.
    const std::uint64_t generation = m_fileTransferGeneration.fetch_add(1) + 1;
    m_fileTasks.setGeneration(generation);
    const std::uint64_t connectGeneration = m_ctx.connectGeneration.load();
    clearPasteHandOff();
    m_fileTransferItems.clear();

    const bool isTree = m_pendingTree;
    const bool awaitClipboardReady = m_pendingTree && m_pendingClipboardItems;
    QString batchId;
    koc::PasteJob job;
    if (isTree) {
        // The same id goes to the worker in the job and stays in m_pasteTreeBatchId, where the
        // device's replies and the publish timeout are compared with it.
        batchId = QStringLiteral("tree-%1").arg(m_fileTasks.nextCounterValue());
        m_pasteTreeBatchId = batchId;
        job.treeBatchId = batchId.toStdString();
    } else {
        batchId = m_fileTasks.nextBatchId(QStringLiteral("upload"));
        m_pasteTreeBatchId.clear();  // a failed folder paste before this one left its own
    }
    // A value other than 0 marks a paste that waits for the device's clipboard reply.
    // onBatchClipboardReady accepts a reply only while this equals the current transfer
    // generation.
    if (awaitClipboardReady) m_pasteClipboardGeneration = generation;
    const std::int64_t total = registerPasteRows(generation, isTree, batchId, job.fileSizes, job.treeFileTaskIds);
    // Remembers which pending copy this paste took. finishFilePaste compares the two serials to
    // find out whether something newer was copied meanwhile.
    m_pasteTakenSerial = m_pendingPasteSerial;
    m_pendingPasteBytes = total;
    scheduleFileTasksChanged();

    // Has to be set before the worker starts. onPasteWorkerFinished ignores a result outside phase
    // 1, and finishFilePaste, called below if the thread cannot start, does nothing in phase 0.
    m_filePastePhase = 1;
    m_filePasteProgress = 0;
    m_filePasteMessage = QStringLiteral("filePasteTransferring");
    m_fileTransferCancelRequested = false;
    emit filePastePhaseChanged();
    emit filePasteProgressChanged();
    emit filePasteMessageChanged();

    // The job is filled from the members here on the GUI thread, so the worker has its own copies
    // and later edits to host, port or pending files do not reach it.
    job.host = m_host.trimmed().toStdString();
    job.sessionPort = static_cast<std::uint16_t>(m_port.trimmed().toUInt());
    job.filePort = m_fileTokenPort;
    job.pairingCode = m_pairingCode.trimmed().toStdString();
    job.fileToken = m_fileToken.toStdString();
    for (const QString& f : m_pendingFiles) job.files.push_back(QFile::encodeName(f).toStdString());
    job.isTree = isTree;
    job.treeEntries = m_pendingTreeEntries;
    job.treeRootName = m_pendingTreeRootName.toStdString();
    job.clipboardPaste = m_pendingClipboardItems;
    job.awaitClipboardReady = awaitClipboardReady;
    job.totalBytes = total;
    job.channel = std::make_shared<koc::FileChannel>(m_fileTimeouts);
    {
        std::lock_guard lock(m_fileChannelMutex);
        // Registered before the thread starts. A very quick worker could otherwise reach
        // finished() first, find nothing to clear, and leave its dead channel in the slot
        // afterwards.
        m_activeFileChannel = job.channel;
    }
    // Each worker has its own flag, shared with the controller, so it stays valid whichever side
    // lets go first.
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        m_filePasteThread = koc::platform::startThread([this, job = std::move(job), generation, connectGeneration, done] {
            PasteEventPoster events(this, job, generation, connectGeneration);
            koc::runPasteWorker(job, events);
            // Set after runPasteWorker returns, and so after the finished event was posted. The
            // GUI thread may handle that event while this is still false; the thread is then
            // reaped at a later call.
            done->store(true);
        });
        m_filePasteDone = done;
    } catch (const std::system_error& e) {
        // No worker: the paste fails at once rather than staying in phase 1.
        koc::appLog(stderr, "[FilePaste] worker thread failed to start: %s\n", e.what());
        {
            std::lock_guard lock(m_fileChannelMutex);
            m_activeFileChannel.reset();
        }
        finishFilePaste(false, QStringLiteral("filePasteFailed"));
    }
}

// Sets one row's phase and passes it on to the task list. An outdated generation or an index
// outside the rows is ignored.
void SessionViewModel::setPasteItemPhase(std::uint64_t generation, int index, const QString& phase,
                                         const QString& result) {
    if (generation != m_fileTransferGeneration.load() || index < 0 ||
        index >= static_cast<int>(m_fileTransferItems.size()))
        return;
    koc::FileTask& item = m_fileTransferItems[static_cast<std::size_t>(index)];
    item.phase = phase;
    // A null result keeps the earlier one, while an empty string overwrites it.
    if (!result.isNull()) item.result = result;
    item.active = !koc::isTerminalFilePhase(phase);
    // The end time is taken once, so a second terminal phase does not move it.
    if (!item.active && item.finishedAt < 1) item.finishedAt = QDateTime::currentMSecsSinceEpoch();
    if (phase == QLatin1String("failed")) item.error = item.result;
    if (phase == QLatin1String("cancelled")) item.error.clear();
    m_fileTasks.upsertFileTask(item, generation);
    scheduleFileTasksChanged();
}

// Progress does not run backwards: total and processed bytes only grow, and processed is capped at
// a known total. With a stored total of 200, a call with total 250 and processed 300 leaves 250 of
// 250.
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

// Lets the percentage only rise within a paste and emits nothing for an equal or lower value.
// startPendingFilePaste sets it back to 0.
void SessionViewModel::raisePasteProgress(int percent) {
    if (percent <= m_filePasteProgress) return;
    m_filePasteProgress = percent;
    emit filePasteProgressChanged();
}

// Merges bursts of row changes into one signal. The first call starts an 80 ms timer, and calls
// made before it fires are covered by it.
void SessionViewModel::scheduleFileTasksChanged() {
    if (m_fileTasksChangePending) return;
    m_fileTasksChangePending = true;
    QTimer::singleShot(80, this, [this] {
        // Cleared before the signal, so a change made by a receiver of it can schedule the next
        // one.
        m_fileTasksChangePending = false;
        emit fileTransferTasksChanged();
    });
}

// Decides what the end of sending means. A cancel, an answer already received or a worker failure
// is dealt with at once; a plain success moves to phase 2 and waits for the device with a time
// limit. The order of the tests sets which of them wins.
void SessionViewModel::onPasteWorkerFinished(const koc::PasteOutcome& outcome, bool isTree, bool clipboardPaste,
                                             bool awaitClipboardReady, std::uint64_t generation,
                                             std::uint64_t connectGeneration) {
    // Comes before the stale check, so the thread of an outdated paste is collected too. A false
    // return is harmless here, because the next paste tries again.
    reapFilePasteThread();
    if (!pasteStepCurrent(generation, connectGeneration) || m_filePastePhase != 1) return;
    // Tested before the stored reply, so a cancel wins over a success the device has already
    // reported.
    if (awaitClipboardReady && m_fileTransferCancelRequested) {
        finishFilePaste(false, QStringLiteral("cancelled"));
        return;
    }
    if (awaitClipboardReady && outcome.result == 0 && m_clipboardReadyReceived) {
        const bool ok = m_clipboardReadyOk;
        const QString message = m_clipboardReadyMessage;
        // The stored reply is used once. Left set, it would make onBatchClipboardReady drop the
        // reply to a later paste as a duplicate.
        m_clipboardReadyReceived = m_clipboardReadyOk = false;
        m_clipboardReadyMessage.clear();
        finishFilePaste(ok, message);
        return;
    }
    // Stands before the test of outcome.result, so for a folder the device's own verdict decides
    // even when the worker reports an error.
    if (isTree && m_publishResultReceived) {
        const bool ok = m_publishResultOk;
        const QString message = m_publishResultMessage;
        m_publishResultReceived = m_publishResultOk = false;
        m_publishResultMessage.clear();
        finishFilePaste(ok, message);
        return;
    }
    if (outcome.result == 0 && m_pasteReadyReceived) return;
    if (outcome.result != 0) {
        // A message key from the worker takes precedence; without one, the key is derived from the
        // result code and whether opening failed.
        finishFilePaste(false, outcome.messageKey.empty()
                                   ? q(koc::filePasteFailureKey(outcome.openFailed, outcome.result))
                                   : q(outcome.messageKey));
        return;
    }
    m_filePastePhase = 2;
    if (isTree) {
        m_filePasteMessage = awaitClipboardReady ? QStringLiteral("fileItemsClipboardWaiting")
                             : clipboardPaste    ? QStringLiteral("fileItemsPublishing")
                                                 : QStringLiteral("fileTreePublishing");
        if (awaitClipboardReady) setPasteItemPhase(generation, 0, "waitingForClipboard", "waitingForClipboardReady");
        else setPasteItemPhase(generation, 0, "publishing", "waitingForTarget");
    } else {
        m_filePasteMessage = QStringLiteral("filePasteWaiting");
    }
    emit filePastePhaseChanged();
    emit filePasteMessageChanged();
    // Both kinds wait a bounded time for the device: a flat paste whose CLIPFILE_READY never
    // comes would otherwise hold phase 2, and every later paste, for good.
    QTimer::singleShot(m_fileTimeouts.publishWaitMs, this,
                       [this, generation, connectGeneration, batch = m_pasteTreeBatchId, isTree, clipboardPaste,
                        awaitClipboardReady] {
                           onPastePublishTimeout(generation, connectGeneration, batch, isTree, clipboardPaste,
                                                 awaitClipboardReady);
                       });
}

// Fails a paste that is still waiting in phase 2. The timer is not stopped when the device
// answers, so the generations and the phase are tested first to make a late firing do nothing.
void SessionViewModel::onPastePublishTimeout(std::uint64_t generation, std::uint64_t connectGeneration,
                                             const QString& batch, bool isTree, bool clipboardPaste,
                                             bool awaitClipboardReady) {
    if (!pasteStepCurrent(generation, connectGeneration) || m_filePastePhase != 2) return;
    if (!isTree) {
        finishFilePaste(false, QStringLiteral("filePasteTimeout"));
        return;
    }
    // For a folder the batch id must also still be the one the timer was started for.
    if (m_pasteTreeBatchId != batch) return;
    finishFilePaste(false, awaitClipboardReady ? QStringLiteral("fileItemsClipboardTimeout")
                           : clipboardPaste    ? QStringLiteral("fileItemsPublishTimeout")
                                               : QStringLiteral("folderPublishTimeout"));
}

// Handles the device's reply about a clipboard batch. In phase 1 the reply is stored for
// onPasteWorkerFinished; in phase 2 it ends the paste straight away. Replies for another
// connection, generation or batch are ignored.
void SessionViewModel::onBatchClipboardReady(std::string_view payload, std::uint64_t connectGeneration) {
    if (connectGeneration != m_ctx.connectGeneration.load() || !m_ctx.authenticated.load() || m_pasteClipboardGeneration == 0 ||
        m_pasteClipboardGeneration != m_fileTransferGeneration.load() || (m_filePastePhase != 1 && m_filePastePhase != 2))
        return;
    const auto batch = koc::jsonString(payload, "batch");
    const auto success = koc::jsonBool(payload, "success");
    const auto uris = koc::jsonInt64(payload, "uris");
    const auto error = koc::jsonString(payload, "error");
    // A reply without a batch or success field is dropped, not counted as a failure. The first
    // valid reply stands, and a repeat during phase 1 changes nothing.
    if (!batch || q(*batch) != m_pasteTreeBatchId || !success || m_clipboardReadyReceived) return;
    // All parts must agree: success is true, uris lies between 1 and 20, and error is present but
    // empty. A reply with success true and uris 0 is rejected, and so is one that lacks the error
    // field.
    const bool good = *success && uris && *uris >= 1 && *uris <= 20 && error && error->empty();
    QString message;
    if (good) {
        koc::appLog(stderr, "[FilePaste] clipboard ready batch=%s uris=%lld\n", batch->c_str(),
                    static_cast<long long>(*uris));
    } else {
        message = QStringLiteral("fileItemsClipboardFailed");
        koc::appLog(stderr, "[FilePaste] clipboard ready rejected batch=%s success=%d uris=%lld errorPresent=%d\n",
                    batch->c_str(), *success ? 1 : 0, static_cast<long long>(uris.value_or(-1)),
                    error && !error->empty() ? 1 : 0);
    }
    m_clipboardReadyReceived = true;
    m_clipboardReadyOk = good;
    m_clipboardReadyMessage = message;
    if (m_filePastePhase != 2) return;  // the worker's last step takes it
    m_clipboardReadyReceived = m_clipboardReadyOk = false;
    m_clipboardReadyMessage.clear();
    // A cancel requested during the wait turns even a good reply into a cancelled paste.
    finishFilePaste(good && !m_fileTransferCancelRequested,
                    m_fileTransferCancelRequested ? QStringLiteral("cancelled") : message);
}

// The common end of a paste, whether it succeeded, failed, timed out or was cancelled. It works
// from phases 1 and 2 only and sets phase 3 at once, so a second caller has no effect.
void SessionViewModel::finishFilePaste(bool ok, const QString& message) {
    if (m_filePastePhase == 0 || m_filePastePhase == 3) return;
    // What the later steps decide on is read here, ahead of clearPasteHandOff and
    // cancelPendingFilePaste, so it does not depend on what those calls leave behind.
    const std::uint64_t clipboardGeneration = m_pasteClipboardGeneration;
    const bool folder = clipboardGeneration != 0 || !m_pasteTreeBatchId.isEmpty();
    const bool itemsMode = clipboardGeneration != 0 || m_pendingClipboardItems;
    // A partial publish is kept apart from a cancel: even if the user cancelled, the message and
    // the rows then report the partial result.
    const bool partial = !ok && itemsMode && message == QLatin1String("fileItemsPublishPartial");
    const bool cancelled = !ok && m_fileTransferCancelRequested && !partial;
    const std::uint64_t generation = m_fileTransferGeneration.load();
    const QString batch = m_fileTransferItems.empty() ? QString() : m_fileTransferItems.front().batchId;

    m_filePastePhase = 3;
    clearPasteHandOff();
    // On success of a folder published without the clipboard, message is not an error key but text
    // for the hint. A message "Docs" becomes the hint's argument and selects the "PublishedTo"
    // wording.
    const bool hint = ok && folder && clipboardGeneration == 0 && !message.isEmpty();
    if (hint) {
        m_fileHintArgs = QStringList{message};
        emit fileHintArgsChanged();
    } else if (!m_fileHintArgs.isEmpty()) {
        m_fileHintArgs.clear();
        emit fileHintArgsChanged();
    }
    if (!ok) {
        m_filePasteMessage = cancelled ? QStringLiteral("filePasteCancelled")
                             : message.isEmpty() ? QStringLiteral("filePasteFailed")
                                                 : message;
    } else if (clipboardGeneration != 0 || !folder) {
        // Flat files and clipboard batches are now ready on the device, but the user still has to
        // paste them there.
        m_filePasteMessage = QStringLiteral("filePasteManualHint");
    } else if (itemsMode) {
        m_filePasteMessage = hint ? QStringLiteral("fileItemsPublishedTo") : QStringLiteral("fileItemsPublished");
    } else {
        m_filePasteMessage = hint ? QStringLiteral("fileTreePublishedTo") : QStringLiteral("fileTreePublished");
    }
    emit filePastePhaseChanged();
    emit filePasteMessageChanged();

    // With onlyActive set, rows that have already ended keep their own result. Failure and cancel
    // use that; success overwrites all rows.
    const auto everyItem = [&](const QString& phase, const QString& result, bool onlyActive) {
        for (int i = 0; i < static_cast<int>(m_fileTransferItems.size()); ++i)
            if (!onlyActive || m_fileTransferItems[static_cast<std::size_t>(i)].active)
                setPasteItemPhase(generation, i, phase, result);
    };
    if (ok && (clipboardGeneration != 0 || !folder)) {
        everyItem("manualPaste", "waitingForPaste", false);
        if (clipboardGeneration != 0)
            m_fileTasks.finishBatchFileTasks(batch, generation, "manualPaste", "waitingForPaste", {}, false);
        m_fileTasks.updateBatchTask(batch, generation, "manualPaste", "waitingForPaste", {});
    } else if (ok) {
        everyItem("completed", "published", false);
        for (const koc::FileTaskRow& row : m_fileTasks.rows())
            if (q(row.batchId) == batch)
                m_fileTasks.updateFileTaskPaths(q(row.taskId), generation, {}, {}, {}, "remotePublishedUriRedacted");
        m_fileTasks.finishBatchFileTasks(batch, generation, "completed", "published", {}, false);
        m_fileTasks.updateBatchTask(batch, generation, "completed", "published", {});
    } else if (cancelled) {
        everyItem("cancelled", "cancelled", true);
        m_fileTasks.finishBatchFileTasks(batch, generation, "cancelled", "cancelled", {}, false);
        m_fileTasks.updateBatchTask(batch, generation, "cancelled", "cancelled", {});
    } else {
        const QString error = message.isEmpty() ? QStringLiteral("transferFailed") : message;
        everyItem("failed", error, true);
        m_fileTasks.finishBatchFileTasks(batch, generation, "failed", "failed", error, false);
        m_fileTasks.updateBatchTask(batch, generation, "failed", "failed", error);
    }
    if (ok) koc::appLog(stderr, "[FilePaste] manual paste hint (no auto injectCtrlV)\n");
    koc::appLog(stderr, "[FilePaste] finish ok=%d cancelled=%d pendingKept=%d treeKept=%d\n", ok ? 1 : 0,
                cancelled ? 1 : 0, m_pendingFileCount, static_cast<int>(m_pendingTreeEntries.size()));
    // The pending paste this paste took is used up; one copied here while it ran is not.
    const bool newerCopy = (ok || cancelled) && m_pendingPasteSerial != m_pasteTakenSerial &&
                           (m_pendingFileCount > 0 || m_pendingTree);
    // After a failure the pending files are kept, so the same paste can be tried again without a
    // new copy.
    if (ok || cancelled) {
        m_pasteTreeBatchId.clear();
        if (m_pendingPasteSerial == m_pasteTakenSerial) cancelPendingFilePaste();
    }
    const std::uint64_t connectGeneration = m_ctx.connectGeneration.load();
    const std::uint64_t serial = ++m_fileNoticeSerial;
    QTimer::singleShot(m_filePasteMessage == QLatin1String("filePasteManualHint") ? kManualHintMs : kFinishedNoticeMs,
                       this, [this, connectGeneration, serial] {
                           // Only this notice's own timer clears it: any later notice or reset
                           // numbers its own. A receive started meanwhile does not keep it: the
                           // notice would otherwise stand, and refuse every local paste, for good.
                           if (connectGeneration != m_ctx.connectGeneration.load() || serial != m_fileNoticeSerial)
                               return;
                           clearFileNotice();
                       });
    if (!newerCopy) return;
    // As for a copy made after the paste: the hint to paste on the device is over, so the next
    // Ctrl+V uploads the newer copy instead of going to the device as keys. Its count shows
    // again now that the paste has left its sending phases. (After the timer above, so that
    // this ends that timer's notice too.)
    koc::appLog(stderr, "[FilePaste] copied during the paste; %d file(s) stay pending\n", m_pendingFileCount);
    dismissManualPasteHint();
    emit pendingFileCountChanged();
}
