// FileChannel: receiving a folder tree. The tree is built in the owner's staging folder
// (stagingDirectory/tree-<batch>) below a directory descriptor; its files are written beside
// it under running partial names and moved to their places in it once verified (so a name of
// any allowed length can be received, and the tree holds only what the device announced). The
// tree is then published into the receive folder as one folder or item by item, with moves
// that never replace; a failed publication is rolled back as far as it can be. Receive
// thread, under receivesMutex_.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/log.h"
#include "files/dir_fd.h"
#include "files/file_channel.h"
#include "files/file_receive_entry.h"
#include "files/flat_json.h"

namespace koc {
namespace {

// Handles the messages of an incoming tree: it accepts the batch, records each announced folder
// and file in treePaths_, and publishes the result when the commit arrives. A batch is accepted
// only if it was expected beforehand, and entries must come after the folders that contain them.
// treePaths_ maps a path to whether it is a folder, and the counts and byte totals beside it
// decide whether a commit is complete. Begin, folder and commit messages are each answered with a
// code, 0 for success. resetTreeReceive returns the state to idle after a failure.
constexpr int kMaxFreeNameTries = 999;

// Whether `path` collides (ignoring case) with a key, and whether every parent is a folder key.
bool collides(const std::map<std::string, bool>& paths, const std::string& path) {
    // The map orders keys by their exact characters, so a lookup of "Docs" would miss "docs";
    // hence the walk over the keys.
    for (const auto& [key, dir] : paths)
        if (pathEqualsIgnoreCase(key, path)) return true;
    return false;
}

bool parentsPresent(const std::map<std::string, bool>& paths, const std::string& path) {
    // For "a/b/c.txt" this checks "a" and then "a/b". A name without a slash has no parent to find
    // and passes. A file under the parent's name does not count.
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string parent = path.substr(0, slash);
        bool found = false;
        for (const auto& [key, dir] : paths)
            if (dir && pathEqualsIgnoreCase(key, parent)) found = true;
        if (!found) return false;
    }
    return true;
}

// A folder is never split; a file at its last '.', unless that is its only one and leads.
std::string itemCandidate(const std::string& name, bool directory, int n) {
    // The first try is the plain name; numbering starts at 1.
    if (n == 0) return name;
    // "a.tar.gz" is split into "a.tar" and ".gz", while ".profile" is numbered as a whole because
    // its only dot leads.
    const std::size_t dot = name.rfind('.');
    if (directory || dot == std::string::npos || dot == 0) return numberedName(name, {}, n);
    return numberedName(std::string_view(name).substr(0, dot), std::string_view(name).substr(dot), n);
}

}  // namespace

void FileChannel::onTreeBegin(const std::string& payload) {
    std::lock_guard lock(receivesMutex_);
    const std::string batch = jsonGetString(payload, "batch");
    const std::string root = jsonGetString(payload, "root");
    TreePublishMode mode = TreePublishMode::Directory;
    const bool validMode = parsePublishMode(payload, mode);
    const std::int64_t count = jsonGetInt(payload, "count");
    const std::int64_t total = jsonGetInt(payload, "totalBytes");
    std::string expected;
    bool expectedItems = false;
    {
        // batchMutex_ is taken while receivesMutex_ is held. Keep this order, since taking them
        // the other way round elsewhere could deadlock.
        std::lock_guard batchLock(batchMutex_);
        expected = expectedTreeBatch_;
        expectedItems = expectedItemsMode_;
    }
    const bool safeBatch = !batch.empty() && isValidBatchName(batch);
    // One tree is received at a time, and it must match the expected batch and mode. The signs are
    // tested before the casts, because a negative number would turn into a huge unsigned one.
    const bool accept = treeBatch_.empty() && safeBatch && !root.empty() && validMode && !expected.empty() &&
                        expected == batch && (mode == TreePublishMode::Items) == expectedItems && count >= 0 &&
                        static_cast<std::uint64_t>(count) <= kMaxTreeEntries && total >= 0 &&
                        static_cast<std::uint64_t>(total) <= kMaxTransferBytes && stagingFd_ >= 0 &&
                        receiveFd_ >= 0 && authenticated_.load();
    int code = 0;
    if (!accept) {
        appLog(stderr,
               "[FileCh] tree BEGIN rejected: active=%d safeBatch=%d root=%d validMode=%d batchMatch=%d modeMatch=%d "
               "entries=%lld bytes=%lld receiveDir=%d open=%d\n",
               treeBatch_.empty() ? 0 : 1, safeBatch ? 1 : 0, root.empty() ? 0 : 1, validMode ? 1 : 0,
               !expected.empty() && expected == batch ? 1 : 0, (mode == TreePublishMode::Items) == expectedItems ? 1 : 0,
               static_cast<long long>(count), static_cast<long long>(total), receiveFd_ >= 0 ? 1 : 0,
               authenticated_.load() ? 1 : 0);
        // A rejected begin changes no state, so a tree already under way goes on.
        code = -1;
    } else {
        // Set before the folder is made, so that resetTreeReceive knows what to remove if that
        // fails.
        treeBatch_ = batch;
        treeRootName_ = safeReceiveFileName(root);
        treeItemsMode_ = mode == TreePublishMode::Items;
        treeExpectedCount_ = static_cast<std::uint32_t>(count);
        treeTotalBytes_ = static_cast<std::uint64_t>(total);
        treeCompletedBytes_ = treeAcceptedBytes_ = 0;
        treeStagingName_ = "tree-" + batch;
        // mkdirat also fails if the name already exists, so an old folder is never reused as a
        // tree. O_NOFOLLOW makes the open fail if the name has become a symbolic link.
        if (::mkdirat(stagingFd_, treeStagingName_.c_str(), 0777) == 0 &&
            (treeFd_ = ::openat(stagingFd_, treeStagingName_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) >= 0) {
            std::lock_guard batchLock(batchMutex_);
            // Set only once the tree folder is open, so a failed begin leaves no active batch.
            activeBatch_ = batch;
        } else {
            appLog(stderr, "[FileCh] tree BEGIN create directory failed: winError=%lu\n",
                   static_cast<unsigned long>(errno));
            // This clears the expected batch as well, so another begin is refused until a new
            // expectation is set.
            resetTreeReceive();
            code = -2;
        }
    }
    (void)sendLine("CLIPFILE_BATCH_READY",
                   "{\"batch\":\"" + jsonEscape(batch) + "\",\"code\":" + std::to_string(code) + "}");
}

void FileChannel::onTreeDirectory(const std::string& payload) {
    std::lock_guard lock(receivesMutex_);
    const std::string batch = jsonGetString(payload, "batch");
    const std::string path = jsonGetString(payload, "path");
    const bool batchMatch = !treeBatch_.empty() && batch == treeBatch_;
    const bool safe = isSafeRelativePath(path);
    // Folders and files share the announced count: with 3 expected and 3 recorded, a fourth entry
    // of either kind is refused.
    const bool room = treePaths_.size() < treeExpectedCount_;
    const bool collision = collides(treePaths_, path);
    const bool parents = parentsPresent(treePaths_, path);
    int code = 0;
    if (!batchMatch || !safe || !room || collision || !parents) {
        appLog(stderr,
               "[FileCh] tree DIR rejected: batchMatch=%d active=%d safePath=%d pathBytes=%zu entries=%zu expected=%u "
               "collision=%d parents=%d\n",
               batchMatch ? 1 : 0, treeBatch_.empty() ? 0 : 1, safe ? 1 : 0, path.size(), treePaths_.size(),
               treeExpectedCount_, collision ? 1 : 0, parents ? 1 : 0);
        code = -1;
    } else if (makeDirectoriesAt(treeFd_, path, true)) {
        // Recorded only after the folder exists. A refused or failed folder stays missing from the
        // map, so the commit cannot reach the expected count without it.
        treePaths_[path] = true;
    } else {
        appLog(stderr, "[FileCh] tree DIR create directory failed: winError=%lu pathBytes=%zu\n",
               static_cast<unsigned long>(errno), path.size());
        code = -2;
    }
    (void)sendLine("CLIPFILE_DIR_ACK", "{\"batch\":\"" + jsonEscape(batch) + "\",\"path\":\"" + jsonEscape(path) +
                                           "\",\"code\":" + std::to_string(code) + "}");
}

bool FileChannel::acceptTreeFile(ReceiveEntry& e) {
    const std::string& path = e.relativePath;
    if (treeBatch_.empty() || e.batch != treeBatch_ || !isSafeRelativePath(path)) return false;
    if (treePaths_.size() >= treeExpectedCount_ || collides(treePaths_, path) || !parentsPresent(treePaths_, path))
        return false;
    if (treeCompletedFiles_.size() >= treeExpectedCount_) return false;
    // Announced bytes count, not only finished ones: files still arriving would otherwise
    // each be let in against the same free room and fill the cache far past the limit.
    if (e.size > kMaxTransferBytes - treeAcceptedBytes_) {
        limitRefusals_.fetch_add(1);
        e.overLimits = true;
        return false;
    }
    if (!makeDirectoriesAt(treeFd_, path, false)) return false;
    e.name = safeReceiveFileName(path);
    // The path is taken when the file is announced, not when it is complete, so a second file with
    // a colliding name is refused while the first is still arriving.
    treePaths_[path] = false;
    return true;
}

void FileChannel::onTreeCommit(const std::string& payload) {
    std::lock_guard lock(receivesMutex_);
    const std::string batch = jsonGetString(payload, "batch");
    std::size_t folders = 0;
    for (const auto& [key, dir] : treePaths_) folders += dir ? 1 : 0;
    // The map also holds files still arriving, so finished files are counted separately. With 3
    // entries expected, 1 folder and 2 files fill the map at once, but the second sum stays below
    // 3 until both files are done.
    const bool ok = !batch.empty() && batch == treeBatch_ && !cancelled_.load() &&
                    treePaths_.size() == treeExpectedCount_ &&
                    folders + treeCompletedFiles_.size() == treeExpectedCount_ &&
                    treeCompletedBytes_ == treeTotalBytes_;
    int code = -1;
    if (!ok) {
        appLog(stderr,
               "[FileCh] tree COMMIT rejected: batchMatch=%d validBatch=%d cancelled=%d entries=%zu expected=%u "
               "completedFiles=%zu bytes=%llu expectedBytes=%llu\n",
               batch == treeBatch_ ? 1 : 0, batch.empty() ? 0 : 1, cancelled_.load() ? 1 : 0, treePaths_.size(),
               treeExpectedCount_, treeCompletedFiles_.size(), static_cast<unsigned long long>(treeCompletedBytes_),
               static_cast<unsigned long long>(treeTotalBytes_));
    } else {
        code = publishTree();
    }
    if (code != 0) {
        appLog(stderr, "[FileCh] tree publish failed: code=%d partial=%d\n", code, treePartial_.load() ? 1 : 0);
        // Every failure ends the tree, a rejected commit included, and the staging folder is dealt
        // with before the sender hears of it.
        resetTreeReceive();
    }
    (void)sendLine("CLIPFILE_BATCH_DONE",
                   "{\"batch\":\"" + jsonEscape(batch) + "\",\"code\":" + std::to_string(code) + "}");
    // This repeats the clearing of resetTreeReceive without its removals, because the records now
    // point to published files.
    if (code == 0) {
        treeBatch_.clear();
        treeRootName_.clear();
        treeItemsMode_ = false;
        treeExpectedCount_ = 0;
        treeTotalBytes_ = treeCompletedBytes_ = treeAcceptedBytes_ = 0;
        treePaths_.clear();
        treeCompletedFiles_.clear();
        treeStagingName_.clear();
        // Closed only after publishTree, whose item moves start from this descriptor.
        if (treeFd_ >= 0) ::close(treeFd_);
        treeFd_ = -1;
        std::lock_guard batchLock(batchMutex_);
        activeBatch_.clear();
        expectedTreeBatch_.clear();
        expectedItemsMode_ = false;
    }
}

int FileChannel::publishTree() {
    if (!treeItemsMode_) {
        std::string target;
        // Up to 1000 names are tried: the plain one and 999 numbered ones.
        for (int n = 0; n <= kMaxFreeNameTries && target.empty(); ++n) {
            const std::string candidate = itemCandidate(treeRootName_, true, n);
            if (entryExistsAt(receiveFd_, candidate)) continue;
            // The look above saves a pointless move, but this call decides: if the name was taken
            // in between, it fails with EEXIST and the next number is tried. A rename works only
            // within one file system, so staging and receive folder must share one; otherwise the
            // result is -3.
            if (::renameat2(stagingFd_, treeStagingName_.c_str(), receiveFd_, candidate.c_str(), RENAME_NOREPLACE) == 0)
                target = candidate;
            else if (errno != EEXIST) {
                appLog(stderr, "[FileCh] tree root publish move failed: winError=%lu\n", static_cast<unsigned long>(errno));
                return -3;
            }
        }
        if (target.empty()) return -2;
        const std::string base = receiveDirectory_ + "/" + target;
        // The files moved along with their folder, so their records need the new base: "a/b.txt"
        // under target "T" becomes T/a/b.txt in the receive folder.
        for (ReceivedFile& r : receivedFiles_)
            if (!r.relativePath.empty() && r.id != treeBatch_) r.path = base + "/" + r.relativePath;
        // One record stands for the whole tree. It keeps the root name as received, while its path
        // holds the name actually chosen.
        receivedFiles_.push_back(ReceivedFile{treeBatch_, treeRootName_, base, "", treeTotalBytes_, true});
        return 0;
    }
    // Items: each top-level item gets a free name of its own.
    std::map<std::string, bool> top;
    for (const auto& [key, dir] : treePaths_) {
        const std::size_t slash = key.find('/');
        const std::string first = key.substr(0, slash);
        // An item is a folder if it was announced as one or if something lies below it:
        // "docs/a.txt" makes "docs" a folder, and "a.txt" alone stays a file.
        top[first] = top[first] || (slash == std::string::npos ? dir : true);
    }
    std::map<std::string, std::string> published;
    std::vector<std::string> used;
    int code = 0;
    for (const auto& [name, dir] : top) {
        std::string chosen;
        // All names are chosen before anything moves, so running out of them leaves the receive
        // folder untouched.
        for (int n = 0; n <= kMaxFreeNameTries && chosen.empty(); ++n) {
            const std::string candidate = itemCandidate(name, dir, n);
            bool taken = entryExistsAt(receiveFd_, candidate);
            // A numbered name must not take the name of another incoming item, even one whose turn
            // has not come yet.
            for (const auto& [other, d] : top)
                if (other != name && pathEqualsIgnoreCase(other, candidate)) taken = true;
            for (const std::string& u : used)
                if (pathEqualsIgnoreCase(u, candidate)) taken = true;
            if (!taken) chosen = candidate;
        }
        if (chosen.empty()) {
            code = -2;
            break;
        }
        used.push_back(chosen);
        published[name] = chosen;
    }
    std::vector<std::pair<std::string, std::string>> moved;  // (destination, source)
    if (code == 0) {
        for (const auto& [name, destination] : published) {
            // A name taken since the choice is not replaced by another here; the failure ends the
            // moves and starts the rollback.
            if (::renameat2(treeFd_, name.c_str(), receiveFd_, destination.c_str(), RENAME_NOREPLACE) != 0) {
                appLog(stderr, "[FileCh] tree item publish move failed: winError=%lu moved=%zu\n",
                       static_cast<unsigned long>(errno), moved.size());
                code = -3;
                break;
            }
            moved.emplace_back(destination, name);
        }
    }
    if (code != 0) {
        // From here on the map holds only the items that could not be moved back, and the record
        // updates below rely on that.
        published.clear();
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
            if (::renameat2(receiveFd_, it->first.c_str(), treeFd_, it->second.c_str(), RENAME_NOREPLACE) != 0) {
                published[it->second] = it->first;
                treePartial_.store(true);
            }
        }
        // Everything is back in the tree folder, so the records still fit and resetTreeReceive can
        // discard both.
        if (published.empty()) return code;
    }
    std::vector<ReceivedFile> kept;
    for (ReceivedFile& r : receivedFiles_) {
        if (r.relativePath.empty()) {
            kept.push_back(r);
            continue;
        }
        const std::size_t slash = r.relativePath.find('/');
        const auto it = published.find(r.relativePath.substr(0, slash));
        // The item went back to staging and will be removed with it, so its record is dropped.
        if (it == published.end()) continue;
        // The first part is replaced by the chosen name and the rest is kept: with "docs"
        // published as "D", "docs/a.txt" becomes D/a.txt. A top-level file has no rest.
        r.path = receiveDirectory_ + "/" + it->second + (slash == std::string::npos ? "" : r.relativePath.substr(slash));
        kept.push_back(r);
    }
    for (const auto& [key, dir] : treePaths_) {
        if (!dir) continue;
        const std::size_t slash = key.find('/');
        const auto it = published.find(key.substr(0, slash));
        if (it == published.end()) continue;
        // Folders get records of their own with size 0, so an empty folder is reported too.
        kept.push_back(ReceivedFile{treeBatch_, baseName(key),
                                    receiveDirectory_ + "/" + it->second +
                                        (slash == std::string::npos ? "" : key.substr(slash)),
                                    key, 0, true});
    }
    // Items have no common folder of their own, so the record for the whole batch points to the
    // receive folder.
    kept.push_back(ReceivedFile{treeBatch_, treeRootName_, receiveDirectory_, "", treeTotalBytes_, true});
    receivedFiles_ = std::move(kept);
    if (code == 0) {
        // A failed cleanup is only logged, since the items are already in place.
        if (!removeTreeAt(stagingFd_, treeStagingName_))
            appLog(stderr, "[FileCh] published tree temporary directory cleanup failed\n");
        return 0;
    }
    return code;  // partly published: treePartial_ is set and the records say what stayed
}

void FileChannel::resetTreeReceive() {
    // The removal and the record search below both need the staging name, so it must be cleared
    // after them.
    if (!treeStagingName_.empty() && stagingFd_ >= 0) (void)removeTreeAt(stagingFd_, treeStagingName_);
    if (treeFd_ >= 0) ::close(treeFd_);
    treeFd_ = -1;
    // Records of the discarded tree would point into the removed staging folder.
    if (!treeStagingName_.empty()) {
        // The closing slash keeps similar names apart: without it "tree-1" would also match paths
        // in "tree-12". Records of items left in the receive folder after a partial publication
        // lie outside this prefix and stay.
        const std::string prefix = stagingDirectory_ + "/" + treeStagingName_ + "/";
        std::erase_if(receivedFiles_, [&](const ReceivedFile& r) { return r.path.rfind(prefix, 0) == 0; });
    }
    treeBatch_.clear();
    treeRootName_.clear();
    treeStagingName_.clear();
    treePaths_.clear();
    treeCompletedFiles_.clear();
    treeItemsMode_ = false;
    treeExpectedCount_ = 0;
    treeTotalBytes_ = treeCompletedBytes_ = treeAcceptedBytes_ = 0;
    // Taken inside receivesMutex_, in the same order as in onTreeBegin.
    std::lock_guard batchLock(batchMutex_);
    activeBatch_.clear();
    expectedTreeBatch_.clear();
    expectedItemsMode_ = false;
}

}  // namespace koc
