#pragma once
// PasteFeature: the local paste to the device. It owns what the clipboard last copied (the
// pending files, or the folder tree with its entries), the Control+V decision over it, the one
// paste that sends it (its worker thread, the device's hand-off of a folder batch, its publish
// time-out) and the file notice (phases 1 and 2 while a paste sends, 3 for a result or any
// other file notice, with its own numbered timer).
//
// Thread rule: every member runs on the GUI thread, except the worker's body and its event
// poster, which run on the paste worker. The poster only posts steps through the context,
// stamped with the paste's transfer generation and the connect generation; a step of an older
// paste or connection is dropped on arrival. The poster's last act on the worker is to drop
// the active file connection under its mutex; then the worker sets its done flag.
//
// Shared state: the task list, the current transfer's rows, the transfer generation, the
// cancel request, the file connection (and its mutex), the file token and the time-outs are
// the file transfers' (FileTransfers), shared with the receive; the facade owns them and
// hands them over by reference. The cross-network switch comes through that feature's
// interface; what the paste asks of others (the connection form, the device's version, the
// receive) comes through PasteNeeds.
//
// Start/stop/teardown: the facade builds the feature after the shared state and destroys it
// before (declaration order). A paste starts only from takeCtrlV. The connection's end runs
// reapWorker, resetPending, resetNotice and clearPasteHandOff in the facade's order; the
// disconnect takes the worker with takeWorker and joins it itself; the facade's destructor
// calls joinWorker once the transfers are cancelled. The thread must not be joinable when the
// feature is destroyed.

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "controller/crossnet/interface.h"
#include "controller/paste/interface.h"
#include "files/file_channel.h"

namespace koc {
struct PasteOutcome;
}

namespace koc::controller {

class ControllerContext;
class FileTransfers;
class PasteEventPoster;

// What the paste asks of the facade, and of the receive through the facade: the receive is
// built after the paste (it is handed the paste's interface), so the facade answers for it.
// GUI thread.
struct PasteNeeds {
    struct Endpoint {
        QString host;  // trimmed
        std::uint16_t port = 0;
        QString pairingCode;  // trimmed
    };
    std::function<Endpoint()> endpoint;
    std::function<QString()> serverVersion;
    // A receive is shown running (phase 1) or its worker still runs.
    std::function<bool()> receiveBusy;
    // A receive is shown running (phase 1).
    std::function<bool()> receiving;
    // The user's cancel of that receive: its end notice and its unfinished rows.
    std::function<void()> cancelReceive;
};

class PasteFeature final : public QObject, public PasteInterface {
    Q_OBJECT

public:
    PasteFeature(ControllerContext& ctx, const CrossNetworkInterface& crossnet, FileTransfers& transfers,
                 PasteNeeds needs);
    ~PasteFeature() override;

    // Properties.
    int pendingFileCount() const { return pendingFileCount_; }
    int pendingPasteItemCount() const;
    int filePastePhase() const { return phase_; }
    QString filePasteMessage() const { return message_; }
    QStringList fileHintArgs() const { return hintArgs_; }
    int filePasteProgress() const { return progress_; }

    // The user's actions.
    void cancelPendingFilePaste();
    void cancelFilePaste();
    void dismissManualPasteHint();

    // The device's answers to a paste.
    void onPasteReady();
    void onBatchPublished(std::string_view body);
    void onBatchClipboardReady(std::string_view body, std::uint64_t connectGeneration);

    // The connection's end, in the facade's order. reapWorker joins a worker that has ended
    // and is false while one still runs (it is never waited for on the GUI thread).
    bool reapWorker();
    void resetPending();
    void resetNotice();
    void clearPasteHandOff();
    // The disconnect's hand-over and the destructor's join.
    std::thread takeWorker() { return std::move(worker_); }
    void joinWorker();

    // PasteInterface.
    bool localPastePending() const override { return pendingFileCount_ > 0 || pendingTree_; }
    CtrlV takeCtrlV() override;
    bool takeClipboardFiles() override;
    void clearPendingPaste() override;
    void forgetPendingLocalFiles() override;
    bool runningPasteOwnsPending() const override;
    bool sending() const override { return phase_ == 1 || phase_ == 2; }
    void showFileNotice(const QString& key, const QStringList& hintArguments = {}) override;

signals:
    void pendingFileCountChanged();
    void filePastePhaseChanged();
    void filePasteMessageChanged();
    void fileHintArgsChanged();
    void filePasteProgressChanged();

private:
    friend class PasteEventPoster;
    static constexpr qint64 kMaxPasteBytes = 209'715'200;  // 200 MiB in one paste

    int fileCountLimit() const;
    void startPendingFilePaste();
    void clearPendingTree();
    // Back to phase 0 with no message; the timer of any shown notice no longer applies.
    // clearFileNotice then shows a notice held back during a paste; endNotice keeps it held
    // (for the paste that starts next).
    void clearFileNotice();
    void endNotice();
    // Builds the transfer items and rows of a paste; returns the total bytes.
    std::int64_t registerPasteRows(std::uint64_t generation, bool isTree, const QString& batchId,
                                   std::vector<std::int64_t>& fileSizes, std::vector<std::string>& treeFileTaskIds);
    void raisePasteProgress(int percent);
    // A posted step of the paste worker still belongs to the current paste and connection.
    bool pasteStepCurrent(std::uint64_t generation, std::uint64_t connectGeneration) const;
    void onPasteWorkerFinished(const PasteOutcome& outcome, bool isTree, bool clipboardPaste,
                               bool awaitClipboardReady, std::uint64_t generation, std::uint64_t connectGeneration);
    void onPastePublishTimeout(std::uint64_t generation, std::uint64_t connectGeneration, const QString& batch,
                               bool isTree, bool clipboardPaste, bool awaitClipboardReady);
    void finishFilePaste(bool ok, const QString& message);

    ControllerContext& ctx_;
    const CrossNetworkInterface& crossnet_;
    FileTransfers& transfers_;
    const PasteNeeds needs_;

    // The pending paste: what the clipboard last copied.
    QStringList pendingFiles_;
    std::vector<TreeEntry> pendingTreeEntries_;
    QStringList pendingTreeRoots_;
    QString pendingTreeRootName_;
    QString pendingTreeSingleName_;
    bool pendingTree_ = false;
    bool pendingClipboardItems_ = false;  // set and cleared with pendingTree_
    QStringList pendingPasteItems_;
    int pendingFileCount_ = 0;
    qint64 pendingPasteBytes_ = 0;
    // Numbers each pending paste recorded or forgotten; a paste remembers the one it took, so
    // its end clears only that and never a copy made while it ran.
    std::uint64_t pendingPasteSerial_ = 0;
    std::uint64_t pasteTakenSerial_ = 0;

    // The file notice.
    int phase_ = 0;
    int progress_ = 0;
    QString message_;
    QStringList hintArgs_;
    std::uint64_t noticeSerial_ = 0;  // numbers each phase-3 notice for its own timer
    // The phase-3 notice is the end of a paste that failed or was cancelled: nothing of it
    // waits to be pasted on the device, so it keeps no Ctrl+V from the pending paste.
    bool unsentPasteNotice_ = false;
    // A notice raised while a paste sends (phases 1 and 2) waits here until that paste's own
    // result notice has ended; the latest one wins. Dropped with the connection.
    QString heldNoticeKey_;
    QStringList heldNoticeArgs_;

    // The running paste. Its tree batch, empty for a flat paste, set at its start: what the
    // paste is goes by it, never by the pending paste, which a copy made meanwhile changes.
    QString treeBatchId_;
    std::uint64_t clipboardGeneration_ = 0;
    // What the device confirmed before the paste's worker ended.
    bool readyReceived_ = false;
    bool publishResultReceived_ = false;
    bool publishResultOk_ = false;
    QString publishResultMessage_;
    bool clipboardReadyReceived_ = false;
    bool clipboardReadyOk_ = false;
    QString clipboardReadyMessage_;
    // The paste worker; workerDone_ is set by it as its last act, so the GUI thread joins only
    // a worker that has ended.
    std::thread worker_;
    std::shared_ptr<std::atomic<bool>> workerDone_;
};

}  // namespace koc::controller
