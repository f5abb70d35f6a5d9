/*
 * Runs one receive from start to end on its own thread and builds the pull request it sends. The
 * worker installs its handlers, opens the channel, sends the request and waits until the receive
 * finishes or no new bytes come for the idle time. It then closes the channel, gathers the records
 * and passes them on through the job's callbacks. The progress handler runs beside the wait and
 * shares a pacer with it, which both limits how often progress is posted and moves the idle
 * deadline.
 */
#include "files/receive_worker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "base/log.h"
#include "files/flat_json.h"
#include "platform/thread_start.h"

namespace koc {
namespace {

constexpr std::size_t kMaxPullIds = 20;
constexpr std::size_t kMaxTreeTextBytes = 262'144;
// 100 milliseconds, counted across all files together and not per file.
constexpr std::int64_t kProgressSpacingNs = 100'000'000;

// The steady clock is used because a change of the system time must not shorten or stretch the
// idle wait.
std::int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What the progress callback keeps between reports. The callback runs under the channel's
// receive lock, so only `lastBytesNs`, which the worker reads, needs to be atomic.
struct ProgressPacer {
    // Time of the last posted event of whatever kind, so a start or end event also delays the next
    // progress event.
    std::int64_t lastPostNs = 0;
    std::map<std::string, std::uint64_t> bytesById;  // the most bytes each file reported
    std::atomic<std::int64_t> lastBytesNs{0};
};

}  // namespace

// An empty string means the request was refused, and batch and itemsMode are then left unwritten.
// For the ids a and b without a tree the body is {"count":2,"ids":["a","b"]}.
std::string makePullBody(const QStringList& ids, const QString& treeJson, std::string* batch, bool* itemsMode) {
    if (static_cast<std::size_t>(ids.size()) > kMaxPullIds) return {};
    std::string list;
    for (const QString& id : ids) {
        if (!list.empty()) list += ',';
        list += "\"" + jsonEscape(id.toStdString()) + "\"";
    }
    std::string body = "{\"count\":" + std::to_string(ids.size()) + ",\"ids\":[" + list + "]";
    std::string expectedBatch;
    bool items = false;
    if (!treeJson.isEmpty()) {
        const std::string tree = treeJson.toStdString();
        // front() and back() are valid because treeJson was not empty. The text is inserted into
        // the body as it stands, so it has to be a JSON object by itself.
        if (tree.size() > kMaxTreeTextBytes || tree.front() != '{' || tree.back() != '}') return {};
        expectedBatch = jsonGetString(tree, "batch");
        FileChannel::TreePublishMode mode = FileChannel::TreePublishMode::Directory;
        // The batch name must have 1 to 64 characters and pass the channel's own test, because the
        // worker gives this same name to expectTree.
        if (expectedBatch.empty() || expectedBatch.size() > 64 || !FileChannel::isValidBatchName(expectedBatch) ||
            !FileChannel::parsePublishMode(tree, mode))
            return {};
        items = mode == FileChannel::TreePublishMode::Items;
        body += ",\"tree\":" + tree;
    }
    body += '}';
    if (batch) *batch = expectedBatch;
    if (itemsMode) *itemsMode = items;
    return body;
}

// A non-zero file port wins. Otherwise "8080" gives 8080, while "70000" and text that is not a
// number give 0.
std::uint16_t receivePort(std::uint16_t filePort, const QString& portText) {
    if (filePort != 0) return filePort;
    bool ok = false;
    const uint value = portText.toUInt(&ok, 10);
    return ok && value <= 0xFFFF ? static_cast<std::uint16_t>(value) : 0;
}

void fileReceiveWorker(std::unique_ptr<ReceiveWorkerJob> job) {
    platform::nameThisThread("file receive");
    const int idCount = static_cast<int>(job->ids.size());
    const int treeFlag = job->tree ? 1 : 0;
    appLog(stderr, "[FileRx] worker started files=%d tree=%d\n", idCount, treeFlag);
    FileChannel& channel = *job->channel;

    // Shared with the progress handler, which is stored in the channel and keeps its own
    // reference.
    auto pacer = std::make_shared<ProgressPacer>();
    pacer->lastPostNs = steadyNs();
    auto claims = std::make_shared<ReceiveTaskClaims>();
    // A failure here is not acted on until the channel is open, where it gives result -1 in place
    // of sending the request.
    const bool foldersOpen = channel.setReceiveDirectories(job->receiveDirectory.toStdString(),
                                                           job->partialDirectory.toStdString());
    channel.setReceiveUpdateHandler([pacer, claims, job = job.get()](const ReceiveUpdate& u) {
        const std::int64_t now = steadyNs();
        if (u.kind == ReceiveUpdateKind::Progress) {
            std::uint64_t& most = pacer->bytesById[u.id];
            // Only growth beyond the highest count so far renews the deadline. Repeated figures do
            // not, and a file that starts over must first pass its earlier mark.
            if (u.receivedBytes > most) {
                most = u.receivedBytes;
                pacer->lastBytesNs.store(now);
            }
        }
        // Starts, ends and the report that reaches the full size are posted regardless of spacing.
        // With the last post at 0 ms, progress at 40 ms is dropped and at 120 ms goes out. A
        // dropped report has already renewed the idle deadline above.
        const bool post = u.kind != ReceiveUpdateKind::Progress || now - pacer->lastPostNs >= kProgressSpacingNs ||
                          u.receivedBytes >= u.totalBytes;
        if (!post) return;  // a later report brings newer figures
        pacer->lastPostNs = now;
        ReceiveProgressEvent event;
        event.generation = job->generation;
        event.connectGeneration = job->connectGeneration;
        event.offerBytes = job->offerBytes;
        event.receiveBatchId = job->receiveBatchId;
        event.offerTreeBatch = job->offerTreeBatch;
        event.tree = job->tree;
        event.id = QString::fromStdString(u.id);
        event.name = QString::fromStdString(u.name);
        event.batch = QString::fromStdString(u.batch);
        event.relativePath = QString::fromStdString(u.relativePath);
        event.receivedBytes = u.receivedBytes;
        event.totalBytes = u.totalBytes;
        event.kind = u.kind;
        event.code = u.code;
        event.overLimits = u.overLimits;
        event.taskCount = job->taskCount;
        // Every event of this receive carries the same claims object.
        event.claims = claims;
        job->postProgress(std::move(event));
    });

    // The tap and the update handler are set before the channel opens, so they are in place before
    // the first data can arrive.
    channel.setReceiveTap(job->tap);
    int result = channel.open(job->host.toStdString(), receivePort(job->filePort, job->port),
                              job->pairingCode.toStdString(), job->fileToken);
    appLog(stderr, "[FileRx] file channel open result=%d\n", result);
    if (result == 0) {
        std::string batch;
        bool itemsMode = false;
        const std::string body = makePullBody(job->ids, job->treeJson, &batch, &itemsMode);
        // One result covers three causes: a request that could not be built, a channel that is not
        // authenticated and folders that could not be set.
        if (body.empty() || !channel.isAuthenticated() || !foldersOpen) {
            result = -1;
        } else {
            appLogVerbose(stderr, "[FileCh] PULL %zu file(s)\n", static_cast<std::size_t>(idCount));
            // What to expect is told to the channel before the request goes out, since the answer
            // may begin as soon as it is sent.
            channel.expectTree(batch, itemsMode);
            if (!job->tree) {
                std::map<std::string, std::string> names;
                // Names and ids are paired by position up to the end of the shorter list. For a
                // repeated id, emplace keeps the first name.
                for (qsizetype i = 0; i < job->ids.size() && i < job->names.size(); ++i)
                    names.emplace(job->ids[i].toStdString(), job->names[i].toStdString());
                channel.expectFlatNames(std::move(names));
            }
            // The idle time starts at the request, so a slow open is not counted. Without this the
            // stored value would still be 0 and the wait could end at once.
            pacer->lastBytesNs.store(steadyNs());
            result = channel.sendLine("CLIPFILE_PULL", body);
        }
        appLog(stderr, "[FileRx] PULL send result=%d files=%d tree=%d\n", result, idCount, treeFlag);
    }
    if (result == 0) {
        // Widened to 64 bits before multiplying: 30000 ms become 30000000000 ns, which does not
        // fit in 32 bits.
        const std::int64_t idleNs = static_cast<std::int64_t>(channel.timeouts().receiveIdleMs) * 1'000'000;
        while (!channel.receiveFinished()) {
            // Worked out afresh on each pass, because bytes may have come in during the wait. The
            // wait is rounded up to whole milliseconds, so 500000 ns left becomes 1 ms and not a
            // wait of 0 that would spin.
            const std::int64_t left = pacer->lastBytesNs.load() + idleNs - steadyNs();
            if (left <= 0) break;
            // Wakes on the end, a cancel or a lost link; progress only moves the deadline on.
            if (channel.waitReceiveFinished(static_cast<int>(std::min<std::int64_t>(left / 1'000'000 + 1, INT32_MAX))))
                break;
        }
        // Asked again because the loop can be left for several reasons, and the end may have come
        // just as the deadline ran out.
        if (!channel.receiveFinished()) {
            const bool open = channel.isAuthenticated();
            // A cancel comes first, whatever the link looks like. Otherwise an open link means the
            // idle time ran out (-4) and a closed one that the connection was lost (-2). The state
            // is read before close() is called.
            result = channel.isCancelled() ? -5 : open ? -4 : -2;
            appLog(stderr, "[FileRx] receive wait ended without RDONE result=%d open=%d\n", result, open ? 1 : 0);
        }
    }
    channel.close();  // the receive thread has stopped: nothing changes the records from here on
    // Also reached when the open or the request failed, so a reader waiting on the tap is released
    // in those cases too.
    if (job->tap) job->tap->receiveEnded();

    ReceiveWorkerResult out;
    out.generation = job->generation;
    out.connectGeneration = job->connectGeneration;
    out.result = result;
    out.ids = job->ids;
    out.files = channel.receivedFiles();
    out.remoteFileCount = channel.remoteFileCount();
    out.stagingFolder = job->stagingFolder;
    out.tree = job->tree;
    out.itemsMode = job->itemsMode;
    out.topLevelCount = job->topLevelCount;
    out.treePartial = channel.treePartial();
    out.limitRefusals = channel.limitRefusals();
    out.publishToClipboard = job->publishToClipboard;
    appLog(stderr, "[FileRx] worker finished result=%d filesReceived=%zu ackCount=%d\n", result, out.files.size(),
           out.remoteFileCount);
    // Comes before the result is posted, so whoever handles the result can count on releaseChannel
    // having run.
    if (job->releaseChannel) job->releaseChannel(job->channel);
    job->postResult(std::move(out));
    // The handler holds a plain pointer to the job, so it is removed before the job is destroyed
    // below.
    channel.setReceiveUpdateHandler(nullptr);
    // Moved out of the job so that it can run as the last step, after the job and what it owns are
    // gone.
    const std::function<void()> onExit = std::move(job->onExit);
    job.reset();
    if (onExit) onExit();
}

}  // namespace koc
