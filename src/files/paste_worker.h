#pragma once
// The worker of one paste of local files or a folder to the device: opens the file
// connection with the FILETOKEN token, sends the folder as one tree batch or the files one by
// one followed by CLIPFILE_COMMIT, and reports every step through PasteEvents. It runs on a
// thread of its own and never touches controller state: the events are the only way out,
// and their implementation posts them to the GUI thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "files/file_channel.h"

namespace koc {

struct PasteJob {
    std::string host;
    std::uint16_t sessionPort = 0;
    std::uint16_t filePort = 0;  // 0: the session port
    std::string pairingCode;     // the TLS secret of the file connection
    std::string fileToken;
    std::vector<std::string> files;       // flat paste, in order; a tree's file entries otherwise
    std::vector<std::int64_t> fileSizes;  // flat paste: measured at the start
    bool isTree = false;
    std::vector<TreeEntry> treeEntries;
    std::vector<std::string> treeFileTaskIds;  // task ids of the tree's file entries, in entry order
    std::string treeRootName;
    std::string treeBatchId;
    bool clipboardPaste = false;
    bool awaitClipboardReady = false;
    std::int64_t totalBytes = 0;
    std::shared_ptr<FileChannel> channel;
};

struct PasteOutcome {
    int result = 0;
    bool openFailed = false;
    std::string messageKey;  // from a failed tree preparation; empty otherwise
};

// Worker thread only. Progress reports come at most every 100 ms per file (flat) or per tree,
// plus one per completed file.
class PasteEvents {
public:
    virtual ~PasteEvents() = default;
    virtual void treeStarted() = 0;
    virtual void receiveTargetWaiting() = 0;
    virtual void treeProgress(std::uint64_t bytesDone, std::uint64_t sent, std::uint64_t size, int percent,
                              std::uint64_t totalBytes, const std::string& taskId) = 0;
    virtual void treeSent() = 0;
    virtual void fileStarted(int index) = 0;
    virtual void fileProgress(int index, std::uint64_t sent, std::uint64_t size, int percent) = 0;
    virtual void fileSent(int index, std::uint64_t size, std::uint64_t bytesDone, std::uint64_t totalBytes) = 0;
    virtual void itemFailed(int index, const std::string& phase, const std::string& result) = 0;
    virtual void firstItemFailed(const std::string& phase, const std::string& result) = 0;
    // The channel is closed; the last call of the worker.
    virtual void finished(const PasteOutcome& outcome) = 0;
};

void runPasteWorker(const PasteJob& job, PasteEvents& events);

// The failure word of a sender code for the items of a paste.
std::string filePasteFailureText(bool openFailed, int code);
// The notice key of a paste that ended with `result` (not 0) and no tree message key.
std::string filePasteFailureKey(bool openFailed, int result);

}  // namespace koc
