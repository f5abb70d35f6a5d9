// FileChannel: the folder-tree operations of the sending side.
#include <algorithm>

#include "base/log.h"
#include "files/file_channel.h"
#include "files/flat_json.h"
#include "files/send_hasher.h"

namespace koc {
namespace {

// Builds and sends the messages that carry a folder tree, and checks the answer to each step. A
// tree is sent by announcing the batch, creating its folders, sending its files through sendFile
// and committing; prepareTree is a separate exchange that asks the device for a target. The batch
// name ties the steps together, and replies to the batch steps must echo it. activeBatch_, guarded
// by batchMutex_, holds the accepted batch until it is committed or aborted. After a batch has
// begun, any failing step in sendTreeBatch aborts all of it.
std::string batchBody(const std::string& batch) { return "{\"batch\":\"" + jsonEscape(batch) + "\"}"; }

// A reply to `batch` with "code" present and 0.
bool acceptedReply(const std::string& reply, const std::string& batch) {
    // The key is tested separately so that a reply without a code cannot count as success,
    // whatever number jsonGetInt gives for it.
    return jsonGetString(reply, "batch") == batch && jsonHasKey(reply, "code") && jsonGetInt(reply, "code") == 0;
}

}  // namespace

std::string FileChannel::makeTreePrepareBody(const std::string& batch, bool force, bool clipboardPaste) {
    std::string body = "{\"batch\":\"" + jsonEscape(batch) + "\"";
    if (force) body += ",\"force\":true";
    if (clipboardPaste) body += ",\"clipboardPaste\":true";
    return body + "}";
}

std::string FileChannel::makeBatchBeginBody(const std::string& batch, const std::string& root, std::uint64_t count,
                                            std::uint64_t totalBytes, TreePublishMode mode, bool clipboardPaste) {
    // The publish mode is written for Items alone; parsePublishMode reads a missing key as
    // Directory, so both ends agree on the default.
    std::string body = "{\"batch\":\"" + jsonEscape(batch) + "\",\"root\":\"" + jsonEscape(root) +
                       "\",\"count\":" + std::to_string(count) + ",\"totalBytes\":" + std::to_string(totalBytes);
    if (mode == TreePublishMode::Items) body += ",\"publishMode\":\"items\"";
    if (clipboardPaste) body += ",\"clipboardPaste\":true";
    return body + "}";
}

FileChannel::TreePrepareReply FileChannel::parseTreePrepareReply(const std::string& body) {
    TreePrepareReply r;
    r.batch = jsonGetString(body, "batch");
    r.target = jsonGetString(body, "target");
    r.code = jsonGetInt(body, "code");
    // Keeps a missing code apart from a code of 0, which prepareTree needs before it reports
    // success.
    r.hasCode = jsonHasKey(body, "code");
    r.pending = jsonGetBool(body, "pending");
    r.publishItems = jsonGetBool(body, "publishItems");
    r.clipboardItems = jsonGetBool(body, "clipboardItems");
    return r;
}

bool FileChannel::parsePublishMode(const std::string& body, TreePublishMode& mode) {
    if (!jsonHasKey(body, "publishMode")) {
        mode = TreePublishMode::Directory;
        return true;
    }
    // An unknown value returns false and leaves mode as it was, and onTreeBegin then refuses the
    // batch.
    const std::string value = jsonGetString(body, "publishMode");
    if (value == "directory") mode = TreePublishMode::Directory;
    else if (value == "items") mode = TreePublishMode::Items;
    else return false;
    return true;
}

int FileChannel::prepareTree(const std::string& batch, bool force, std::string* target,
                             std::function<void()> onPending, bool requireItems, bool clipboardPaste) {
    // Cleared first, so a failed call cannot leave an earlier target behind.
    if (target) target->clear();
    // An empty batch is allowed only together with force.
    if (!authenticated_.load() || !isValidBatchName(batch) || (batch.empty() && !force)) return -1;
    if (sendLine("CLIPFILE_TREE_PREPARE", makeTreePrepareBody(batch, force, clipboardPaste)) != 0) return -10;

    // Shared by both waits. An empty payload means nothing came in time and gives the caller's
    // timeout code, -9 for the first wait and -4 for the second; a payload means an error answer,
    // -6.
    const auto waitFailure = [&](const std::string& errorPayload, int timeoutCode) {
        if (cancelled_.load()) return -11;
        if (!linkStands()) return -10;
        return errorPayload.empty() ? timeoutCode : -6;
    };
    std::string payload;
    if (!waitForMessage("CLIPFILE_TREE_PREPARED", &payload, timeouts_.treePrepareMs)) return waitFailure(payload, -9);
    TreePrepareReply reply = parseTreePrepareReply(payload);
    appLog(stderr, "[FileCh] TREE_PREPARED #1 pending=%d code=%lld target='%s'\n", reply.pending,
           static_cast<long long>(reply.code), logEscape(reply.target).c_str());
    // A flag counts only in a reply that echoes a non-empty batch, so a forced prepare without a
    // batch can never confirm a mode.
    const auto confirms = [&](const TreePrepareReply& r, int flag) {
        return !batch.empty() && r.batch == batch && flag == 1;
    };
    bool itemsConfirmed = confirms(reply, reply.publishItems);
    bool clipboardConfirmed = confirms(reply, reply.clipboardItems);
    // Tested before the pending branch, so a reply with code 0 that lacks a required mode fails
    // before onPending is called.
    if (reply.code == 0) {
        if (requireItems && reply.batch != batch) return -6;
        if (requireItems && !itemsConfirmed) return -12;
        if (clipboardPaste && reply.batch != batch) return -6;
        if (clipboardPaste && !clipboardConfirmed) return -13;
    }
    if (reply.pending == 1) {
        if (onPending) onPending();
        // Without this, a timeout of the second wait would find the first reply here and return -6
        // instead of -4.
        payload.clear();
        if (!waitForMessage("CLIPFILE_TREE_PREPARED", &payload, timeouts_.treePendingMs))
            return waitFailure(payload, -4);
        const TreePrepareReply second = parseTreePrepareReply(payload);
        appLog(stderr, "[FileCh] TREE_PREPARED #2 pending=%d code=%lld target='%s'\n", second.pending,
               static_cast<long long>(second.code), logEscape(second.target).c_str());
        if (second.pending == 1) return -6;
        if (requireItems && second.batch != batch) return -6;
        if (!second.batch.empty() && second.batch != batch) return -6;
        // A confirmation from the first reply carries over, but must not be contradicted:
        // publishItems 1 first, then 0 with code 0, ends in -6. The clipboard flag below follows
        // the same rule.
        if (confirms(second, second.publishItems)) itemsConfirmed = true;
        else if (second.code == 0 && second.publishItems == 0 && itemsConfirmed) return -6;
        if (confirms(second, second.clipboardItems)) clipboardConfirmed = true;
        else if (second.code == 0 && second.clipboardItems == 0 && clipboardConfirmed) return -6;
        // Target, code and batch come from the second reply from here on; the two confirmations
        // are kept apart and survive.
        reply = second;
    }
    if (!reply.hasCode) return -6;
    if (!reply.batch.empty() && reply.batch != batch) {
        appLog(stderr, "[FileCh] TREE_PREPARED batch mismatch: expect='%s' got='%s'\n", batch.c_str(),
               logEscape(reply.batch).c_str());
        return -6;
    }
    // Repeated because the early test is passed over when the first reply had a code other than 0
    // and the final one has 0.
    if (requireItems && reply.code == 0 && !itemsConfirmed) return -12;
    if (clipboardPaste && reply.code == 0 && !clipboardConfirmed) return -13;
    switch (reply.code) {
    case 0:
        if (target) *target = reply.target;
        return 0;
    // These refusals pass through unchanged. A device code of -4 is not among them and becomes -6,
    // so -4 keeps its meaning of a pending timeout.
    case -1: case -2: case -3: case -5: return static_cast<int>(reply.code);
    default: return -6;
    }
}

int FileChannel::beginTreeBatch(const std::string& batch, const std::string& root, std::uint64_t count,
                                std::uint64_t totalBytes, TreePublishMode mode, bool clipboardPaste) {
    if (batch.empty() || !isValidBatchName(batch) || !authenticated_.load()) return -1;
    // The root must be a single name, so a safe path such as "a/b" is still refused.
    if (!isSafeRelativePath(root) || root.find('/') != std::string::npos) return -1;
    if ((clipboardPaste && mode != TreePublishMode::Items) || count > kMaxTreeEntries || totalBytes > kMaxTransferBytes)
        return -1;
    if (sendLine("CLIPFILE_BATCH_BEGIN", makeBatchBeginBody(batch, root, count, totalBytes, mode, clipboardPaste)) != 0)
        return -2;
    std::string reply;
    if (waitForMessage("CLIPFILE_BATCH_READY", &reply, timeouts_.batchReadyMs)) {
        if (!acceptedReply(reply, batch)) return -7;
        std::lock_guard lock(batchMutex_);
        activeBatch_ = batch;  // from now on a cancel aborts the batch towards the device
        return 0;
    }
    // Unless cancelled, every failed wait gives -4 here, an error answer as well as a timeout.
    return cancelled_.load() ? -5 : -4;
}

int FileChannel::sendTreeDirectory(const std::string& batch, const std::string& relativePath) {
    if (!authenticated_.load() || !isSafeRelativePath(relativePath) || batch.empty()) return -1;
    if (sendLine("CLIPFILE_DIR", "{\"batch\":\"" + jsonEscape(batch) + "\",\"path\":\"" + jsonEscape(relativePath) +
                                     "\"}") != 0)
        return -2;
    std::string reply;
    // The path must be echoed besides the batch, so a late answer for another folder is not taken
    // for this one.
    if (waitForMessage("CLIPFILE_DIR_ACK", &reply, timeouts_.dirAckMs))
        return acceptedReply(reply, batch) && jsonGetString(reply, "path") == relativePath ? 0 : -7;
    return cancelled_.load() ? -5 : -4;
}

int FileChannel::commitTreeBatch(const std::string& batch) {
    if (!authenticated_.load() || batch.empty()) return -1;
    if (sendLine("CLIPFILE_BATCH_COMMIT", batchBody(batch)) != 0) return -2;
    std::string reply;
    if (waitForMessage("CLIPFILE_BATCH_DONE", &reply, timeouts_.batchDoneMs)) {
        if (!acceptedReply(reply, batch)) return -7;
        std::lock_guard lock(batchMutex_);
        // Cleared once the device has confirmed, because the batch is then finished and no longer
        // open to an abort. On failure the name stays set for abortTreeBatch.
        activeBatch_.clear();
        return 0;
    }
    return cancelled_.load() ? -5 : -4;
}

void FileChannel::abortTreeBatch(const std::string& batch) {
    {
        // The scope ends before the send, so the mutex is not held during network output.
        std::lock_guard lock(batchMutex_);
        // A cancel has already told the device; the batch is aborted once.
        if (activeBatch_ != batch && cancelled_.load()) return;
        activeBatch_.clear();
    }
    (void)sendLine("CLIPFILE_BATCH_ABORT", batchBody(batch));
}

int FileChannel::sendTreeBatch(const std::string& batch, const std::string& root,
                               const std::vector<TreeEntry>& entries, TreeProgressFn progress, TreePublishMode mode,
                               bool clipboardPaste) {
    if (clipboardPaste && mode != TreePublishMode::Items) return -1;
    if (entries.size() > kMaxTreeEntries) return -1;
    std::uint64_t total = 0;
    std::size_t files = 0;
    for (const TreeEntry& e : entries) {
        if (!isSafeRelativePath(e.relativePath)) return -1;
        if (e.isDirectory) continue;
        // The total never exceeds the limit, so the subtraction cannot wrap, while adding first
        // could. With a limit of 100 and a total of 70, a size of 31 is refused and 30 is
        // accepted.
        if (e.localPath.empty() || e.size > kMaxTransferBytes || e.size > kMaxTransferBytes - total ||
            ++files > kMaxTreeEntries)
            return -1;
        total += e.size;
    }
    if (!validateTreeEntries(entries, total)) return -1;

    // The files are hashed ahead of their send, the first while the batch and its folders
    // are announced; the hasher is joined on every return below.
    std::vector<std::string> filePaths;
    // Folders are left out, so positions here match the file index used for take further down.
    for (const TreeEntry& e : entries)
        if (!e.isDirectory) filePaths.push_back(e.localPath);
    SendHasher hasher(std::move(filePaths), [this] { return cancelled_.load(); }, LinkRule::Refuse);

    const int begun = beginTreeBatch(batch, root, entries.size(), total, mode, clipboardPaste);
    // Gives a begin timeout its own code, so that -4 from this method means a later step timed
    // out.
    if (begun == -4) return -9;
    if (begun != 0) return begun;

    // Parents first: a device creates a folder only inside one it already has, whatever
    // order the list came in.
    std::vector<const TreeEntry*> dirs;
    for (const TreeEntry& e : entries)
        if (e.isDirectory) dirs.push_back(&e);
    // The number of slashes is the depth: "a" has 0, "a/b" has 1, "a/b/c" has 2. Folders of equal
    // depth keep their order in the list.
    std::stable_sort(dirs.begin(), dirs.end(), [](const TreeEntry* a, const TreeEntry* b) {
        return std::count(a->relativePath.begin(), a->relativePath.end(), '/') <
               std::count(b->relativePath.begin(), b->relativePath.end(), '/');
    });
    for (const TreeEntry* dir : dirs) {
        if (cancelled_.load()) {
            abortTreeBatch(batch);
            return -5;
        }
        const int rc = sendTreeDirectory(batch, dir->relativePath);
        if (rc != 0) {
            abortTreeBatch(batch);
            return rc;
        }
    }
    // Counts files alone: for folder, file, folder, file, the files get 0 and 1.
    std::uint64_t index = 0;
    for (const TreeEntry& e : entries) {
        if (e.isDirectory) continue;
        if (cancelled_.load()) {
            abortTreeBatch(batch);
            return -5;
        }
        ProgressFn adapter;
        if (progress)
            adapter = [&progress, index](std::uint64_t sent, std::uint64_t size) {
                // The final step is held back here and reported after the acknowledgement, so a
                // full count means the device has the file. An empty file still gets that one
                // report.
                if (sent < size) progress(index, sent, size);
            };
        const int rc = sendFile(hasher.take(index), adapter, e.relativePath, batch);
        if (rc != 0) {
            abortTreeBatch(batch);
            return rc;
        }
        if (progress) progress(index, e.size, e.size);
        ++index;
    }
    const int committed = commitTreeBatch(batch);
    // The batch is still active after a failed commit, so the device is told to drop it.
    if (committed != 0) abortTreeBatch(batch);
    return committed;
}

}  // namespace koc
