// ReceiveFeature: one receive of offered files, from a paste target's first read to the
// files on the clipboard. startFileReceive sets up the rows, the receive-cache folder and the
// file connection and starts the worker on worker_; the worker posts its progress
// and its result here, stamped with the receive's file-transfer and connect generations. GUI
// thread only; the worker and the connection's receive thread reach it only by posting.
#include <QMimeData>
#include <QUrl>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QStandardPaths>
#include <QTimer>
#include <limits>

#include "base/log.h"
#include "files/file_channel.h"
#include "files/offer_content.h"
#include "files/receive_outcome.h"
#include "files/receive_worker.h"
#include "clipboard/offer_mount.h"
#include "clipboard/shell_progress.h"
#include "clipboard/virtual_file_clipboard.h"
#include "controller/context/controller_context.h"
#include "controller/context/gui_mailbox.h"
#include "controller/receive/receive_feature.h"
#include "controller/transfers/interface.h"
#include "platform/thread_start.h"

namespace koc::controller {

namespace {

// How long the end of a receive stays on display before it returns to idle, unless something newer
// is shown by then.
constexpr int kReceiveEndShownMs = 3500;

QString q(const std::string& text) { return QString::fromStdString(text); }

// Without a separator lastIndexOf gives -1, so mid starts at 0 and returns the whole name:
// "a/b.txt" gives "b.txt", and "b.txt" stays "b.txt".
QString lastComponent(const QString& path) { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); }

// Without a separator indexOf gives -1, and left with a negative length returns the whole string:
// "docs/a/b.txt" gives "docs", while "b.txt" stays as it is.
QString firstComponent(const QString& path) { return path.left(path.indexOf(QLatin1Char('/'))); }

// Compared as the device's tree names them: '/' separators, case folded.
QString treeKey(const QString& path) { return QString(path).replace(QLatin1Char('\\'), QLatin1Char('/')).toCaseFolded(); }

}  // namespace

// Collects a finished worker without holding up the GUI thread: it joins only once the worker has
// cleared workerActive_. False means the thread is still running; startFileReceive then collects
// it before the next receive.
bool ReceiveFeature::reapReceiveThread() {
    if (!worker_.joinable()) return true;
    if (workerActive_.load()) return false;
    worker_.join();
    return true;
}

// Starts one receive and reports how far it got. NotStarted comes with the reason in *error and
// leaves the existing rows untouched. Failed means rows were registered and then ended with a
// notice, while *error stays empty. Started means the worker runs and finishFileReceive will get
// its result. The order is checks, new generation, rows, cache folder, channel, worker; from the
// cache folder on, each failure has to end the rows already registered.
ReceiveFeature::StartResult ReceiveFeature::startFileReceive(
    const QStringList& ids, qint64 offerBytes, const QString& treeJson, const std::vector<koc::FileTask>* tasks,
    QString* error, quint64 ownerWindow) {
    if (error) error->clear();
    const std::shared_ptr<koc::ui::VirtualFileClipboard> clipboard = offerClipboard_;
    if (!clipboard || (ids.isEmpty() && treeJson.isEmpty())) {
        if (error) *error = QStringLiteral("fileOfferInvalid");
        return StartResult::NotStarted;
    }
    // The last point at which nothing has been changed. The caller compares the returned text to
    // decide whether to try again, so the hint is passed on as it is.
    const QString hint = pendingOfferHintText();
    if (!hint.isEmpty()) {
        if (error) *error = hint;
        koc::appLog(stderr, "[FileRx] start deferred reason=%s files=%d tree=%d bytes=%lld\n", hint.toUtf8().constData(),
                    static_cast<int>(ids.size()), treeJson.isEmpty() ? 0 : 1, static_cast<long long>(offerBytes));
        return StartResult::NotStarted;
    }
    // finishFileReceive leaves the join undone when it runs before the worker has cleared its
    // flag. That leftover thread is collected here, before worker_ is given a new one.
    if (worker_.joinable()) {
        // Its last step has run (the hint above would have said busy otherwise).
        koc::appLog(stderr, "[FileRx] joining stopped receive worker before next start\n");
        worker_.join();
        koc::appLog(stderr, "[FileRx] stopped receive worker joined\n");
    }
    // The caller may pass the live list itself, in which case there is nothing to copy.
    if (tasks && tasks != &transfers_.items) transfers_.items = *tasks;
    transfers_.cancelRequested = false;
    // Rows still active are ended under the old generation, before it moves on. fetch_add returns
    // the value before the addition, so with 7 stored this receive runs as 8, and events still
    // stamped 7 are dropped in onReceiveEvent.
    transfers_.tasks.interruptActiveFileTasks(transfers_.generation.load(), QStringLiteral("superseded"));
    const std::uint64_t generation = transfers_.generation.fetch_add(1) + 1;
    transfers_.tasks.setGeneration(generation);
    // Stamped on the worker's posts together with the transfer generation, so a reconnect also
    // makes them stale, even if no other transfer has started.
    const std::uint64_t connectGeneration = ctx_.connectGeneration.load();

    const bool tree = !treeJson.isEmpty();
    const QJsonObject t = tree ? QJsonDocument::fromJson(treeJson.toUtf8()).object() : QJsonObject();
    const bool itemsMode = t.value(QLatin1String("publishMode")).toString() == QLatin1String("items");
    const QString treeBatch = t.value(QLatin1String("batch")).toString();
    const QJsonArray dirs = t.value(QLatin1String("dirs")).toArray();
    const QJsonArray treeFiles = t.value(QLatin1String("files")).toArray();
    QString root = t.value(QLatin1String("root")).toString();
    int topLevelCount = 0;
    if (tree && itemsMode) {
        // Top-level names are counted once each, ignoring case. The directory "Docs" with the file
        // "docs/a.txt" gives one name, and root becomes "Docs"; adding "b.txt" gives two, and root
        // stays empty because no single name covers them.
        QSet<QString> top;
        for (const QJsonValue& d : dirs) top.insert(firstComponent(d.toString()).toCaseFolded());
        for (const QJsonValue& f : treeFiles)
            top.insert(firstComponent(f.toObject().value(QLatin1String("path")).toString()).toCaseFolded());
        topLevelCount = static_cast<int>(top.size());
        const QString first = !dirs.isEmpty()      ? dirs.first().toString()
                              : !treeFiles.isEmpty() ? treeFiles.first().toObject().value(QLatin1String("path")).toString()
                                                     : QString();
        root = top.size() == 1 ? firstComponent(first) : QString();
    }
    // Rows from the offer are kept only if they fit: one batch row for a tree, one row per id for
    // a flat offer. Otherwise they are dropped and rebuilt below from the ids or the tree alone,
    // with the id standing in for the file's name.
    const bool keep = tree ? transfers_.items.size() == 1 && transfers_.items.front().kind == QLatin1String("batch")
                           : transfers_.items.size() == static_cast<std::size_t>(ids.size());
    if (!keep) transfers_.items.clear();
    const QString batchId = !transfers_.items.empty() && !transfers_.items.front().batchId.isEmpty()
                                ? transfers_.items.front().batchId
                                : transfers_.tasks.nextBatchId(QStringLiteral("download"));
    const auto baseTask = [&](const QString& itemId, const QString& kind) {
        koc::FileTask task;
        task.itemId = itemId;
        task.taskId = transfers_.tasks.nextTaskId();
        task.batchId = batchId;
        task.kind = kind;
        return task;
    };
    if (transfers_.items.empty()) {
        if (!tree) {
            for (const QString& id : ids) {
                koc::FileTask task = baseTask(id, QStringLiteral("file"));
                task.name = id;
                transfers_.items.push_back(task);
            }
        } else {
            koc::FileTask task = baseTask(QStringLiteral("tree"), QStringLiteral("batch"));
            task.treeBatchId = treeBatch;
            task.name = itemsMode ? root : root.isEmpty() ? QStringLiteral("folder") : root;
            transfers_.items.push_back(task);
        }
    }
    const qint64 offerTotal = std::max<qint64>(offerBytes, 0);
    // Kept rows arrive as "queued" from acceptOffer and rebuilt ones have no state yet, so both
    // are brought to the same starting point here.
    for (koc::FileTask& item : transfers_.items) {
        item.direction = QStringLiteral("download");
        item.phase = QStringLiteral("preparing");
        item.result = QStringLiteral("pending");
        item.processedBytes = 0;
        item.totalBytes = std::max<std::int64_t>(item.totalBytes, 0);
        item.active = true;
        if (item.sourcePathKind.isEmpty()) item.sourcePathKind = QStringLiteral("unknown");
        if (item.targetPathKind.isEmpty()) item.targetPathKind = QStringLiteral("unknown");
    }
    // Rows added this way go into the task list only, not into transfers_.items. onReceiveEvent
    // picks flat rows by their index in items, so a summary row there would shift the match.
    const auto registerRow = [&](koc::FileTask task) {
        task.direction = QStringLiteral("download");
        task.sourcePathKind = task.targetPathKind = QStringLiteral("unknown");
        task.phase = QStringLiteral("preparing");
        task.result = QStringLiteral("pending");
        transfers_.tasks.registerFileTask(task, generation);
    };
    // Two or more flat files get a summary row above them; a single file needs none.
    if (!tree && transfers_.items.size() >= 2) {
        koc::FileTask summary = baseTask(QString(), QStringLiteral("batch"));
        summary.totalBytes = offerTotal;
        summary.itemCount = static_cast<std::uint32_t>(transfers_.items.size());
        registerRow(summary);
    }
    for (koc::FileTask& item : transfers_.items) {
        if (tree) {
            item.kind = QStringLiteral("batch");
            item.totalBytes = offerTotal;
            item.treeBatchId = treeBatch;
            // In items mode the number is that of distinct top-level names, otherwise that of all
            // entries: 2 directories and 3 files give 5.
            item.itemCount = static_cast<std::uint32_t>(itemsMode ? topLevelCount : dirs.size() + treeFiles.size());
            if (item.name.isEmpty() && !itemsMode) item.name = root.isEmpty() ? QStringLiteral("folder") : root;
        }
        transfers_.tasks.registerFileTask(item, generation);
    }
    // A tree's directories and files get rows of their own, keyed by relative path. Progress
    // events and the final records carry the same path, which is how they find their row later.
    if (tree) {
        for (const QJsonValue& d : dirs) {
            if (!d.isString()) continue;
            koc::FileTask row = baseTask(d.toString(), QStringLiteral("dir"));
            row.treeBatchId = treeBatch;
            row.name = lastComponent(d.toString());
            row.relativePath = d.toString();
            registerRow(row);
        }
        for (const QJsonValue& v : treeFiles) {
            if (!v.isObject()) continue;
            const QString path = v.toObject().value(QLatin1String("path")).toString();
            koc::FileTask row = baseTask(path, QStringLiteral("file"));
            row.treeBatchId = treeBatch;
            row.name = lastComponent(path);
            row.relativePath = path;
            row.totalBytes = std::max<qint64>(static_cast<qint64>(v.toObject().value(QLatin1String("size")).toDouble()), 0);
            registerRow(row);
        }
    }
    transfers_.scheduleTasksChanged();

    // A new serial makes the timer of an earlier receive's end miss its comparison, so it cannot
    // clear the display that starts here.
    ++displaySerial_;
    phase_ = 1;
    // A tree offered without ids shows 0 until finishFileReceive works out the real count.
    count_ = static_cast<int>(ids.size());
    progress_ = 0;
    message_ = QStringLiteral("fileReceivePreparing");
    emit receivePhaseChanged();
    emit receiveCountChanged();
    emit receiveProgressChanged();

    const QString cacheRoot =
        koc::selectReceiveCacheRoot(QStandardPaths::writableLocation(QStandardPaths::TempLocation));
    // An empty root and a lease that cannot be made end the same way. The rows are already
    // registered and the phase is already 1, so this has to go through failReceiveStart and not
    // just return.
    std::unique_ptr<koc::ReceiveCacheLease> lease =
        cacheRoot.isEmpty() ? nullptr : koc::createReceiveCacheLease(cacheRoot, koc::newReceiveCacheFolderName());
    if (!lease) {
        failReceiveStart("[FileRx] receive cache creation failed\n", batchId, generation, tree);
        return StartResult::Failed;
    }
    auto job = std::make_unique<koc::ReceiveWorkerJob>();
    // The paths are read before the lease moves into cacheLeases_, which holds it from then on.
    // Later removal goes by the folder's path, through cleanupReceiveStaging.
    job->stagingFolder = lease->folderPath();
    job->receiveDirectory = lease->filesPath();
    job->partialDirectory = lease->stagingPath();
    cacheLeases_.add(std::move(lease));
    stagingFolder_ = job->stagingFolder;
    // An offer in the file mount: the receive fills its folder as the bytes arrive, and the
    // folder stays while this cache folder does.
    job->tap = clipboard->state->mountedContent;
    if (offerMount_) offerMount_->linkReceive(clipboard->state->mountFolder, job->stagingFolder);
    job->channel = std::make_shared<koc::FileChannel>(transfers_.timeouts);
    {
        // The channel is shared between threads: the worker gives it back through
        // job->releaseChannel, hence the lock. It is registered before the thread starts, so there
        // is no moment when the worker runs on a channel that is not recorded.
        std::lock_guard lock(transfers_.channelMutex);
        transfers_.activeChannel = job->channel;
    }
    // Must be set before the thread starts. Set afterwards, it could overwrite the false that a
    // very short worker has already stored through onExit, and the receive would look busy for
    // good.
    workerActive_.store(true);
    receivingClipboard_ = clipboard;

    const Needs::Endpoint endpoint = needs_.endpoint();
    // The worker gets copies of the address, token and offer data, so it does not read GUI-thread
    // state while it runs.
    job->host = endpoint.host;
    job->port = endpoint.port;
    job->pairingCode = endpoint.pairingCode;
    job->fileToken = transfers_.token.toStdString();
    job->filePort = transfers_.tokenPort;
    job->ids = ids;
    // A flat offer's entries are its files in the order of the ids, under the offer's names.
    if (!tree)
        for (const koc::VirtualFileEntry& entry : clipboard->state->entries)
            if (!entry.isDirectory) job->names << entry.relativePath;
    job->treeJson = treeJson;
    job->offerBytes = offerBytes;
    job->receiveBatchId = batchId;
    job->offerTreeBatch = treeBatch;
    job->tree = tree;
    job->itemsMode = itemsMode;
    job->topLevelCount = topLevelCount;
    job->taskCount = static_cast<int>(transfers_.items.size());
    job->generation = generation;
    job->connectGeneration = connectGeneration;
    // The job is moved into the new thread, so the catch below needs its own copies of the channel
    // and the folder path.
    const std::shared_ptr<koc::FileChannel> channel = job->channel;
    const QString stagingFolder = job->stagingFolder;
    // The worker is joined before the controller goes, so its posts may name it.
    job->postProgress = [this](koc::ReceiveProgressEvent event) {
        ctx_.post([this, event = std::move(event)] {
            if (!ctx_.destroying.load()) onReceiveEvent(event);
        });
    };
    // The result carries the clipboard object this receive was started for. offerClipboard_ cannot
    // be used for that, as a newer offer may have replaced it while the worker ran.
    job->postResult = [this, clipboard](koc::ReceiveWorkerResult result) {
        ctx_.post([this, result = std::move(result), clipboard] {
            if (!ctx_.destroying.load()) finishFileReceive(result, clipboard);
        });
    };
    job->releaseChannel = [transfers = &transfers_](const std::shared_ptr<koc::FileChannel>& used) {
        transfers->releaseActiveChannel(used);
    };
    job->onExit = [this] { workerActive_.store(false); };
    // onExit does not run when the thread cannot be created, so the catch clears workerActive_
    // itself. Left set, it would make pendingOfferHintText answer busy to later offers.
    try {
        worker_ = koc::platform::startThread(koc::fileReceiveWorker, std::move(job));
    } catch (const std::system_error&) {
        // No worker: the receive ends here with its notice instead of waiting for a result.
        workerActive_.store(false);
        // No result will come to do the clearing up, so the channel, the waiting clipboard object
        // and the cache folder are all given up here before the rows are ended.
        channel->cancel();
        channel->close();
        transfers_.releaseActiveChannel(channel);
        clipboard->fail();
        if (receivingClipboard_ == clipboard) receivingClipboard_.reset();
        cleanupReceiveStaging(stagingFolder);
        failReceiveStart("[FileRx] receive worker creation failed\n", batchId, generation, tree);
        return StartResult::Failed;
    }

    if (progressWindow_) {
        // The cancel callback only posts, so cancelTransfer() runs on the GUI thread whichever
        // thread the window calls from, and not at all once the controller is being destroyed.
        const bool shown = progressWindow_->start(
            ownerWindow, static_cast<quint64>(offerTotal),
            [this] {
                ctx_.post([this] {
                    if (!ctx_.destroying.load()) needs_.cancelTransfer();
                });
            },
            koc::ui::ShellProgressTexts::fromLocale());
        // The receive goes on without a progress window; only the log tells.
        if (!shown)
            koc::appLog(stderr, "[ShellProgress] 无法启动 Shell 进度线程 owner=%p bytes=%llu\n",
                        reinterpret_cast<void*>(static_cast<quintptr>(ownerWindow)),
                        static_cast<unsigned long long>(offerTotal));
    }
    koc::appLog(stderr, "[FileRx] receive state started files=%d tree=%d topLevel=%d\n", static_cast<int>(ids.size()),
                tree ? 1 : 0, topLevelCount);
    return StartResult::Started;
}

// Ends a receive that never got a worker. A tree's directory and file rows are not in
// transfers_.items, so they are finished through their batch id; the rows in items are then marked
// one by one, and the failure is shown like any other end.
void ReceiveFeature::failReceiveStart(const char* logLine, const QString& batchId, std::uint64_t generation,
                                        bool tree) {
    koc::appLog(stderr, "%s", logLine);
    if (tree)
        transfers_.tasks.finishBatchFileTasks(batchId, generation, QStringLiteral("failed"),
                                         QStringLiteral("localFileFailed"), QStringLiteral("localFileFailed"), false);
    for (int i = 0; i < static_cast<int>(transfers_.items.size()); ++i)
        transfers_.setItemPhase(generation, i, QStringLiteral("failed"), QStringLiteral("localFileFailed"));
    showReceiveEnd(3, QStringLiteral("fileReceiveLocalFailed"));
}

// Shows an end state and clears it after a while. The serial guards the timer: if anything newer
// has been displayed meanwhile, the numbers differ and the timer does nothing. The phase is
// compared too, for a change made without a new serial.
void ReceiveFeature::showReceiveEnd(int phase, const QString& message) {
    const std::uint64_t serial = ++displaySerial_;
    phase_ = phase;
    message_ = message;
    emit receivePhaseChanged();
    // Its own timer: a later transfer of another kind does not keep this end on screen, and
    // a later receive gets a serial of its own.
    QTimer::singleShot(kReceiveEndShownMs, this, [this, serial, phase] {
        if (serial == displaySerial_ && phase_ == phase) resetReceiveProgress();
    });
}

// Takes one progress event to its row and then to the overall display. Stale events go first; a
// tree event finds its row by path, a flat one by a claim on an index. The row's bytes are updated
// before the batch is summed, so the percentage includes this event.
void ReceiveFeature::onReceiveEvent(const koc::ReceiveProgressEvent& e) {
    if (e.generation != transfers_.generation.load() || e.connectGeneration != ctx_.connectGeneration.load()) return;
    // A kind not named here counts as failed.
    const QString phaseWord = e.kind == koc::ReceiveUpdateKind::Progress    ? QStringLiteral("transferring")
                              : e.kind == koc::ReceiveUpdateKind::Verifying ? QStringLiteral("verifying")
                              : e.kind == koc::ReceiveUpdateKind::Staged    ? QStringLiteral("received")
                              : e.kind == koc::ReceiveUpdateKind::Cancelled ? QStringLiteral("cancelled")
                                                                            : QStringLiteral("failed");
    const bool ended = phaseWord == QLatin1String("failed") || phaseWord == QLatin1String("cancelled");
    // These words are worked out for each event but used only if the event ends the file. A
    // receive whose acknowledgement is missing ends as "unconfirmed" rather than "failed".
    const QString result = phaseWord == QLatin1String("cancelled") ? QStringLiteral("cancelled")
                                                                    : koc::receiveFailureReason(e.code, e.overLimits);
    const QString endPhase = result == QLatin1String("ackUnconfirmed") ? QStringLiteral("unconfirmed") : phaseWord;
    const std::string batch = e.receiveBatchId.toStdString();
    QString taskId;
    if (e.tree) {
        // An event of another tree batch, or one without a path, cannot be tied to a row and is
        // dropped.
        if (e.batch != e.offerTreeBatch || e.relativePath.isEmpty()) return;
        const std::string relative = e.relativePath.toStdString();
        for (const koc::FileTaskRow& row : transfers_.tasks.rows())
            if (row.batchId == batch && row.kind == "file" && row.relativePath == relative) {
                taskId = q(row.taskId);
                break;
            }
    } else {
        if (!e.claims) return;
        const std::string id = e.id.toStdString();
        // The first event for an id claims a row and later ones keep to it. With rows a.txt of 10
        // bytes and b.txt of 20, an event for b.txt with 20 bytes passes over row 0 and claims row
        // 1. An event that fits neither gets the first free row.
        auto found = e.claims->taskIndexById.find(id);
        if (found == e.claims->taskIndexById.end()) {
            int chosen = -1, firstFree = -1;
            for (int i = 0; i < e.taskCount && i < static_cast<int>(transfers_.items.size()); ++i) {
                if (e.claims->claimedTaskIndexes.count(i)) continue;
                if (firstFree < 0) firstFree = i;
                const koc::FileTask& t = transfers_.items[static_cast<std::size_t>(i)];
                // An empty name or a zero size in the event means not known yet, so it fits any
                // row.
                const bool nameFits = e.name.isEmpty() || t.name.compare(e.name, Qt::CaseInsensitive) == 0;
                const bool sizeFits = e.totalBytes == 0 || t.totalBytes < 0 ||
                                      static_cast<std::uint64_t>(t.totalBytes) == e.totalBytes;
                if (nameFits && sizeFits) {
                    chosen = i;
                    break;
                }
            }
            if (chosen < 0) chosen = firstFree;
            // With all rows claimed, an event for one more id has nowhere to go and is dropped.
            if (chosen < 0) return;
            found = e.claims->taskIndexById.emplace(id, chosen).first;
            e.claims->claimedTaskIndexes.insert(chosen);
        }
        const int index = found->second;
        if (index < 0 || index >= static_cast<int>(transfers_.items.size())) return;
        koc::FileTask& t = transfers_.items[static_cast<std::size_t>(index)];
        taskId = t.taskId;
        if (!e.name.isEmpty()) t.name = e.name;
        t.totalBytes = std::max<std::int64_t>(t.totalBytes, static_cast<std::int64_t>(e.totalBytes));
        // Bytes only go up and stop at the total. With 60 of 100 recorded, a late event saying 40
        // leaves 60, and one saying 120 gives 100.
        t.processedBytes = std::max<std::int64_t>(
            t.processedBytes, std::min<std::int64_t>(static_cast<std::int64_t>(e.receivedBytes), t.totalBytes));
        t.phase = phaseWord;
        if (ended) {
            t.active = false;
            t.result = result;
            t.phase = endPhase;
            t.error = result;
        }
    }
    if (taskId.isEmpty()) return;
    transfers_.tasks.updateFileTaskProgress(taskId, e.generation, e.receivedBytes, e.totalBytes, phaseWord);
    if (ended) transfers_.tasks.finishFileTask(taskId, e.generation, endPhase, result, result, false);
    transfers_.scheduleTasksChanged();

    // The batch is summed afresh from its file rows, because an event knows only its own file.
    // Files at 50 and 30 bytes of a 200-byte offer give 80 * 100 / 200 = 40 percent. An offer of 0
    // bytes stays at 0, which also avoids the division.
    std::int64_t done = 0;
    for (const koc::FileTaskRow& row : transfers_.tasks.rows())
        if (row.batchId == batch && row.kind == "file" && row.processedBytes >= 1) done += row.processedBytes;
    const int percent = e.offerBytes < 1 ? 0 : static_cast<int>(std::min<std::int64_t>(100, done * 100 / e.offerBytes));
    if (progressWindow_) progressWindow_->update(static_cast<quint64>(done), e.offerBytes);
    if (receivingClipboard_) receivingClipboard_->noteProgress(done);
    // The bar does not go back, and the signal is sent only when a whole percent has been gained.
    if (percent > progress_) {
        progress_ = percent;
        emit receiveProgressChanged();
    }
}

// Closes a receive in a fixed order: judge the result, match the records to rows, publish, write
// the places, end the rows, then update the display. Publishing sits in the middle because the
// rows' places and end states depend on whether it succeeded. The cancel state is read from phase_
// near the top, before the new phase overwrites it.
void ReceiveFeature::finishFileReceive(const koc::ReceiveWorkerResult& r,
                                         std::shared_ptr<koc::ui::VirtualFileClipboard> clipboard) {
    // The answer is ignored on purpose: if the worker is still in its last steps, the next start
    // joins it.
    reapReceiveThread();
    if (r.generation != transfers_.generation.load() || r.connectGeneration != ctx_.connectGeneration.load()) {
        // Another transfer or connection since: only what this receive left behind goes. Its
        // display and progress window go with it while it is still the receive shown (its
        // folder is still the one in progress): nothing else would ever end them.
        const bool stillShown = !r.stagingFolder.isEmpty() && stagingFolder_ == r.stagingFolder;
        if (clipboard) {
            clipboard->fail();
            if (clipboard == receivingClipboard_) receivingClipboard_.reset();
        }
        cleanupReceiveStaging(r.stagingFolder);
        if (stillShown) resetReceiveProgress();
        return;
    }
    if (stagingFolder_ == r.stagingFolder) stagingFolder_.clear();
    const QString batch = transfers_.items.empty() ? QString() : transfers_.items.front().batchId;
    const std::string batchKey = batch.toStdString();
    // Counted from the task list and not from transfers_.items, since a tree keeps its file rows
    // only there.
    int fileRowCount = 0;
    for (const koc::FileTaskRow& row : transfers_.tasks.rows())
        if (row.batchId == batchKey && row.kind == "file") ++fileRowCount;
    koc::ReceiveFacts facts;
    facts.result = r.result;
    facts.files = &r.files;
    facts.remoteFileCount = r.remoteFileCount;
    facts.tree = r.tree;
    facts.itemsMode = r.itemsMode;
    facts.treePartial = r.treePartial;
    facts.limitRefusals = r.limitRefusals;
    // A cancel may be known from the request flag, from the phase or from the worker's own result;
    // one of them is enough, so a cancel that arrives as the last bytes do still counts.
    facts.cancelled = transfers_.cancelRequested || phase_ == 4 || r.result == -5;
    facts.fileRowCount = fileRowCount;
    facts.onlyTreeItem = transfers_.items.size() == 1 && transfers_.items.front().itemId == QLatin1String("tree");
    const koc::ReceiveOutcome outcome = koc::judgeReceive(facts);

    // Each record to its row: progress, and where the file now is. The places are written
    // only once the files are handed on: a receive that is not published has its folder
    // removed, and no row may point into it (a partly published tree included).
    struct TargetPath {
        QString taskId, path, kind;
    };
    std::vector<TargetPath> targets;
    QStringList used;
    for (std::size_t pos = 0; pos < r.files.size(); ++pos) {
        const koc::ReceivedFile& rec = r.files[pos];
        QString taskId;
        if (!r.tree) {
            // A flat record looks for its row by id, then by position, then by name and size. A
            // row already in used is passed over, so two records cannot end up on the same one.
            const auto free = [&](const koc::FileTask& t) { return !used.contains(t.taskId); };
            for (const koc::FileTask& t : transfers_.items)
                if (free(t) && t.itemId == q(rec.id)) {
                    taskId = t.taskId;
                    break;
                }
            // Position is relied on only when as many files arrived as there are file rows; with
            // one missing, the later records would land on the wrong rows.
            if (taskId.isEmpty() && outcome.fileCount == fileRowCount && pos < transfers_.items.size() &&
                free(transfers_.items[pos]))
                taskId = transfers_.items[pos].taskId;
            for (std::size_t i = 0; taskId.isEmpty() && i < transfers_.items.size(); ++i) {
                const koc::FileTask& t = transfers_.items[i];
                if (free(t) && t.name.toCaseFolded() == q(rec.name).toCaseFolded() && t.totalBytes >= 0 &&
                    static_cast<std::uint64_t>(t.totalBytes) == rec.size)
                    taskId = t.taskId;
            }
        } else if (!(rec.isDirectory && rec.relativePath.empty())) {
            // Separators and case are levelled on both sides, so "Docs\A.txt" and "docs/a.txt"
            // meet under the key "docs/a.txt".
            const QString key = treeKey(q(rec.relativePath));
            for (const koc::FileTaskRow& row : transfers_.tasks.rows()) {
                if (row.batchId != batchKey) continue;
                // A directory record stands for the batch row, a file record for the file row with
                // its path. Rows of kind "dir" are judged later, in finishReceiveRows.
                if (rec.isDirectory ? row.kind == "batch" : row.kind == "file" && treeKey(q(row.relativePath)) == key) {
                    taskId = q(row.taskId);
                    break;
                }
            }
        }
        // Records of a tree that was not delivered mark no row as used, so finishReceiveRows does
        // not count their rows as delivered on that ground.
        if (taskId.isEmpty() || !(!r.tree || outcome.treeDelivered)) continue;
        used << taskId;
        transfers_.tasks.updateFileTaskProgress(taskId, r.generation, rec.size, rec.size,
                                           rec.isDirectory ? QStringLiteral("published") : QStringLiteral("received"));
        // A tree's places are collected in the block below instead, once it is known that the tree
        // was delivered.
        if (!r.tree) targets.push_back({taskId, q(rec.path), QStringLiteral("localReceiveCache")});
    }
    if (outcome.treeDelivered && !outcome.topFolder.isEmpty()) {
        for (const koc::FileTaskRow& row : transfers_.tasks.rows()) {
            // The batch row has no relative path and is left out here, as are the file rows, which
            // are matched in the next loop.
            if (row.batchId != batchKey || row.kind == "file" || row.relativePath.empty()) continue;
            QString target;
            if (r.itemsMode) {
                for (const koc::ReceivedFile& rec : r.files)
                    if (rec.isDirectory && rec.relativePath == row.relativePath) target = q(rec.path);
                if (target.isEmpty()) continue;
            } else {
                // Under a single root the place is put together from the top folder and the row's
                // path: "photos" and "2024/may" give "photos/2024/may". The separator is added
                // only if the top folder does not already end in one. Items mode has no common
                // top, so there the directory's own record gives the path.
                target = outcome.topFolder;
                if (!target.endsWith(QLatin1Char('/')) && !target.endsWith(QLatin1Char('\\'))) target += QLatin1Char('/');
                target += q(row.relativePath);
            }
            targets.push_back({q(row.taskId), target, QStringLiteral("localReceiveDirectory")});
        }
        for (const koc::ReceivedFile& rec : r.files) {
            if (rec.relativePath.empty() || rec.isDirectory) continue;
            const QString key = treeKey(q(rec.relativePath));
            for (const koc::FileTaskRow& row : transfers_.tasks.rows())
                if (row.batchId == batchKey && row.kind == "file" && treeKey(q(row.relativePath)) == key) {
                    targets.push_back({q(row.taskId), q(rec.path), QStringLiteral("localReceiveDirectory")});
                    break;
                }
        }
    }

    const bool published = publishReceivedFiles(r, facts, outcome, clipboard);
    if (published)
        for (const TargetPath& t : targets)
            transfers_.tasks.updateFileTaskPaths(t.taskId, r.generation, QString(), t.path, QString(), t.kind);
    finishReceiveRows(r, facts, outcome, published, batch, used);

    // In items mode the count is that of top-level items, at least 1. A delivered tree without a
    // single file, such as an empty folder, counts as 1 so that it does not read as nothing
    // received.
    count_ = r.itemsMode ? std::max(1, r.topLevelCount) : outcome.treeDelivered && outcome.fileCount == 0 ? 1
                                                                                                                : outcome.fileCount;
    std::int64_t done = 0, total = 0;
    for (const koc::FileTaskRow& row : transfers_.tasks.rows()) {
        if (row.batchId != batchKey || row.kind != "file") continue;
        if (row.processedBytes >= 1) done += row.processedBytes;
        if (row.totalBytes >= 1) total += row.totalBytes;
    }
    const int phase = koc::receivePhaseAfter(facts, outcome, published);
    // Phase 2 fills the bar whatever the rows add up to. Otherwise the bar keeps its highest
    // value, and a total of 0 leaves it alone, which also avoids dividing by it.
    if (phase == 2) progress_ = 100;
    else if (total != 0)
        progress_ = std::max(progress_, static_cast<int>(std::min<std::int64_t>(100, done * 100 / total)));
    // Raised before the new state is written, so a timer left from an earlier end cannot clear
    // this one.
    const std::uint64_t serial = ++displaySerial_;
    phase_ = phase;
    message_ = koc::receiveMessageAfter(facts, outcome, published);
    emit receivePhaseChanged();
    emit receiveCountChanged();
    emit receiveProgressChanged();
    if (progressWindow_) progressWindow_->stop();
    QTimer::singleShot(kReceiveEndShownMs, this, [this, serial, phase] {
        if (serial == displaySerial_ && phase_ == phase) resetReceiveProgress();
    });
}

// Hands the received files on, either as plain file URLs or through the clipboard object the paste
// is waiting on. True means the files are in use and their cache folder has to stay; each way to
// false has already had the folder cleaned up, so the caller must not write its paths into rows.
bool ReceiveFeature::publishReceivedFiles(const koc::ReceiveWorkerResult& r, const koc::ReceiveFacts& facts,
                                            const koc::ReceiveOutcome& outcome,
                                            const std::shared_ptr<koc::ui::VirtualFileClipboard>& clipboard) {
    const bool allowed = koc::mayPublish(facts, outcome);
    if (!r.publishToClipboard || !clipboard) {
        // Plain file URLs on the system clipboard.
        if (!allowed || outcome.urls.isEmpty() || !ctx_.clipboard) {
            cleanupReceiveStaging(r.stagingFolder);
            return false;
        }
        auto* data = new QMimeData;
        QList<QUrl> urls;
        for (const QString& path : outcome.urls) urls << QUrl::fromLocalFile(path);
        data->setUrls(urls);
        // The folder is recorded before the clipboard changes and before old leases are pruned, so
        // both steps already see it as the folder in use.
        clipboardStagingFolder_ = r.stagingFolder;
        needs_.setClipboardData(data);
        pruneReceiveCacheLeases();
        return true;
    }
    bool allMatched = false;
    // A flat offer's files go on by id, whatever name the device's CLIPFILE_ADD gave them: the
    // mount shows them under the offer's names, and the receive kept them under those.
    const QStringList paths =
        koc::matchReceivedToEntries(clipboard->state->entries, r.ids, r.files, r.tree, r.itemsMode, &allMatched);
    // publishFiles is reached only if publishing is allowed and the matching succeeded; a partly
    // matched list is not handed over.
    const bool published = allowed && allMatched && clipboard->publishFiles(paths);
    if (!published) {
        clipboard->fail();
        // An offer still on the clipboard keeps its folder in the mount until it goes: what
        // cannot be served reads EIO there, what was whole still reads, nothing vanishes.
        if (offerMount_ && clipboard == offerClipboard_) offerMount_->detachReceive(clipboard->state->mountFolder);
        // Cleaned up last, after the clipboard object and the mount have been told that this
        // receive is over.
        cleanupReceiveStaging(r.stagingFolder);
    }
    if (clipboard == receivingClipboard_) receivingClipboard_.reset();
    if (!published) return false;
    clipboardStagingFolder_ = r.stagingFolder;
    // A list, not one value: a target may still hold an earlier clipboard object while a new one
    // is published, so several folders can be in use at once. Each leaves the list when its own
    // clipboard state is released.
    retainedStagingFolders_ << r.stagingFolder;
    // Runs when the clipboard's state goes, on whichever thread lets it go last, perhaps long
    // after this controller: it only posts, through the gate.
    clipboard->setOnRelease([gate = ctx_.postGate(), folder = r.stagingFolder, this] {
        gate->post([this, folder] {
            if (ctx_.destroying.load()) return;
            retainedStagingFolders_.removeAll(folder);
            cleanupReceiveStaging(folder);
        });
    });
    return true;
}

// Gives the batch's rows their end state. The ends are collected in a first walk and applied
// afterwards, so the rows are not changed while they are being read. A row counts as touched if
// something of it arrived, and that decides between the delivered and the not-delivered reasons.
void ReceiveFeature::finishReceiveRows(const koc::ReceiveWorkerResult& r, const koc::ReceiveFacts& facts,
                                         const koc::ReceiveOutcome& outcome, bool published, const QString& batch,
                                         const QStringList& usedTaskIds) {
    const std::string batchKey = batch.toStdString();
    const bool rootArrived = outcome.treeDelivered && !outcome.topFolder.isEmpty();
    struct Finish {
        QString taskId;
        QString phase, result, error;
    };
    std::vector<Finish> items, batches;
    for (const koc::FileTaskRow& row : transfers_.tasks.rows()) {
        if (row.batchId != batchKey) continue;
        const QString taskId = q(row.taskId);
        bool touched;
        if (rootArrived && row.kind == "batch") {
            touched = true;
        } else if (rootArrived && row.kind == "dir") {
            // With a single root the directories came along with it. In items mode each directory
            // needs a record of its own to count as arrived.
            touched = !r.itemsMode || std::any_of(r.files.begin(), r.files.end(), [&](const koc::ReceivedFile& rec) {
                return rec.isDirectory && rec.relativePath == row.relativePath;
            });
        } else {
            touched = usedTaskIds.contains(taskId);
        }
        // A row that ended during the receive and has no record here keeps the result it got then,
        // such as a file's own failure reason.
        if (!row.active && !touched) continue;
        if (!r.tree && row.kind == "batch") continue;  // the list's batch summary follows its items
        // When the receive is complete, a file row counts as delivered even if no record could be
        // matched to it.
        const bool delivered = touched || (outcome.complete && row.kind == "file");
        const bool folderRow = row.kind == "batch" || row.kind == "dir";
        Finish f{taskId, {}, {}, {}};
        // Tested first, because a partly published tree's batch row also counts as touched and
        // would otherwise take one of the results below. The other rows of such a tree go on to
        // the later cases.
        if (facts.treePartial && row.kind == "batch") {
            f = {taskId, "failed", "fileItemsPublishPartial", "fileItemsPublishPartial"};
        } else if (delivered && published) {
            f = {taskId, folderRow ? "published" : "received", outcome.treeDelivered ? "published" : "success", {}};
        } else if (delivered && facts.cancelled) {
            f = {taskId, "cancelled", "cancelled", {}};  // the cancel is sticky: nothing was kept
        } else if (delivered) {
            // The earliest thing that went wrong wins: a missing confirmation hides an incomplete
            // set, and only a confirmed and complete receive is blamed on publishing.
            const QString why = !outcome.confirmed ? QStringLiteral("ackUnconfirmed")
                                : !outcome.complete ? QStringLiteral("partial")
                                                    : QStringLiteral("publish-failed");
            f = {taskId, "failed", why, why};
        } else if (!facts.cancelled) {
            // For rows of which nothing arrived, the worker's result gives the reason. Limit
            // refusals count only with result 0: result -4 with two refusals still reads as a
            // timeout.
            const QString why = r.result == -4   ? QStringLiteral("timeout")
                                : r.result == -3 ? QStringLiteral("fileAuthFailed")
                                : r.result == 0 && r.limitRefusals > 0 ? QStringLiteral("limitExceeded")
                                : r.result == 0  ? QStringLiteral("remoteFailed")
                                                 : QStringLiteral("networkFailed");
            f = {taskId, "failed", why, why};
        } else {
            f = {taskId, "cancelled", "cancelled", {}};
        }
        (row.kind == "batch" ? batches : items).push_back(f);
    }
    // Items are finished before batches, so a batch row ends after its members.
    for (const auto* list : {&items, &batches})
        for (const Finish& f : *list) transfers_.tasks.finishFileTask(f.taskId, r.generation, f.phase, f.result, f.error, false);
    // transfers_.items holds its own copies of the rows, which finishFileTask does not reach
    // through the task ids, so their active flags are cleared here.
    for (koc::FileTask& item : transfers_.items) item.active = false;
    transfers_.scheduleTasksChanged();
}

// Returns the display to idle. The window is stopped before the phase is tested, so it closes even
// if the display is already idle; after that a repeated call sends no signals. The raised serial
// disarms an end timer still running. The count keeps its last value.
void ReceiveFeature::resetReceiveProgress() {
    if (progressWindow_) progressWindow_->stop();
    if (phase_ == 0) return;
    ++displaySerial_;
    phase_ = 0;
    progress_ = 0;
    message_.clear();
    emit receivePhaseChanged();
    emit receiveProgressChanged();
}

}  // namespace koc::controller
