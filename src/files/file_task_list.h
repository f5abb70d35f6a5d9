#pragma once
// The history of file transfers in both directions: one row per file or folder entry sent or
// received and one summary row per batch, with the merge rules that keep progress growing and
// finished rows finished, the batch outcome, and the retention of at most 2048 finished rows.
//
// Owners describe their items as FileTask records and report through the operations below
// with the file-transfer generation their transfer started under; an operation with another
// generation than the list's changes nothing. GUI thread only; the clock is injected so that
// tests control start and finish times.

#include <QString>
#include <QVariantList>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace koc {

// One transfer item as its owner describes it. `itemId` and `treeBatchId` stay with the
// owner; the list stores the rest.
struct FileTask {
    QString itemId;
    QString taskId;
    QString batchId;
    QString treeBatchId;
    QString name;
    QString direction;  // "upload" or "download"
    QString kind = QStringLiteral("file");  // "file", "dir" or "batch"
    QString sourcePath;
    QString targetPath;
    QString sourcePathKind;
    QString targetPathKind;
    QString relativePath;
    std::int64_t processedBytes = 0;
    std::int64_t totalBytes = 0;
    std::int64_t startedAt = 0;   // ms since 1970; 0: not set
    std::int64_t finishedAt = 0;  // ms since 1970; 0: not finished
    std::uint32_t itemCount = 0;
    QString phase;
    QString result;
    QString error;
    bool active = true;
};

// What the list stores: the item's texts as UTF-8, and `status`, always equal to `phase`.
struct FileTaskRow {
    std::string taskId, batchId, name, direction, kind, sourcePath, targetPath, sourcePathKind, targetPathKind,
        relativePath, phase, status, result, error;
    std::int64_t totalBytes = 0;
    std::int64_t processedBytes = 0;
    std::int64_t startedAt = 0;
    std::int64_t finishedAt = 0;
    std::uint32_t itemCount = 0;
    bool active = true;
};

// Terminal phases: an item with one of them is no longer active.
bool isTerminalFilePhase(const QString& phase);

class FileTaskList {
public:
    using Clock = std::function<std::int64_t()>;  // wall-clock ms since 1970

    static constexpr std::size_t kInactiveLimit = 2048;

    // `changed` is called for every change the user interface should see (the owner
    // coalesces); `clock` defaults to the system clock.
    explicit FileTaskList(std::function<void()> changed, Clock clock = {});

    std::uint64_t generation() const { return generation_; }
    void setGeneration(std::uint64_t generation) { generation_ = generation; }

    QString nextTaskId();
    QString nextBatchId(const QString& prefix);
    // The counter also names pasted trees ("tree-%1").
    std::int64_t nextCounterValue() { return ++counter_; }

    void registerFileTask(FileTask& task, std::uint64_t generation);
    void upsertFileTask(const FileTask& task, std::uint64_t generation);
    void updateFileTaskProgress(const QString& taskId, std::uint64_t generation, std::uint64_t processed,
                                std::uint64_t total, const QString& phase);
    void finishFileTask(const QString& taskId, std::uint64_t generation, const QString& phase,
                        const QString& result, const QString& error, bool keepActive);
    void updateFileTaskPaths(const QString& taskId, std::uint64_t generation, const QString& sourcePath,
                             const QString& targetPath, const QString& sourcePathKind,
                             const QString& targetPathKind);
    void finishBatchFileTasks(const QString& batchId, std::uint64_t generation, const QString& phase,
                              const QString& result, const QString& error, bool keepActive);
    void updateBatchTask(const QString& batchId, std::uint64_t generation, const QString& phase,
                         const QString& result, const QString& error);
    void interruptActiveFileTasks(std::uint64_t generation, const QString& reason);

    // The rows in display order, one map per row (the `fileTransferTasks` property).
    QVariantList toVariantList() const;
    const std::vector<FileTaskRow>& rows() const { return rows_; }

private:
    FileTaskRow* find(const std::string& taskId);
    void refreshBatch(const std::string& batchId, std::uint64_t generation, std::int64_t now);
    void prune();

    std::function<void()> changed_;
    Clock clock_;
    std::uint64_t generation_ = 0;
    std::int64_t counter_ = 0;
    std::vector<FileTaskRow> rows_;  // insertion order; pruning relies on it
};

}  // namespace koc
