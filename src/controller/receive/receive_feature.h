#pragma once
// ReceiveFeature: the device's offers and their receive. It owns the pending offer (what the
// device last copied, judged and put on the system clipboard as a virtual clipboard), the
// hand-over from a paste target's first read to the receive, the one receive that pulls the
// files (its worker thread and receive-cache folder) and publishes them, the receive cache's
// folders and the start-up sweep of those earlier runs left, the request for a new receive
// folder on the device (its own worker and file connection), and the progress window.
//
// Thread rule: every member runs on the GUI thread, except the bodies of the three threads it
// starts. The receive worker reaches the feature only by posting through the context (its
// progress and result, stamped with the transfer and connect generations; stale ones are
// dropped on arrival) and by clearing receiveWorkerActive_ as its last act. The target
// worker touches only the target connection (under its mutex) and posts its result. The
// sweep touches no member. A virtual clipboard's callbacks may run on any thread, perhaps
// after the feature: they only post through the context's gate.
//
// File mount: where it can be used, an offer also gets a folder in the process's file mount;
// the clipboard answers with paths there at once, the mount's first read of a file's bytes
// makes the content request, and the receive fills the folder as it goes (its tap). The
// folder goes with the offer when no receive filled it, else with the receive's cache folder.
// Where the mount cannot be used, offers keep the pull-first path; a mount that somebody else
// unmounted is mounted again for the next offer (OfferMount::serving).
//
// Shared state: the task list, the current transfer's rows, the transfer generation, the
// cancel request, the file credentials, the file connections and the waits are the file
// transfers' (FileTransfers), lent by the facade. The file notice is the paste's; the
// cross-network switch that feature's; what the receive asks of the facade comes as Needs.
//
// Start/stop/teardown: the facade builds the feature after the transfers and the paste and
// destroys it before them; start() runs once the application's clipboard is known. The
// connection's end runs the reset steps in the facade's order (dropClipboards, reapWorkers,
// clearPendingOffer, resetDisplay, endTargetRequest); the disconnect takes the receive and
// target workers with takeWorker and takeTargetWorker and joins them itself. The facade's destructor closes the post gate and sets
// ctx.destroying first, then calls stopProgressWindow, shutDownClipboards, joinSweep,
// joinTargetWorker (after cancelling the file connections) and, after the reset,
// joinWorker. No thread of the feature may be joinable when it is destroyed.

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "controller/receive/interface.h"
#include "files/file_task_list.h"
#include "files/offer_readers.h"
#include "files/receive_cache.h"
#include "platform/file_mount.h"

class QMimeData;

namespace koc {
struct ReceiveFacts;
struct ReceiveOutcome;
struct ReceiveProgressEvent;
struct ReceiveWorkerResult;
namespace ui {
class OfferMount;
class ShellProgress;
class VirtualFileClipboard;
}  // namespace ui
}  // namespace koc

namespace koc::controller {

class ControllerContext;
class CrossNetworkInterface;
class FileTransfers;
class PasteInterface;

class ReceiveFeature final : public QObject, public ReceiveInterface {
    Q_OBJECT

public:
    // What the receive asks of the facade. GUI thread.
    struct Needs {
        struct Endpoint {
            QString host;         // trimmed
            QString port;         // trimmed, as typed
            QString pairingCode;  // trimmed
        };
        // The connection form: a file connection goes where it says when the transfer starts.
        std::function<Endpoint()> endpoint;
        // Puts `data` (owned by the clipboard from then on) on the system clipboard as the
        // controller's own change, which the clipboard text sync does not post back.
        std::function<void(QMimeData* data)> setClipboardData;
        // The user's cancel of the transfer in progress (the progress window's button).
        std::function<void()> cancelTransfer;
    };

    ReceiveFeature(ControllerContext& ctx, FileTransfers& transfers, const CrossNetworkInterface& crossnet,
                   PasteInterface& paste, Needs needs);
    ~ReceiveFeature() override;

    // Properties.
    bool receiveTargetBusy() const { return targetBusy_; }
    int receivePhase() const { return phase_; }
    int receiveCount() const { return count_; }
    int receiveProgress() const { return progress_; }
    QString receiveMessage() const { return message_; }
    int pendingOfferCount() const { return offerCount_; }
    qlonglong pendingOfferBytes() const { return offerBytes_; }
    QString pendingOfferHint() const { return offerHint_; }

    // Where offers are served from the file mount (the mount's folder and device); a device
    // that does not exist keeps every offer on the pull-first path. Before the first offer.
    void setFileMountOptions(const platform::FileMount::Options& options);

    // The user's actions.
    void changeReceiveTarget();
    void ignorePendingOffer();

    // CLIPFILE_OFFER.
    void onFileOffer(std::string_view body);
    // The system clipboard changed; runs before anyone reads it. Drops an offer of ours that
    // lost the clipboard and prunes the cache's folders. True when the change is the
    // receive's own (an offer of ours holds the clipboard, or received files came back), so
    // that nobody else takes it.
    bool absorbClipboardChange();

    // Makes the progress window and, with the application's clipboard, sweeps the receive
    // cache of earlier runs on a thread of its own.
    void start();

    // The connection's end, in the facade's order.
    void dropClipboards();
    // Joins the receive and target workers that have ended (never waits on the GUI thread)
    // and removes the folder of a receive in progress.
    void reapWorkers();
    void clearPendingOffer();
    // Ends a receive's display and progress window, and lets go of cache folders no longer held.
    void resetDisplay();
    void endTargetRequest();
    // The disconnect's hand-over.
    std::thread takeWorker() { return std::move(worker_); }
    std::thread takeTargetWorker() { return std::move(targetThread_); }

    // The facade's destructor, in its order.
    void stopProgressWindow();
    void shutDownClipboards();
    void joinSweep();
    void joinTargetWorker();
    void joinWorker();

    // ReceiveInterface.
    bool receiving() const override { return phase_ == 1; }
    bool receiveBusy() const override { return phase_ == 1 || workerActive_.load(); }
    void cancelReceive() override;

signals:
    void receiveTargetBusyChanged();
    void receivePhaseChanged();
    void receiveCountChanged();
    void receiveProgressChanged();
    void pendingOfferChanged();

private:
    enum class StartResult { NotStarted = 0, Started = 1, Failed = 2 };

    // Offers (receive_offer.cpp).
    void acceptOffer(const std::vector<OfferedFile>& files, const TreeManifest& tree, std::string_view body);
    void refuseOffer(const QString& key);
    QString pendingOfferHintText() const;
    void installVirtualOfferClipboard(const std::vector<OfferedFile>& files, const QString& treeJson);
    void onVirtualContentRequested(std::uint64_t generation, const std::shared_ptr<ui::VirtualFileClipboard>& clipboard,
                                   quint64 window);
    // Cancels the offer's clipboard object and drops it, giving the clipboard up while it is
    // still ours.
    void dropOfferClipboard();
    // The process's file mount, opened with the first offer and mounted again when it was
    // lost; null where it cannot be used.
    std::shared_ptr<ui::OfferMount> offerMount();
    // The offer of `clipboard` is dropped: its folder in the mount goes unless a receive fills it.
    void releaseMountFolder(const std::shared_ptr<ui::VirtualFileClipboard>& clipboard);

    // The receive (receive_run.cpp).
    StartResult startFileReceive(const QStringList& ids, qint64 offerBytes, const QString& treeJson,
                                 const std::vector<FileTask>* tasks, QString* error, quint64 ownerWindow);
    void failReceiveStart(const char* logLine, const QString& batchId, std::uint64_t generation, bool tree);
    void onReceiveEvent(const ReceiveProgressEvent& event);
    void finishFileReceive(const ReceiveWorkerResult& result, std::shared_ptr<ui::VirtualFileClipboard> clipboard);
    bool publishReceivedFiles(const ReceiveWorkerResult& result, const ReceiveFacts& facts, const ReceiveOutcome& outcome,
                              const std::shared_ptr<ui::VirtualFileClipboard>& clipboard);
    void finishReceiveRows(const ReceiveWorkerResult& result, const ReceiveFacts& facts, const ReceiveOutcome& outcome,
                           bool published, const QString& batch, const QStringList& usedTaskIds);
    // Shows receive phase 3 or 4 and clears it 3500 ms later unless the display changed since.
    void showReceiveEnd(int phase, const QString& message);
    // Back to receive phase 0; the timer of any shown end no longer applies.
    void resetReceiveProgress();
    // Joins a receive worker that has ended; false while one still runs.
    bool reapReceiveThread();

    // The receive cache (receive_cache.cpp).
    bool cleanupReceiveStaging(const QString& folder);
    void pruneReceiveCacheLeases();
    void startReceiveCacheSweep();
    // The local files the system clipboard names; none while an offer of ours owns it, since
    // reading it then would start that offer's receive.
    QStringList clipboardLocalFiles() const;

    // The receive target (receive_target.cpp).
    void onReceiveTargetResult(std::uint64_t request, std::uint64_t connectGeneration, int result,
                               const std::string& target);
    bool reapTargetThread();

    ControllerContext& ctx_;
    FileTransfers& transfers_;
    const CrossNetworkInterface& crossnet_;
    PasteInterface& paste_;
    const Needs needs_;

    // Shown to the user.
    bool targetBusy_ = false;
    int phase_ = 0;
    int count_ = 0;
    int progress_ = 0;
    QString message_;
    int offerCount_ = 0;
    qint64 offerBytes_ = 0;
    QString offerHint_;

    // The pending offer and its clipboard object; offerGeneration_ numbers each offer, so a
    // late read of an older one is dropped.
    std::uint64_t offerGeneration_ = 0;
    QStringList offerIds_;
    QString offerTreeJson_;
    std::vector<FileTask> offerTasks_;
    std::shared_ptr<ui::VirtualFileClipboard> offerClipboard_;
    // Offers are served from the file mount while it can be used: it is opened with the
    // first offer and, when somebody else unmounted it, mounted again for the next.
    platform::FileMount::Options mountOptions_;
    std::shared_ptr<ui::OfferMount> offerMount_;
    bool offerMountTried_ = false;

    // The receive: its clipboard object, worker, folder and the cache leases.
    std::shared_ptr<ui::VirtualFileClipboard> receivingClipboard_;
    std::thread worker_;
    std::atomic<bool> workerActive_{false};  // set before the worker starts, cleared as its last act
    QString stagingFolder_;
    QString clipboardStagingFolder_;
    QStringList retainedStagingFolders_;
    ReceiveCacheLeaseSet cacheLeases_;
    std::thread sweepThread_;
    std::uint64_t displaySerial_ = 0;  // numbers each receive phase for its own timer
    std::unique_ptr<ui::ShellProgress> progressWindow_;

    // The receive-target change; targetDone_ is set by its worker as its last act.
    std::thread targetThread_;
    std::shared_ptr<std::atomic<bool>> targetDone_;
    std::uint64_t targetRequest_ = 0;  // numbers each request; only its own result ends it
};

}  // namespace koc::controller
