/*
 * Exercises the list of file-transfer rows with a clock and a change counter that the fixture
 * owns. Tests register rows, report progress, finish or interrupt them, and then mostly read the
 * result back through toVariantList(). A batch id ties file and folder rows to a row of kind
 * "batch", whose phase, result and total are worked out from them. Calls that write rows carry a
 * generation, and registering with a stale one stores nothing.
 */
#include "files/file_task_list.h"

#include <gtest/gtest.h>

#include <QVariantMap>

namespace koc {
namespace {

class TaskListTest : public ::testing::Test {
protected:
    // The callbacks use changes_ and now_, which are declared before list_ and so are initialised
    // first. The tests pass generation 1 when a call is meant to take effect.
    TaskListTest() : list_([this] { ++changes_; }, [this] { return now_; }) { list_.setGeneration(1); }

    FileTask item(const QString& batch, const QString& kind = QStringLiteral("file"), std::int64_t total = 100) {
        FileTask t;
        t.batchId = batch;
        t.direction = QStringLiteral("upload");
        t.kind = kind;
        t.totalBytes = total;
        t.phase = QStringLiteral("queued");
        t.result = QStringLiteral("pending");
        return t;
    }
    // Returns an empty map when no row has this id, so isEmpty() tells a pruned row from a kept
    // one.
    QVariantMap row(const QString& taskId) const {
        for (const QVariant& v : list_.toVariantList())
            if (v.toMap().value("taskId") == taskId) return v.toMap();
        return {};
    }

    std::int64_t now_ = 1000;
    int changes_ = 0;
    FileTaskList list_;
};

TEST_F(TaskListTest, IdsDrawFromOneCounter) {
    // The three calls share one counter, so a number used for a task is not used again for a
    // batch: 1, 2, then 3.
    EXPECT_EQ(list_.nextTaskId(), "task-1");
    EXPECT_EQ(list_.nextBatchId("upload"), "upload-batch-2");
    EXPECT_EQ(list_.nextCounterValue(), 3);
}

TEST_F(TaskListTest, StaleGenerationFillsTheRecordButStoresNothing) {
    FileTask t = item({});
    // The list is at generation 1, so 7 is stale. The caller still gets ids and a start time in
    // its record, but no row is added and no change is signalled.
    list_.registerFileTask(t, 7);
    EXPECT_FALSE(t.taskId.isEmpty());
    EXPECT_FALSE(t.batchId.isEmpty());
    EXPECT_EQ(t.startedAt, 1000);
    EXPECT_TRUE(list_.rows().empty());
    EXPECT_EQ(changes_, 0);
}

TEST_F(TaskListTest, MergeKeepsProgressGrowingAndFinishedRowsFinished) {
    FileTask t = item("b");
    t.name = "a.txt";
    list_.registerFileTask(t, 1);
    list_.updateFileTaskProgress(t.taskId, 1, 60, 100, "transferring");
    // t still has the values from registration, because progress is reported by id and changes
    // only the stored row. The merge must keep 60 over the lower 10, and the old name over the
    // empty one.
    FileTask lower = t;
    lower.processedBytes = 10;
    lower.name.clear();
    list_.upsertFileTask(lower, 1);
    EXPECT_EQ(row(t.taskId).value("processedBytes").toLongLong(), 60);
    EXPECT_EQ(row(t.taskId).value("name").toString(), "a.txt");
    now_ = 2000;
    list_.finishFileTask(t.taskId, 1, "failed", "failed", "x", false);
    list_.upsertFileTask(t, 1);  // active again: dropped
    list_.updateFileTaskProgress(t.taskId, 1, 100, 100, "transferring");
    EXPECT_EQ(row(t.taskId).value("phase").toString(), "failed");
    EXPECT_FALSE(row(t.taskId).value("active").toBool());
    EXPECT_EQ(row(t.taskId).value("finishedAt").toLongLong(), 2000);
    EXPECT_EQ(row(t.taskId).value("processedBytes").toLongLong(), 60);
}

TEST_F(TaskListTest, ClampAndProgressOfEmptyRows) {
    FileTask over = item("b1", "file", 100);
    over.processedBytes = 150;
    list_.registerFileTask(over, 1);
    EXPECT_EQ(row(over.taskId).value("processedBytes").toLongLong(), 100);
    // A negative total becomes 0, and a total of 0 sets no upper bound, so the 7 processed bytes
    // stay, whereas 150 of 100 were cut to 100.
    FileTask negative = item("b2", "file", -5);
    negative.processedBytes = 7;
    list_.registerFileTask(negative, 1);
    EXPECT_EQ(row(negative.taskId).value("totalBytes").toLongLong(), 0);
    EXPECT_EQ(row(negative.taskId).value("processedBytes").toLongLong(), 7);

    // With no bytes to divide by, the outcome decides the progress: a completed empty file shows
    // 100, a failed one 0.
    FileTask published = item("b3", "file", 0);
    list_.registerFileTask(published, 1);
    list_.finishFileTask(published.taskId, 1, "completed", "published", {}, false);
    EXPECT_EQ(row(published.taskId).value("progress").toInt(), 100);
    EXPECT_DOUBLE_EQ(row(published.taskId).value("progressFraction").toDouble(), 1.0);
    FileTask failed = item("b4", "file", 0);
    list_.registerFileTask(failed, 1);
    list_.finishFileTask(failed.taskId, 1, "failed", "failed", {}, false);
    EXPECT_EQ(row(failed.taskId).value("progress").toInt(), 0);
}

TEST_F(TaskListTest, BatchOutcomeTable) {
    struct Row {
        const char* name;
        std::vector<const char*> results;  // per file row
        const char* phase;
        const char* result;
    };
    // One cancelled row outweighs a failure, and one unconfirmed row outweighs a success. Success
    // and failure together make partial.
    const Row rows[] = {
        {"mixed", {"success", "failed", "success"}, "partial", "partial"},
        {"all success", {"success", "success"}, "completed", "success"},
        {"cancel among failures", {"failed", "cancelled"}, "cancelled", "cancelled"},
        {"all failed", {"failed", "failed"}, "failed", "failed"},
        {"unconfirmed", {"success", "ackUnconfirmed"}, "unconfirmed", "ackUnconfirmed"},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const QString batch = QStringLiteral("batch-%1").arg(++n);
        // The summary is registered with a total of 0. The total checked at the end is the sum
        // over its file rows, 300 for the three rows of the first case.
        FileTask summary = item(batch, "batch", 0);
        list_.registerFileTask(summary, 1);
        std::vector<FileTask> items;
        // All items are registered before the first one finishes, so the summary has a running
        // item until the last pass of the loop below.
        for (std::size_t i = 0; i < r.results.size(); ++i) {
            items.push_back(item(batch));
            list_.registerFileTask(items.back(), 1);
        }
        for (std::size_t i = 0; i < items.size(); ++i) {
            EXPECT_TRUE(row(summary.taskId).value("active").toBool());  // stays while any item runs
            const QString result = QString::fromLatin1(r.results[i]);
            const QString phase = result == "success"          ? "completed"
                                  : result == "cancelled"      ? "cancelled"
                                  : result == "ackUnconfirmed" ? "unconfirmed"
                                                               : "failed";
            list_.finishFileTask(items[i].taskId, 1, phase, result, i == 1 ? "first-error" : "", false);
        }
        const QVariantMap s = row(summary.taskId);
        EXPECT_FALSE(s.value("active").toBool());
        EXPECT_EQ(s.value("phase").toString().toStdString(), r.phase);
        EXPECT_EQ(s.value("status").toString().toStdString(), r.phase);
        EXPECT_EQ(s.value("result").toString().toStdString(), r.result);
        EXPECT_EQ(s.value("totalBytes").toLongLong(), 100 * static_cast<qlonglong>(r.results.size()));
    }
}

TEST_F(TaskListTest, DirRowsCountForOutcomeNotBytesAndOrderPutsActiveAndBatchFirst) {
    FileTask summary = item("t", "batch", 0);
    list_.registerFileTask(summary, 1);
    // The folder's 50 bytes stay out of the summary's total, which is the file's 30 alone.
    FileTask d = item("t", "dir", 50);
    list_.registerFileTask(d, 1);
    FileTask f = item("t", "file", 30);
    list_.registerFileTask(f, 1);
    EXPECT_EQ(row(summary.taskId).value("totalBytes").toLongLong(), 30);
    const QVariantList ordered = list_.toVariantList();
    EXPECT_EQ(ordered.first().toMap().value("kind").toString(), "batch");  // equal start: batch first

    now_ = 5000;
    FileTask later = item("other");
    list_.registerFileTask(later, 1);
    list_.finishFileTask(later.taskId, 1, "completed", "success", {}, false);
    EXPECT_EQ(list_.toVariantList().last().toMap().value("taskId").toString(), later.taskId);  // ended goes last
}

TEST_F(TaskListTest, PruningKeeps2048FinishedRowsAndSparesBatchesStillRunning) {
    FileTask runningBatch = item("live", "batch", 0);
    list_.registerFileTask(runningBatch, 1);
    FileTask oldest = item("live");
    list_.registerFileTask(oldest, 1);
    list_.finishFileTask(oldest.taskId, 1, "completed", "success", {}, false);
    // This row does not finish in the test, which keeps the batch "live" running.
    FileTask stillRunning = item("live");
    list_.registerFileTask(stillRunning, 1);
    std::vector<QString> others;
    for (std::size_t i = 0; i < FileTaskList::kInactiveLimit; ++i) {
        // Each row gets a batch of its own with nothing left running in it, so none is spared as
        // the finished row in "live" is.
        FileTask t = item(QStringLiteral("b%1").arg(i));
        list_.registerFileTask(t, 1);
        list_.finishFileTask(t.taskId, 1, "completed", "success", {}, false);
        others.push_back(t.taskId);
    }
    // One finished row too many: the oldest belongs to a batch still running, so the next
    // finished row of another batch goes instead.
    EXPECT_FALSE(row(oldest.taskId).isEmpty());
    EXPECT_TRUE(row(others.front()).isEmpty());
    EXPECT_FALSE(row(others[1]).isEmpty());
}

TEST_F(TaskListTest, InterruptEndsEveryActiveRowWithTheReason) {
    FileTask a = item({});
    list_.registerFileTask(a, 1);
    // The reason picks the phase: "cancelled" gives cancelled, while "superseded" gives
    // interrupted and is kept as the error text.
    list_.interruptActiveFileTasks(1, "superseded");
    EXPECT_EQ(row(a.taskId).value("phase").toString(), "interrupted");
    EXPECT_EQ(row(a.taskId).value("error").toString(), "superseded");
    FileTask b = item({});
    list_.registerFileTask(b, 1);
    list_.interruptActiveFileTasks(1, "cancelled");
    EXPECT_EQ(row(b.taskId).value("phase").toString(), "cancelled");
}

}  // namespace
}  // namespace koc
