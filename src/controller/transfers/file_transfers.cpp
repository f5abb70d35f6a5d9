// FileTransfers: the task list's coalesced change signal, the items' rules, the device's file
// credentials and the file connections' cancel. GUI thread only, except the file connections'
// operations, which run under their mutex on any thread.
#include "controller/transfers/interface.h"

#include "base/json.h"
#include "files/file_channel.h"

#include <QDateTime>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace koc::controller {

// Keeps the task rows in step with the current transfer and holds the credentials and connections
// that transfer workers use. Item updates carry the generation they were started under; one that
// still matches changes the item, is copied into its row in tasks and leads to one delayed signal.
// endActiveTasks closes the rows under the old generation before advancing it, so late updates
// fall away. Connections are swapped and read under channelMutex, but cancelled outside it.
FileTransfers::FileTransfers(QObject* parent) : QObject(parent) {}

FileTransfers::~FileTransfers() = default;

void FileTransfers::scheduleTasksChanged() {
    if (tasksChangePending_) return;
    tasksChangePending_ = true;
    QTimer::singleShot(80, this, [this] {
        // Cleared before the emit, so a slot that changes a row again can schedule another signal.
        tasksChangePending_ = false;
        emit fileTransferTasksChanged();
    });
}

void FileTransfers::setItemPhase(std::uint64_t stamp, int index, const QString& phase, const QString& result) {
    if (stamp != generation.load() || index < 0 || index >= static_cast<int>(items.size())) return;
    FileTask& item = items[static_cast<std::size_t>(index)];
    item.phase = phase;
    if (!result.isNull()) item.result = result;
    item.active = !isTerminalFilePhase(phase);
    // Stamped once: a second terminal phase keeps the first finish time.
    if (!item.active && item.finishedAt < 1) item.finishedAt = QDateTime::currentMSecsSinceEpoch();
    // Runs after the result is stored, so a null result makes the error repeat the item's earlier
    // one.
    if (phase == QLatin1String("failed")) item.error = item.result;
    if (phase == QLatin1String("cancelled")) item.error.clear();
    tasks.upsertFileTask(item, stamp);
    scheduleTasksChanged();
}

void FileTransfers::setItemProgress(std::uint64_t stamp, int index, std::uint64_t processed, std::int64_t total,
                                    const QString& phase) {
    if (stamp != generation.load() || index < 0 || index >= static_cast<int>(items.size())) return;
    FileTask& item = items[static_cast<std::size_t>(index)];
    item.totalBytes = std::max(item.totalBytes, total);
    // Capped before the cast, since a larger unsigned count would turn negative.
    const auto p = static_cast<std::int64_t>(std::min<std::uint64_t>(processed, std::numeric_limits<std::int64_t>::max()));
    item.processedBytes = std::max(item.processedBytes, p);
    // Progress never runs backwards or past a known total: with total 100, a report of 120 stores
    // 100, and a later 40 leaves it there. A total of 0 means no cap.
    if (item.totalBytes > 0) item.processedBytes = std::min(item.processedBytes, item.totalBytes);
    item.phase = phase;
    tasks.upsertFileTask(item, stamp);
    scheduleTasksChanged();
}

void FileTransfers::endActiveTasks() {
    const std::uint64_t old = generation.load();
    const QString reason = cancelRequested ? QStringLiteral("cancelled") : QStringLiteral("sessionEnded");
    const QString phase = cancelRequested ? QStringLiteral("cancelled") : QStringLiteral("interrupted");
    QStringList active;
    for (const FileTaskRow& row : tasks.rows())
        if (row.active) active << QString::fromStdString(row.taskId);
    // Works from the collected ids, so the walk over rows() has ended before rows are finished.
    for (const QString& taskId : active) tasks.finishFileTask(taskId, old, phase, reason, reason, false);
    // fetch_add returns the old value: from 7, the rows finish under 7 and the list moves to 8.
    tasks.setGeneration(generation.fetch_add(1) + 1);
}

void FileTransfers::clearItems() {
    if (items.empty()) return;
    items.clear();
    scheduleTasksChanged();
}

void FileTransfers::onFileToken(std::string_view body) {
    if (const auto value = jsonString(body, "token")) token = QByteArray::fromStdString(*value);
    // A port the device cannot mean is refused rather than truncated to another port.
    const auto port = jsonInt64(body, "port");
    // 70000 would wrap to 4464; it gives 0 instead, as a missing port does.
    tokenPort = port && *port >= 1 && *port <= 65535 ? static_cast<std::uint16_t>(*port) : 0;
}

void FileTransfers::clearToken() {
    token.clear();
    tokenPort = 0;
}

void FileTransfers::releaseActiveChannel(const std::shared_ptr<FileChannel>& used) {
    std::lock_guard lock(channelMutex);
    if (activeChannel == used) activeChannel.reset();
}

void FileTransfers::releaseTargetChannel(const std::shared_ptr<FileChannel>& used) {
    std::lock_guard lock(channelMutex);
    if (targetChannel == used) targetChannel.reset();
}

void FileTransfers::cancelTransferChannel() {
    std::shared_ptr<FileChannel> channel;
    {
        std::lock_guard lock(channelMutex);
        // The copy keeps the channel alive for the cancel even if its worker releases it
        // meanwhile.
        channel = activeChannel;
    }
    if (channel) channel->cancel();  // bounded: never waits on the device
}

void FileTransfers::cancelActiveFileChannel() {
    // Called before the lock below is taken: it locks channelMutex itself, and that mutex is not
    // recursive.
    cancelTransferChannel();
    std::shared_ptr<FileChannel> channel;
    {
        std::lock_guard lock(channelMutex);
        channel = targetChannel;
    }
    if (channel) channel->cancel();
}

}  // namespace koc::controller
