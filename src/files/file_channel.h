#pragma once
// One file connection to the device: a TLS connection of its own beside the control session,
// carrying one file-transfer operation (a paste, a pull of offered files, a receive-target
// change). The owner makes it shared, keeps one reference to cancel it and hands another to
// the worker that opens it, runs the exchange and closes it.
//
// Threads:
//   - the worker: open, the send operations, the waits, close;
//   - the transport's receive thread: onData and everything it dispatches, and the state
//     callback at the end of the connection;
//   - the GUI thread: cancel (never blocks on the device: its abort lines go out within
//     FileTimeouts::cancelSendMs or the connection is shut down), close on a reset.
//
// Locks: queueMutex guards the reply queue and is the mutex of every wait; currentMutex
// guards the id of the transfer in progress; batchMutex the active batch. queueMutex is never
// held with another of them. The transport's own locks are innermost.
//
// Cancel is sticky: a cancel that comes before open makes open return -5 at once, so a reset
// never waits for a whole transfer it meant to stop.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "files/chunk_writer.h"
#include "files/clft_frame.h"
#include "files/file_timeouts.h"
#include "files/path_rules.h"
#include "files/receive_tap.h"
#include "files/send_source.h"
#include "session/tcp_transport.h"

namespace koc {

// One item a receive staged or published.
struct ReceivedFile {
    std::string id;            // the file id; the batch for a tree's directory and root records
    std::string name;          // the sanitised name (not the numbered final one)
    std::string path;          // where the item is now
    std::string relativePath;  // inside its tree; empty for a flat file and a root record
    std::uint64_t size = 0;
    bool isDirectory = false;
};

enum class ReceiveUpdateKind { Progress = 0, Verifying = 1, Staged = 2, Failed = 3, Cancelled = 4 };

// One progress report of an incoming file.
struct ReceiveUpdate {
    std::string id, name, batch, relativePath;
    std::uint64_t receivedBytes = 0;
    std::uint64_t totalBytes = 0;
    ReceiveUpdateKind kind = ReceiveUpdateKind::Progress;
    int code = 0;
    bool overLimits = false;  // a failure of code -10 because the receive limits turned the file away
};

class FileChannel {
public:
    using TreeEntry = koc::TreeEntry;
    enum class TreePublishMode { Directory = 0, Items = 1 };
    // Bytes sent and file size; called on the worker thread.
    using ProgressFn = std::function<void(std::uint64_t sent, std::uint64_t size)>;
    // File index (directories not counted), bytes sent, file size; worker thread.
    using TreeProgressFn = std::function<void(std::uint64_t index, std::uint64_t sent, std::uint64_t size)>;

    // What a CLIPFILE_TREE_PREPARED body says; -1 for absent flags.
    struct TreePrepareReply {
        std::string batch;
        std::string target;
        std::int64_t code = -1;
        bool hasCode = false;
        int pending = -1;
        int publishItems = -1;
        int clipboardItems = -1;
    };

    // Most replies kept waiting for a waiter; the oldest goes first past it.
    static constexpr std::size_t kMaxQueuedReplies = 256;
    // Most bytes of an unfinished line.
    static constexpr std::size_t kMaxLineBytes = 0x10000;
    // Most incoming files open at once; an ADD past it is refused without an entry.
    static constexpr std::size_t kMaxOpenReceives = 20;
    // Most flat files (and their announced bytes) one receive takes.
    static constexpr std::size_t kMaxFlatFiles = 20;

    // Called under the receive lock on the receive thread (or the thread that closes): must
    // only hand the update on, never call back into the channel.
    using ReceiveUpdateFn = std::function<void(const ReceiveUpdate&)>;

    explicit FileChannel(FileTimeouts timeouts = {});
    ~FileChannel();  // close()
    FileChannel(const FileChannel&) = delete;
    FileChannel& operator=(const FileChannel&) = delete;

    // Connects and authenticates with the FILETOKEN token: 0, -1 (empty host or token), -2
    // (no connection), -3 (no FILEAUTH_OK in time, an error reply or a drop), -5 (cancelled,
    // also before the call). Once per object; the channel is closed after -3 and -5.
    int open(const std::string& host, std::uint16_t port, const std::string& secret, const std::string& token);
    // Ends the connection and releases every waiter. Any thread; idempotent.
    void close();
    // Marks the channel cancelled, aborts the transfer and batch in progress towards the
    // device and wakes every waiter. Any thread; bounded.
    void cancel();

    // "type|payload\n" in one send; 0 when the transport took it all, -1 otherwise.
    int sendLine(const std::string& type, const std::string& payload);
    // Waits for a reply of `type`; a CLIPFILE_ERROR or ERROR ends the wait with false and its
    // payload. False also on cancel, on a lost connection and at the time-out.
    bool waitForMessage(const std::string& type, std::string* payload, int timeoutMs);
    void enqueueMessage(std::string type, std::string payload);

    void setCurrentTransfer(const std::string& id);
    void clearCurrentTransfer(const std::string& id);
    // CLIPFILE_ABORT for the transfer in progress, at most once per transfer.
    void abortCurrentTransfer(int code);

    // Sends one local regular file; 0 on CLIPFILE_ACK, else a sender code. The first form
    // opens and hashes it here; the second sends a file prepared ahead (SendSource), whose
    // status is the result when it is not ready. Worker thread.
    int sendFile(const std::string& localPath, ProgressFn progress, const std::string& relativePath = {},
                 const std::string& batch = {});
    int sendFile(SendSource file, ProgressFn progress, const std::string& relativePath = {},
                 const std::string& batch = {});

    int prepareTree(const std::string& batch, bool force, std::string* target, std::function<void()> onPending,
                    bool requireItems, bool clipboardPaste);
    int sendTreeBatch(const std::string& batch, const std::string& root, const std::vector<TreeEntry>& entries,
                      TreeProgressFn progress, TreePublishMode mode, bool clipboardPaste);
    int beginTreeBatch(const std::string& batch, const std::string& root, std::uint64_t count,
                       std::uint64_t totalBytes, TreePublishMode mode, bool clipboardPaste);
    int sendTreeDirectory(const std::string& batch, const std::string& relativePath);
    int commitTreeBatch(const std::string& batch);
    void abortTreeBatch(const std::string& batch);

    static std::string makeTreePrepareBody(const std::string& batch, bool force, bool clipboardPaste);
    static std::string makeBatchBeginBody(const std::string& batch, const std::string& root, std::uint64_t count,
                                          std::uint64_t totalBytes, TreePublishMode mode, bool clipboardPaste);
    static TreePrepareReply parseTreePrepareReply(const std::string& body);
    // Reads "publishMode": absent is Directory; "directory" or "items" set `mode`; anything
    // else fails and leaves `mode` as it was.
    static bool parsePublishMode(const std::string& body, TreePublishMode& mode);
    static bool isValidBatchName(const std::string& batch);

    // Where incoming files go, set before open: `receiveDirectory` gets the finished files and
    // trees, `stagingDirectory` (the owner's own folder, never one the device names) the
    // partial files and the tree being built. False when either cannot be opened as a
    // directory (a link is refused).
    bool setReceiveDirectories(const std::string& receiveDirectory, const std::string& stagingDirectory);
    void setReceiveUpdateHandler(ReceiveUpdateFn handler) { onReceiveUpdate_ = std::move(handler); }
    // Also tells `tap` where each incoming file is and how much of it is on disk; before open.
    void setReceiveTap(std::shared_ptr<ReceiveTap> tap) { receiveTap_ = std::move(tap); }
    // The tree batch a receive accepts, and whether in items mode; before the pull.
    void expectTree(const std::string& batch, bool itemsMode);
    // The names a flat receive keeps its files under, by id: a pulled offer's own names, which
    // a paste target gives its copies, whatever name the device's CLIPFILE_ADD carries. A file
    // of an id not named keeps its announced name. Before the pull.
    void expectFlatNames(std::map<std::string, std::string> namesById);
    // After close: what the receive staged, the device's count and whether a tree was
    // published only in part.
    std::vector<ReceivedFile> receivedFiles() const;
    int remoteFileCount() const { return remoteFileCount_.load(); }
    bool treePartial() const { return treePartial_.load(); }
    // Files the receive limits turned away at their CLIPFILE_ADD (too many, or too many bytes).
    int limitRefusals() const { return limitRefusals_.load(); }
    bool receiveFinished() const { return receiveFinished_.load(); }
    // Waits until the receive is over, cancelled or the link is gone; false at the time-out.
    bool waitReceiveFinished(int timeoutMs);

    bool isCancelled() const { return cancelled_.load(); }
    bool isAuthenticated() const { return authenticated_.load(); }
    const FileTimeouts& timeouts() const { return timeouts_; }

    // The receive loop: one chunk of received bytes. Public so that the framing can be fed
    // directly; normally the transport's receive thread calls it.
    void onData(const std::uint8_t* data, std::size_t length);

private:
    void onTransportState(ConnState state);
    // The receive loop's framing (receive thread): takeFrameStart dispatches one whole line
    // or reads one frame header at `base` and returns the bytes it took, 0 when `avail` holds
    // only part of it; deliverChunk hands a filled payload on; dropOverlongLine ends a line
    // in rxBuffer_ that passed the limit.
    std::size_t takeFrameStart(const std::uint8_t* base, std::size_t avail);
    void deliverChunk();
    void dropOverlongLine();
    void dispatchLine(std::string type, std::string payload);

    struct ReceiveEntry;
    // Receive handlers (file_channel_receive.cpp), receive thread, under receivesMutex_.
    void onAdd(const std::string& payload);
    bool onChunk(const std::string& id, std::uint64_t offset, std::shared_ptr<const std::vector<std::uint8_t>> chunk);
    void onEnd(const std::string& payload);
    void onReceiveDone(const std::string& payload);
    void failActiveReceives(ReceiveUpdateKind kind, int code);
    void reportReceiveUpdate(const ReceiveEntry& entry, ReceiveUpdateKind kind, int code);
    void discardEntry(ReceiveEntry& entry);
    bool publishFlatFile(ReceiveEntry& entry, std::string& finalPath);
    // Tree handlers (file_channel_tree_receive.cpp), receive thread.
    void onTreeBegin(const std::string& payload);
    void onTreeDirectory(const std::string& payload);
    void onTreeCommit(const std::string& payload);
    bool acceptTreeFile(ReceiveEntry& entry);
    int publishTree();
    void resetTreeReceive();
    // Ends the parse of this connection (an oversized frame or line) and every waiter.
    void failChannel(int code);
    // The connection still stands for a waiter.
    bool linkStands();
    void wakeWaiters();
    // A line sent within the cancel bound, shutting the connection down when it cannot go.
    void sendBounded(const std::string& type, const std::string& payload);
    int sendBytes(const std::uint8_t* data, std::size_t length);
    // The sender code of an error reply (or of none) that ended a wait of transfer `id`.
    int failureOfErrorReply(const std::string& reply, const std::string& id);

    const FileTimeouts timeouts_;
    TcpTransport transport_;

    // Receive thread only (close empties them after the thread stopped): a line or frame
    // header cut by a read, and the payload of the frame being read with its header.
    std::string rxBuffer_;
    std::shared_ptr<std::vector<std::uint8_t>> rxChunk_;
    ClftHeader rxHeader_;
    bool parseStopped_ = false;

    std::mutex queueMutex_;  // guards messageQueue_; the mutex of every wait
    std::condition_variable queueCv_;
    std::deque<std::pair<std::string, std::string>> messageQueue_;

    std::atomic<bool> authenticated_{false};
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> receiveFinished_{false};
    std::atomic<bool> opened_{false};
    std::uint64_t nextFileId_ = 1;  // worker thread only

    std::mutex currentMutex_;  // guards currentTransferId_
    std::string currentTransferId_;
    std::atomic<bool> abortSent_{false};

    std::mutex batchMutex_;  // guards activeBatch_, expectedTreeBatch_, expectedItemsMode_
    std::string activeBatch_;
    std::string expectedTreeBatch_;
    bool expectedItemsMode_ = false;

    // The receive side. Set before open, then read only.
    ReceiveUpdateFn onReceiveUpdate_;
    std::shared_ptr<ReceiveTap> receiveTap_;
    std::string receiveDirectory_;
    std::string stagingDirectory_;
    int receiveFd_ = -1;
    int stagingFd_ = -1;
    std::atomic<int> remoteFileCount_{0};
    std::atomic<bool> treePartial_{false};
    std::atomic<int> limitRefusals_{0};

    mutable std::mutex receivesMutex_;  // guards what follows; taken before currentMutex_ and batchMutex_
    std::map<std::string, std::unique_ptr<ReceiveEntry>> activeReceives_;
    std::vector<ReceivedFile> receivedFiles_;
    std::uint64_t nextPartIndex_ = 1;
    std::size_t flatAccepted_ = 0;
    std::uint64_t flatBytes_ = 0;
    std::map<std::string, std::string> flatNames_;  // id -> the name its file is kept under
    // The incoming tree: staged in stagingDirectory_/tree-<batch>.
    std::string treeBatch_;
    std::string treeRootName_;
    bool treeItemsMode_ = false;
    std::string treeStagingName_;
    int treeFd_ = -1;
    std::uint32_t treeExpectedCount_ = 0;
    std::uint64_t treeTotalBytes_ = 0;
    std::uint64_t treeCompletedBytes_ = 0;
    // Sizes of every tree file opened so far, still arriving or finished (a failed one too:
    // its path stays taken). Checked at ADD, before any byte is written, as flatBytes_ is.
    std::uint64_t treeAcceptedBytes_ = 0;
    std::map<std::string, bool> treePaths_;  // relative path -> directory
    std::set<std::string> treeCompletedFiles_;
    // Writes and hashes the incoming chunks off the receive thread. Last, so it goes first:
    // every entry is drained before it is destroyed.
    ChunkWriter writer_;
};

}  // namespace koc
