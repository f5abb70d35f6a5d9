/*
 * Runs one paste to the device from connection to close, and turns sender codes into the words and
 * notice keys of a failure. A single `result` steers it: opening the channel sets it, the tree or
 * the flat branch runs only when that gave 0, and a nonzero value leads to the failure events. A
 * flat paste is completed by a commit line, a tree by its batch call alone. The outcome goes out
 * last, after the channel is closed.
 */
#include "files/paste_worker.h"

#include <chrono>
#include <optional>

#include "base/log.h"
#include "files/send_hasher.h"
#include "platform/thread_start.h"

namespace koc {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// Rounds down and caps at 100, since a file that grew after it was measured can send more than the
// total allows for: 25 of 40 gives 62, 50 of 40 gives 100. A total of zero or less gives 0 instead
// of a division by zero.
int percentOf(std::uint64_t done, std::int64_t total) {
    if (total < 1) return 0;
    const std::uint64_t p = done * 100 / static_cast<std::uint64_t>(total);
    return static_cast<int>(std::min<std::uint64_t>(p, 100));
}

// `key` ends up in the outcome's messageKey, while `result` and `phase` go to the first item
// through firstItemFailed.
struct TreeFailure {
    const char* key;
    const char* result;
    const char* phase;
};

// What a failed tree preparation shows and writes to the item.
TreeFailure treePrepareFailure(int code, bool clipboardPaste) {
    switch (code) {
    case -13: return {"fileItemsClipboardUnsupported", "clipboardItemsUnsupported", "failed"};
    case -12: return {"filePasteItemsPeerUnsupported", "itemsUnsupported", "failed"};
    case -11: return {"", "cancelled", "cancelled"};
    // A cancel leaves the key empty, so the outcome carries no message key for it.
    case -9:
        return clipboardPaste ? TreeFailure{"filePasteItemsPeerUnsupported", "itemsUnsupported", "failed"}
                              : TreeFailure{"filePasteFolderPeerUnsupported", "folderPeerUnsupported", "failed"};
    case -1: case -5: case -6: return {"receiveTargetUnavailable", "notSent", "failed"};
    case -3: case -4: return {"receiveTargetTimeout", "notSent", "failed"};
    case -2: return {"receiveTargetCancelled", "notSent", "failed"};
    default: return {"", "", "failed"};
    }
}

}  // namespace

// Code -3 has two meanings, so the caller must say which step failed: a refused authentication
// while opening, a checksum mismatch while sending.
std::string filePasteFailureText(bool openFailed, int code) {
    switch (code) {
    case -5: return "cancelled";
    case -3: return openFailed ? "fileAuthFailed" : "checksumFailed";
    case -1: case -6: return "localFileFailed";
    case -4: return "timeout";
    case -9: return "folderPeerUnsupported";
    case -7: return "remoteFailed";
    case -8: return "remoteLimit";
    default: return "networkFailed";
    }
}

std::string filePasteFailureKey(bool openFailed, int result) {
    switch (result) {
    case -3: return openFailed ? "filePasteFileAuthFailed" : "filePasteChecksumFailed";
    case -1: case -6: return "filePasteLocalFailed";
    case -4: return "filePasteTimeout";
    case -9: return "filePasteFolderPeerUnsupported";
    case -7: return "filePasteRemoteFailed";
    case -8: return "filePasteRemoteLimit";
    default: return "filePasteNetworkFailed";
    }
}

void runPasteWorker(const PasteJob& job, PasteEvents& events) {
    platform::nameThisThread("file paste");
    FileChannel& channel = *job.channel;
    // A flat paste hashes its files ahead of their send, starting with the first while the
    // connection is set up; it is stopped and joined before the channel closes.
    std::optional<SendHasher> hasher;
    // Only a flat paste gets a hasher; the flat loop below may dereference it for that reason. The
    // callback lets a cancelled channel stop the hashing too.
    if (!job.isTree) hasher.emplace(job.files, [&channel] { return channel.isCancelled(); });
    const std::uint16_t port = job.filePort != 0 ? job.filePort : job.sessionPort;
    appLog(stderr, "[FilePaste] open %s:%u (main port %u)\n", job.host.c_str(), static_cast<unsigned>(port),
           static_cast<unsigned>(job.sessionPort));
    int result = channel.open(job.host, port, job.pairingCode, job.fileToken);
    appLog(stderr, "[FilePaste] open ret=%d\n", result);
    const bool openFailed = result != 0;
    std::string treeKey, treeResult, treePhase;
    bool treeFailureSet = false;
    std::size_t failedIndex = 0;  // flat: the index after the file that failed

    if (!openFailed && job.isTree) {
        auto lastPost = Clock::now();
        events.treeStarted();
        std::string target;
        // True only for a clipboard paste that does not wait for the clipboard to be ready; an
        // ordinary folder paste passes false for both flags.
        const bool requireItems = job.clipboardPaste && !job.awaitClipboardReady;
        const int prepared = channel.prepareTree(
            job.treeBatchId, false, &target, [&events] { events.receiveTargetWaiting(); }, requireItems,
            job.awaitClipboardReady);
        appLog(stderr, "[FilePaste] prepareTreeBatch ret=%d targetBytes=%zu\n", prepared, target.size());
        if (prepared == 0) {
            // Running sums let a per-file report become a position in the whole tree. Folders are
            // skipped because the index counts files only: a 10-byte file, a folder and a 30-byte
            // file give {0, 10}.
            std::vector<std::uint64_t> bytesBefore;  // per file entry index
            std::uint64_t running = 0;
            for (const TreeEntry& e : job.treeEntries) {
                if (e.isDirectory) continue;
                bytesBefore.push_back(running);
                running += e.size;
            }
            const auto progress = [&](std::uint64_t index, std::uint64_t sent, std::uint64_t size) {
                const auto now = Clock::now();
                // The report that completes a file passes regardless of the interval; otherwise a
                // small file could finish without its final size being shown.
                if (sent < size && now - lastPost < kProgressInterval) return;
                lastPost = now;
                // With the sums {0, 10} and a total of 40, 15 bytes sent of file 1 make 25 done,
                // or 62 percent. Both lookups check the index, falling back to 0 and an empty task
                // id.
                const std::uint64_t done = (index < bytesBefore.size() ? bytesBefore[index] : 0) + sent;
                const std::string taskId = index < job.treeFileTaskIds.size() ? job.treeFileTaskIds[index] : "";
                events.treeProgress(done, sent, size, percentOf(done, job.totalBytes),
                                    static_cast<std::uint64_t>(std::max<std::int64_t>(job.totalBytes, 0)), taskId);
            };
            result = channel.sendTreeBatch(job.treeBatchId, job.treeRootName, job.treeEntries, progress,
                                           job.clipboardPaste ? FileChannel::TreePublishMode::Items
                                                              : FileChannel::TreePublishMode::Directory,
                                           job.awaitClipboardReady);
            if (result == 0) events.treeSent();
        } else {
            // Copying the code into `result` sends a failed preparation through the shared failure
            // path below, where treeFailureSet selects these words over the generic ones.
            result = prepared;
            const TreeFailure f = treePrepareFailure(prepared, job.clipboardPaste);
            treeKey = f.key;
            treeResult = f.result;
            treePhase = f.phase;
            treeFailureSet = true;
        }
    } else if (!openFailed) {
        std::uint64_t bytesDone = 0;
        // The loop ends at the first file that fails, as `result` is then no longer 0.
        for (std::size_t i = 0; i < job.files.size() && result == 0; ++i) {
            const int index = static_cast<int>(i);
            events.fileStarted(index);
            appLog(stderr, "[FilePaste] sendFile '%s'\n", job.files[i].c_str());
            // The interval starts anew with each file, so reports in a file's first 100 ms are
            // dropped unless they complete it.
            auto lastPost = Clock::now();
            const std::uint64_t before = bytesDone;
            result = channel.sendFile(hasher->take(i), [&](std::uint64_t sent, std::uint64_t size) {
                const auto now = Clock::now();
                if (now - lastPost < kProgressInterval && sent < size) return;
                lastPost = now;
                events.fileProgress(index, sent, size, percentOf(before + sent, job.totalBytes));
            });
            appLog(stderr, "[FilePaste] sendFile ret=%d (0=ok -1=本地文件 -2=传输 -3=hash -4=超时)\n", result);
            if (result == 0) {
                const std::int64_t size = i < job.fileSizes.size() ? job.fileSizes[i] : 0;
                // Advances by the size measured at the start, the same basis as totalBytes, and
                // not by the bytes actually sent. A missing or negative size counts as 0.
                bytesDone += static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0));
                events.fileSent(index, static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0)), bytesDone,
                                static_cast<std::uint64_t>(std::max<std::int64_t>(job.totalBytes, 0)));
            } else {
                events.itemFailed(index, result == -5 ? "cancelled" : "failed", filePasteFailureText(false, result));
                // One past the failed file, which has just been reported, so the loop after the
                // transfer begins with the files never tried.
                failedIndex = i + 1;
            }
        }
    }

    if (result != 0) {
        const std::string text = treeFailureSet ? treeResult : filePasteFailureText(openFailed, result);
        if (job.isTree) {
            events.firstItemFailed(treeFailureSet ? treePhase : (result == -5 ? "cancelled" : "failed"), text);
        } else {
            // Zero here means no file was reported yet, as when the connection failed to open; the
            // first item then carries the reason. If the second of three files fails, n is 2 and
            // only the third is marked notSent. After a cancel the remaining files are marked
            // cancelled instead.
            std::size_t n = failedIndex;
            if (n == 0 && !job.files.empty()) {
                events.firstItemFailed(result == -5 ? "cancelled" : "failed", text);
                n = 1;
            }
            for (std::size_t j = n; j < job.files.size(); ++j)
                events.itemFailed(static_cast<int>(j), result == -5 ? "cancelled" : "notStarted",
                                  result == -5 ? "cancelled" : "notSent");
        }
    } else if (!job.isTree) {
        // Reached only when every file went through. A failed commit becomes -2 and shows up in
        // the outcome alone, because the files have already been reported as sent.
        result = channel.isAuthenticated() && channel.sendLine("CLIPFILE_COMMIT", "{}") == 0 ? 0 : -2;
        appLog(stderr, "[FilePaste] commit ret=%d\n", result);
    }
    // The hasher's callback asks the channel whether it is cancelled, so the hasher has to go
    // first.
    hasher.reset();
    channel.close();
    std::fflush(stderr);
    events.finished(PasteOutcome{result, openFailed, treeKey});
}

}  // namespace koc
