/*
 * Folds repeated reports about a transfer item into one stored row, derives each batch's summary
 * row from its items, and drops old finished rows. Registration fills in missing ids and goes
 * through upsertFileTask; later reports find the row by its task id. Progress and finish reports
 * then run refreshBatch, which sums the items' bytes and, once no item is active, settles the
 * batch outcome. Settling a batch or upserting a row also runs prune, which can erase and shift
 * elements of rows_, so row pointers and references must not be used after either. Display order
 * is built over pointers in toVariantList, leaving the insertion order that prune needs untouched.
 */
#include "files/file_task_list.h"

#include <QDateTime>
#include <QVariantMap>
#include <algorithm>
#include <cmath>
#include <limits>

namespace koc {
namespace {

constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

std::string utf8(const QString& text) { return text.toStdString(); }
QString qs(const std::string& text) { return QString::fromStdString(text); }

// A total of 0 means the size is not known, so it sets no upper bound: 120 of 0 stays 120, while
// 120 of 100 becomes 100.
void clamp(FileTaskRow& row) {
    row.totalBytes = std::max<std::int64_t>(row.totalBytes, 0);
    row.processedBytes = std::max<std::int64_t>(row.processedBytes, 0);
    if (row.totalBytes > 0) row.processedBytes = std::min(row.processedBytes, row.totalBytes);
}

// Progress arrives unsigned but rows are signed. A plain cast of a value above the signed maximum
// would turn negative and lose against the stored count, so it is capped instead.
std::int64_t saturate(std::uint64_t value) {
    return value > static_cast<std::uint64_t>(kMaxInt64) ? kMaxInt64 : static_cast<std::int64_t>(value);
}

// Success is read from the result alone; a row whose phase is "completed" but whose result is
// empty does not count.
bool isSuccess(const FileTaskRow& r) {
    return r.result == "success" || r.result == "published" || r.result == "pasteRequested" ||
           r.result == "waitingForPaste";
}
// The phase counts as well as the result, because interruptActiveFileTasks stores a free-form
// reason as the result and only the phase "interrupted" marks such a row as failed. A row can
// match several of these tests; refreshBatch decides which one wins.
bool isFailure(const FileTaskRow& r) {
    return r.result == "failed" || r.result == "sessionEnded" || r.result == "superseded" || r.result == "notSent" ||
           r.phase == "failed" || r.phase == "interrupted" || r.phase == "notStarted";
}
bool isCancel(const FileTaskRow& r) { return r.result == "cancelled" || r.phase == "cancelled"; }
bool isUnconfirmed(const FileTaskRow& r) { return r.result == "ackUnconfirmed"; }

void setPhase(FileTaskRow& row, const std::string& phase) {
    row.phase = phase;
    row.status = phase;
}

}  // namespace

// Exact, case-sensitive match; an empty or unlisted phase is not terminal. FileTaskList itself
// does not consult this, since its rows end through their active flag.
bool isTerminalFilePhase(const QString& phase) {
    static const char* const kTerminal[] = {"completed", "pasteRequested", "manualPaste", "received",
                                            "published", "failed",         "cancelled",   "interrupted",
                                            "unconfirmed", "partial",      "notStarted",  "notSent"};
    for (const char* t : kTerminal)
        if (phase == QLatin1String(t)) return true;
    return false;
}

FileTaskList::FileTaskList(std::function<void()> changed, Clock clock)
    : changed_(std::move(changed)), clock_(std::move(clock)) {
    // An empty clock would throw when called, hence the fallback. `changed` has no such fallback
    // and must be callable.
    if (!clock_) clock_ = [] { return QDateTime::currentMSecsSinceEpoch(); };
}

QString FileTaskList::nextTaskId() { return QStringLiteral("task-%1").arg(++counter_); }

// Task ids, batch ids and nextCounterValue share one counter, so numbers are unique but not
// consecutive: the first upload registered in a new list gets "task-1" and then "upload-batch-2".
QString FileTaskList::nextBatchId(const QString& prefix) {
    return QStringLiteral("%1-batch-%2").arg(prefix).arg(++counter_);
}

// Linear search. The pointer stays valid only until rows_ grows or prune erases something.
FileTaskRow* FileTaskList::find(const std::string& taskId) {
    for (FileTaskRow& row : rows_)
        if (row.taskId == taskId) return &row;
    return nullptr;
}

// Writes the generated ids and start time back into the caller's task, which needs the task id for
// its later reports.
void FileTaskList::registerFileTask(FileTask& task, std::uint64_t generation) {
    if (task.taskId.isEmpty()) task.taskId = nextTaskId();
    if (task.batchId.isEmpty()) task.batchId = nextBatchId(task.direction);
    if (task.startedAt < 1) task.startedAt = clock_();
    task.active = true;
    upsertFileTask(task, generation);
    // upsertFileTask skips this refresh for batch rows, so a batch registered after its items
    // picks up their bytes here.
    refreshBatch(utf8(task.batchId), generation, clock_());
}

void FileTaskList::upsertFileTask(const FileTask& task, std::uint64_t generation) {
    FileTaskRow n;
    n.taskId = utf8(task.taskId);
    n.batchId = utf8(task.batchId);
    n.name = utf8(task.name);
    n.direction = utf8(task.direction);
    n.kind = utf8(task.kind);
    n.sourcePath = utf8(task.sourcePath);
    n.targetPath = utf8(task.targetPath);
    n.sourcePathKind = utf8(task.sourcePathKind);
    n.targetPathKind = utf8(task.targetPathKind);
    n.relativePath = utf8(task.relativePath);
    n.phase = utf8(task.phase);
    n.status = n.phase;
    n.result = utf8(task.result);
    n.error = utf8(task.error);
    n.totalBytes = std::max<std::int64_t>(task.totalBytes, 0);
    n.processedBytes = std::max<std::int64_t>(task.processedBytes, 0);
    n.startedAt = task.startedAt;
    n.finishedAt = task.finishedAt;
    n.itemCount = task.itemCount;
    n.active = task.active;
    // Without an id the row could never be found again, so it is dropped, as is a report from
    // another generation.
    if (generation != generation_ || n.taskId.empty()) return;

    const std::int64_t now = clock_();
    // A known row is replaced in place, which keeps its age in the insertion order used by prune.
    if (FileTaskRow* e = find(n.taskId)) {
        if (!e->active && n.active) return;  // a finished row never becomes active again
        // Counts never shrink: a late report of 40 bytes after one of 70 leaves 70.
        n.processedBytes = std::max(e->processedBytes, n.processedBytes);
        n.totalBytes = std::max(e->totalBytes, n.totalBytes);
        // An empty text here means "not stated" and keeps the stored one. Direction, kind, phase
        // and item count are not in this list, so the new report replaces them even when empty.
        for (auto field : {&FileTaskRow::name, &FileTaskRow::batchId, &FileTaskRow::sourcePath,
                           &FileTaskRow::targetPath, &FileTaskRow::sourcePathKind, &FileTaskRow::targetPathKind,
                           &FileTaskRow::relativePath, &FileTaskRow::result, &FileTaskRow::error})
            if ((n.*field).empty()) n.*field = e->*field;
        if (n.startedAt < 1) n.startedAt = e->startedAt;
        // Updating a finished row keeps its first finish time; a row that ends with this report
        // without a time of its own gets the current one.
        if (n.finishedAt < 1 && !n.active) n.finishedAt = e->finishedAt > 0 ? e->finishedAt : now;
        if (n.status.empty()) n.status = n.phase;
        clamp(n);
        *e = std::move(n);
    } else {
        if (n.startedAt < 1) n.startedAt = now;
        if (!n.active && n.finishedAt < 1) n.finishedAt = now;
        clamp(n);
        rows_.push_back(std::move(n));
    }
    prune();
    if (task.kind != QLatin1String("batch")) refreshBatch(utf8(task.batchId), generation, now);
    changed_();
}

void FileTaskList::updateFileTaskProgress(const QString& taskId, std::uint64_t generation, std::uint64_t processed,
                                          std::uint64_t total, const QString& phase) {
    if (generation != generation_) return;
    FileTaskRow* row = find(utf8(taskId));
    // A progress report that arrives after the finish is ignored, so it cannot overwrite the final
    // phase.
    if (!row || !row->active) return;
    row->totalBytes = std::max(row->totalBytes, saturate(total));
    row->processedBytes = std::max(row->processedBytes, saturate(processed));
    clamp(*row);
    if (!phase.isEmpty()) setPhase(*row, utf8(phase));
    const std::int64_t now = clock_();
    if (row->startedAt < 1) row->startedAt = now;
    refreshBatch(row->batchId, generation, now);
    changed_();
}

void FileTaskList::finishFileTask(const QString& taskId, std::uint64_t generation, const QString& phase,
                                  const QString& result, const QString& error, bool keepActive) {
    if (generation != generation_) return;
    FileTaskRow* row = find(utf8(taskId));
    // A finished row may be finished again to correct its phase, result or error, but a call that
    // would reactivate it is refused.
    if (!row || (!row->active && keepActive)) return;
    if (!phase.isEmpty()) setPhase(*row, utf8(phase));
    if (!result.isEmpty()) row->result = utf8(result);
    if (!error.isEmpty()) row->error = utf8(error);
    row->active = keepActive;
    const std::int64_t now = clock_();
    if (row->startedAt < 1) row->startedAt = now;
    // With keepActive the new phase is recorded while the item still counts as running, which also
    // holds its batch open.
    if (keepActive) row->finishedAt = 0;
    else if (row->finishedAt <= 0) row->finishedAt = now;
    const std::string batch = row->batchId;  // refreshBatch may prune and move rows
    refreshBatch(batch, generation, now);
    changed_();
}

void FileTaskList::updateFileTaskPaths(const QString& taskId, std::uint64_t generation, const QString& sourcePath,
                                       const QString& targetPath, const QString& sourcePathKind,
                                       const QString& targetPathKind) {
    // There is no check for active, so paths can still be filled in after the finish. Empty
    // arguments keep the stored values.
    if (generation != generation_) return;
    FileTaskRow* row = find(utf8(taskId));
    if (!row) return;
    if (!sourcePath.isEmpty()) row->sourcePath = utf8(sourcePath);
    if (!targetPath.isEmpty()) row->targetPath = utf8(targetPath);
    if (!sourcePathKind.isEmpty()) row->sourcePathKind = utf8(sourcePathKind);
    if (!targetPathKind.isEmpty()) row->targetPathKind = utf8(targetPathKind);
    changed_();
}

void FileTaskList::finishBatchFileTasks(const QString& batchId, std::uint64_t generation, const QString& phase,
                                        const QString& result, const QString& error, bool keepActive) {
    const std::string batch = utf8(batchId);
    // Ids are collected first because finishFileTask can prune rows_ and invalidate an iteration
    // over it. The batch row is left out, as refreshBatch derives its outcome from the items.
    std::vector<std::string> ids;
    if (generation == generation_)
        for (const FileTaskRow& row : rows_)
            if (row.batchId == batch && row.kind != "batch" && row.active) ids.push_back(row.taskId);
    for (const std::string& id : ids) finishFileTask(qs(id), generation, phase, result, error, keepActive);
    if (!batch.empty()) refreshBatch(batch, generation, clock_());
    changed_();
}

void FileTaskList::updateBatchTask(const QString& batchId, std::uint64_t generation, const QString& phase,
                                   const QString& result, const QString& error) {
    const std::string batch = utf8(batchId);
    for (const FileTaskRow& row : rows_) {
        if (row.batchId == batch && row.kind == "batch") {
            // The loop must end here: finishing the row may erase or move elements of rows_.
            if (!row.taskId.empty()) finishFileTask(qs(row.taskId), generation, phase, result, error, false);
            return;
        }
    }
}

void FileTaskList::interruptActiveFileTasks(std::uint64_t generation, const QString& reason) {
    std::vector<std::string> ids;
    for (const FileTaskRow& row : rows_)
        if (row.active) ids.push_back(row.taskId);
    // Both outcomes matter to the batch: "cancelled" counts as a cancellation, "interrupted" as a
    // failure.
    const QString phase = reason == QLatin1String("cancelled") ? QStringLiteral("cancelled") : QStringLiteral("interrupted");
    // Batch rows are among these ids too. If the items come first, refreshBatch may already have
    // closed the batch as "partial", and its own call then overwrites that with the interruption.
    // An id pruned meanwhile is simply not found.
    for (const std::string& id : ids) finishFileTask(qs(id), generation, phase, reason, reason, false);
}

void FileTaskList::refreshBatch(const std::string& batchId, std::uint64_t generation, std::int64_t now) {
    if (generation != generation_ || batchId.empty()) return;
    FileTaskRow* batchRow = nullptr;
    bool anyItem = false, anyActive = false, anyFailed = false, anyCancelled = false, anyUnconfirmed = false;
    bool anySuccess = false, allSuccess = true;
    std::int64_t total = 0, processed = 0, lastFinish = 0;
    std::string firstError;
    for (FileTaskRow& row : rows_) {
        if (row.batchId != batchId) continue;
        if (row.kind == "batch") {
            batchRow = &row;
            continue;
        }
        anyItem = true;
        anyActive = anyActive || row.active;
        // Only files add bytes; folder entries still count towards the outcome below.
        if (row.kind == "file") {
            // The comparison is made before adding, so the sum stops at the maximum instead of
            // overflowing.
            total = row.totalBytes > kMaxInt64 - total ? kMaxInt64 : total + row.totalBytes;
            processed = row.processedBytes > kMaxInt64 - processed ? kMaxInt64 : processed + row.processedBytes;
        }
        anyFailed = anyFailed || isFailure(row);
        anyCancelled = anyCancelled || isCancel(row);
        anyUnconfirmed = anyUnconfirmed || isUnconfirmed(row);
        anySuccess = anySuccess || isSuccess(row);
        allSuccess = allSuccess && isSuccess(row);
        if (firstError.empty()) firstError = row.error;
        lastFinish = std::max(lastFinish, row.finishedAt);
    }
    // A batch row without items stays as it is, so an empty batch is not closed here.
    if (!batchRow || !anyItem) return;
    // A larger total stated for the batch itself survives: 500 announced with items adding up to
    // 200 so far stays 500.
    batchRow->totalBytes = std::max(batchRow->totalBytes, total);
    batchRow->processedBytes = std::max(batchRow->processedBytes, processed);
    clamp(*batchRow);
    // A batch that has already ended still takes larger byte counts above, but its outcome is not
    // recalculated.
    if (anyActive || !batchRow->active) return;
    batchRow->active = false;
    batchRow->finishedAt = lastFinish > 0 ? lastFinish : now;
    // The order sets the precedence. One success, one failure and one cancellation give
    // "cancelled"; a success and a failure give "partial"; a success and an unconfirmed item give
    // "unconfirmed". If no branch applies, the row ends with the phase and result it had.
    if (anyCancelled) {
        setPhase(*batchRow, "cancelled");
        batchRow->result = "cancelled";
    } else if (anyFailed) {
        const char* word = anySuccess ? "partial" : "failed";
        setPhase(*batchRow, word);
        batchRow->result = word;
        if (batchRow->error.empty()) batchRow->error = firstError;
    } else if (anyUnconfirmed) {
        setPhase(*batchRow, "unconfirmed");
        batchRow->result = "ackUnconfirmed";
        if (batchRow->error.empty()) batchRow->error = firstError;
    } else if (allSuccess) {
        setPhase(*batchRow, "completed");
        batchRow->result = "success";
    }
    // Closing the batch can make its rows removable and may take the count over the limit.
    // batchRow is invalid afterwards.
    prune();
}

void FileTaskList::prune() {
    for (;;) {
        const auto inactive = static_cast<std::size_t>(
            std::count_if(rows_.begin(), rows_.end(), [](const FileTaskRow& r) { return !r.active; }));
        if (inactive <= kInactiveLimit) return;
        // Rows are in insertion order, so this is the oldest finished one.
        const auto first = std::find_if(rows_.begin(), rows_.end(), [](const FileTaskRow& r) { return !r.active; });
        if (first->batchId.empty()) {
            rows_.erase(first);
            continue;
        }
        const std::string batch = first->batchId;
        const bool batchActive = std::any_of(rows_.begin(), rows_.end(),
                                             [&](const FileTaskRow& r) { return r.batchId == batch && r.active; });
        // Finished items of a running batch are spared on its account, and the oldest finished row
        // outside it goes instead. If there is none, the list stays over the limit: 2100 finished
        // files of one running batch are all kept.
        if (batchActive) {
            const auto other = std::find_if(first + 1, rows_.end(), [&](const FileTaskRow& r) {
                return !r.active && r.batchId != batch;
            });
            if (other == rows_.end()) return;
            rows_.erase(other);
        } else {
            // An ended batch leaves as a whole, so its summary and items do not get separated.
            // With 2049 finished rows and 500 in this batch, 1549 remain.
            rows_.erase(std::remove_if(rows_.begin(), rows_.end(),
                                       [&](const FileTaskRow& r) { return r.batchId == batch && !r.active; }),
                        rows_.end());
        }
    }
}

QVariantList FileTaskList::toVariantList() const {
    std::vector<const FileTaskRow*> order;
    order.reserve(rows_.size());
    for (const FileTaskRow& row : rows_) order.push_back(&row);
    // Active rows come first, then the latest start, then the batch ahead of items started in the
    // same millisecond. Remaining ties keep insertion order because the sort is stable.
    std::stable_sort(order.begin(), order.end(), [](const FileTaskRow* a, const FileTaskRow* b) {
        if (a->active != b->active) return a->active;
        if (a->startedAt != b->startedAt) return a->startedAt > b->startedAt;
        return a->kind == "batch" && b->kind != "batch";
    });
    QVariantList list;
    list.reserve(static_cast<qsizetype>(order.size()));
    for (const FileTaskRow* r : order) {
        double fraction = 0.0;
        // Without a total there is nothing to divide by, so a successfully finished empty file
        // shows as full and other rows as 0.
        if (r->totalBytes >= 1)
            fraction = std::clamp(static_cast<double>(r->processedBytes) / static_cast<double>(r->totalBytes), 0.0, 1.0);
        else if (!r->active && isSuccess(*r))
            fraction = 1.0;
        QVariantMap m;
        m.insert(QStringLiteral("taskId"), qs(r->taskId));
        m.insert(QStringLiteral("batchId"), qs(r->batchId));
        m.insert(QStringLiteral("name"), qs(r->name));
        m.insert(QStringLiteral("fileName"), qs(r->name));
        m.insert(QStringLiteral("direction"), qs(r->direction));
        m.insert(QStringLiteral("kind"), qs(r->kind));
        m.insert(QStringLiteral("sourcePath"), qs(r->sourcePath));
        m.insert(QStringLiteral("targetPath"), qs(r->targetPath));
        m.insert(QStringLiteral("sourcePathKind"), qs(r->sourcePathKind));
        m.insert(QStringLiteral("targetPathKind"), qs(r->targetPathKind));
        m.insert(QStringLiteral("relativePath"), qs(r->relativePath));
        // std::int64_t is `long` on 64-bit Linux, for which QVariant has no constructor, so the
        // cast avoids an ambiguous call.
        m.insert(QStringLiteral("currentBytes"), qlonglong(r->processedBytes));
        m.insert(QStringLiteral("processedBytes"), qlonglong(r->processedBytes));
        m.insert(QStringLiteral("totalBytes"), qlonglong(r->totalBytes));
        // Rounded to the nearest percent, so 999 of 1000 bytes already reads 100; use `active` to
        // tell whether the item has ended.
        m.insert(QStringLiteral("progress"), static_cast<int>(std::lround(fraction * 100.0)));
        m.insert(QStringLiteral("progressFraction"), fraction);
        m.insert(QStringLiteral("phase"), qs(r->phase));
        m.insert(QStringLiteral("status"), qs(r->status));
        m.insert(QStringLiteral("result"), qs(r->result));
        m.insert(QStringLiteral("error"), qs(r->error));
        m.insert(QStringLiteral("startedAt"), qlonglong(r->startedAt));
        m.insert(QStringLiteral("finishedAt"), qlonglong(r->finishedAt));
        m.insert(QStringLiteral("itemCount"), uint(r->itemCount));
        m.insert(QStringLiteral("active"), r->active);
        list.push_back(m);
    }
    return list;
}

}  // namespace koc
