#pragma once
// The receive worker: pulls the files of a device offer into a receive-cache folder over a
// file connection of its own. It opens the connection, sends CLIPFILE_PULL, lets the
// connection's receive thread stage what the device pushes, waits for the end of the receive
// and hands the outcome to its owner. Every result goes through the job's post functions,
// which queue it for the owner's thread; the worker touches nothing else of the owner.
//
// Threads: fileReceiveWorker runs on a thread of its own; the progress posts come from the
// connection's receive thread (under its receive lock, so never two at once); the owner's
// thread reads the events. The wait for the end counts FileTimeouts::receiveIdleMs from the
// last new file bytes, so a slow device that keeps sending is not cut off, while one that
// stops is.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "files/file_channel.h"

namespace koc {

// Which task a flat receive's file id reports to; shared by every event of one receive and
// touched only on the owner's thread.
struct ReceiveTaskClaims {
    std::map<std::string, int> taskIndexById;
    std::set<int> claimedTaskIndexes;
};

// One progress report of the receive, as the owner's thread gets it.
struct ReceiveProgressEvent {
    std::uint64_t generation = 0;
    std::uint64_t connectGeneration = 0;
    qint64 offerBytes = 0;
    QString receiveBatchId;
    QString offerTreeBatch;
    bool tree = false;
    QString id, name, batch, relativePath;
    std::uint64_t receivedBytes = 0;
    std::uint64_t totalBytes = 0;
    ReceiveUpdateKind kind = ReceiveUpdateKind::Progress;
    int code = 0;
    bool overLimits = false;  // as in ReceiveUpdate
    int taskCount = 0;
    std::shared_ptr<ReceiveTaskClaims> claims;
};

// What the worker hands over once, at its end.
struct ReceiveWorkerResult {
    std::uint64_t generation = 0;
    std::uint64_t connectGeneration = 0;
    // 0 the receive finished; -1 not opened (empty host or token) or the pull refused or not
    // sent; -2 no connection or it was lost; -3 authorisation failed; -4 the device stopped
    // sending before the end; -5 cancelled.
    int result = 0;
    QStringList ids;  // the offered file ids, as the job had them
    std::vector<ReceivedFile> files;
    int remoteFileCount = 0;
    QString stagingFolder;
    bool tree = false;
    bool itemsMode = false;
    int topLevelCount = 0;
    bool treePartial = false;
    int limitRefusals = 0;  // files the receive limits turned away
    bool publishToClipboard = true;
};

struct ReceiveWorkerJob {
    QString host;
    QString port;  // the control session's port as typed
    QString pairingCode;
    std::string fileToken;
    std::uint16_t filePort = 0;  // 0: the control session's port
    QStringList ids;
    // A flat offer's name of each of `ids`, in the same order: its files are kept under them.
    QStringList names;
    QString treeJson;
    qint64 offerBytes = 0;
    QString stagingFolder;     // the receive-cache folder
    QString receiveDirectory;  // below it: what the receive publishes
    QString partialDirectory;  // below it: partial files and trees being built
    std::shared_ptr<FileChannel> channel;
    // Null, or told of every incoming file as it arrives and of the receive's end.
    std::shared_ptr<ReceiveTap> tap;
    QString receiveBatchId;
    QString offerTreeBatch;
    bool tree = false;
    bool itemsMode = false;
    int topLevelCount = 0;
    int taskCount = 0;
    std::uint64_t generation = 0;
    std::uint64_t connectGeneration = 0;
    bool publishToClipboard = true;

    // Queue a call on the owner's thread; must not block.
    std::function<void(ReceiveProgressEvent)> postProgress;
    std::function<void(ReceiveWorkerResult)> postResult;
    // Drops the owner's reference to `channel` when it still holds it (under the owner's lock).
    std::function<void(const std::shared_ptr<FileChannel>&)> releaseChannel;
    // The worker's very last act, after the result was posted.
    std::function<void()> onExit;
};

// The CLIPFILE_PULL body: {"count":N,"ids":[...]} with the tree echoed as it came. Empty when
// the pull cannot be sent: more than 20 ids, or a tree that is over 262,144 bytes, not braced,
// or has a bad batch or publish mode. `batch` and `itemsMode` get the tree's.
std::string makePullBody(const QStringList& ids, const QString& treeJson, std::string* batch, bool* itemsMode);

// The port of the file connection: `filePort`, else `portText` as a decimal 16-bit number,
// else 0.
std::uint16_t receivePort(std::uint16_t filePort, const QString& portText);

// The thread body. Owns the job.
void fileReceiveWorker(std::unique_ptr<ReceiveWorkerJob> job);

}  // namespace koc
