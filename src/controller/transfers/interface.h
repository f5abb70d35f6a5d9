#pragma once
// FileTransfers: what the two file features of the session controller share, the local paste
// to the device and the receive of the device's offers, and nothing else of either: the one
// transfer at a time (its items, its generation, the user's cancel of it), the task list with
// its coalesced change signal, the device's file credentials (FILE_TOKEN), the file connections
// of the transfer and of a receive-target request with their cancel, and every wait of file
// transfer.
//
// The facts are public, like the context's: each feature reads and writes them by the rules
// written beside them, and the operations below keep the rules that both features use.
//
// Ownership and lifetime: the facade owns the one FileTransfers, builds it before either file
// feature and destroys it after both (and so after every file worker has been joined); the
// features keep a reference they are handed at construction.
//
// Thread affinity: GUI thread, except `channelMutex` with the two connections it guards and
// the operations on them (any thread), and `generation` (atomic; any thread may read it). The
// change timer is a child of this object: gone with it, it fires nothing.

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "files/file_task_list.h"
#include "files/file_timeouts.h"

namespace koc {
class FileChannel;
}

namespace koc::controller {

class FileTransfers : public QObject {
    Q_OBJECT

public:
    explicit FileTransfers(QObject* parent = nullptr);
    ~FileTransfers() override;

    // --- the task list and the transfer in progress (GUI thread) ---
    // Every row of both directions; a change schedules fileTransferTasksChanged.
    FileTaskList tasks{[this] { scheduleTasksChanged(); }};
    // The current transfer's items, a paste's or a receive's.
    std::vector<FileTask> items;
    // Advanced by each transfer's start and by the reset; work stamped with an older one is
    // dropped. Written on the GUI thread only.
    std::atomic<std::uint64_t> generation{0};
    // The user cancelled the transfer in progress; cleared when the next one starts.
    bool cancelRequested = false;

    // --- the device's file credentials, of one connection only (GUI thread) ---
    QByteArray token;
    std::uint16_t tokenPort = 0;

    // --- the file connections (any thread, under channelMutex) ---
    std::mutex channelMutex;  // guards activeChannel and targetChannel
    std::shared_ptr<FileChannel> activeChannel;  // the paste's or the receive's
    // A receive-target request's own: a paste may start while the request waits for the
    // device's user, and must not take the request's connection out of reach of the reset.
    std::shared_ptr<FileChannel> targetChannel;

    // Every wait of file transfer; tests shorten them before a transfer starts.
    FileTimeouts timeouts;

    // The rows changed: fileTransferTasksChanged follows once, 80 ms later.
    void scheduleTasksChanged();
    // One item's phase and result (a null result keeps it), or its progress, into its row;
    // nothing when `stamp` is not the current generation or there is no such item.
    void setItemPhase(std::uint64_t stamp, int index, const QString& phase, const QString& result);
    void setItemProgress(std::uint64_t stamp, int index, std::uint64_t processed, std::int64_t total,
                         const QString& phase);
    // The reset: rows still active end as cancelled (after the user's cancel) or interrupted,
    // and the generation moves on, so that nothing of the old transfer lands.
    void endActiveTasks();
    // Drops the items, and says so when there were any.
    void clearItems();

    void onFileToken(std::string_view body);
    void clearToken();

    // A worker is done with `used`: it is dropped unless another took its place. Any thread.
    void releaseActiveChannel(const std::shared_ptr<FileChannel>& used);
    void releaseTargetChannel(const std::shared_ptr<FileChannel>& used);
    // Cancels only the current transfer's connection (the user's cancel of a transfer),
    // outside the lock; bounded, it never waits on the device. Any thread.
    void cancelTransferChannel();
    // Cancels every file connection, the transfer's and a receive-target request's: the reset,
    // the disconnect and the destructor leave none open. Any thread.
    void cancelActiveFileChannel();

signals:
    void fileTransferTasksChanged();

private:
    bool tasksChangePending_ = false;
};

}  // namespace koc::controller
