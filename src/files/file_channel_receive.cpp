// FileChannel: receiving files the device pushes after a pull. Partial files, of flat and
// tree files alike, are written in the owner's staging folder under a running index, never
// under a name the device chose (a tree file's name may already use all the bytes a name may
// have, with no room for a suffix); only a file whose size and SHA-256 match is moved to its
// final name, with a move that never replaces. Receive thread, under receivesMutex_.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "files/dir_fd.h"
#include "files/file_channel.h"
#include "files/file_receive_entry.h"
#include "files/flat_json.h"

namespace koc {


namespace {

// onAdd admits only ids that pass this, which lets the later replies put the id into their JSON
// unescaped. Frames carry the id as a number and look it up in decimal, so a key has to be digits
// to be found. An empty string fails.
bool allDigits(const std::string& s) {
    if (s.empty()) return false;
    for (const char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// A SHA-256 digest is 32 bytes, hence 64 hex digits; either case passes, and onEnd lowers it
// before comparing.
bool isHexDigest(const std::string& s) {
    if (s.size() != 64) return false;
    for (const char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The flat rule: split at the last '.', so a leading dot gives an empty stem.
std::string flatCandidate(const std::string& name, int n) {
    // "a.tar.gz" splits into "a.tar" and ".gz", so the number goes before the last extension only.
    // A name without a dot is numbered as a whole.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return numberedName(name, {}, n);
    return numberedName(std::string_view(name).substr(0, dot), std::string_view(name).substr(dot), n);
}

// The plain name is tried as number 0, so up to 1,000 names are tried in all.
constexpr int kMaxFreeNameTries = 999;

}  // namespace

// A repeated call closes the earlier pair first. When just one folder opens, its descriptor is
// kept although the result is false; the destructor closes it, and onAdd refuses flat files while
// either one is missing.
bool FileChannel::setReceiveDirectories(const std::string& receiveDirectory, const std::string& stagingDirectory) {
    std::lock_guard lock(receivesMutex_);
    if (receiveFd_ >= 0) ::close(receiveFd_);
    if (stagingFd_ >= 0) ::close(stagingFd_);
    receiveFd_ = openDirectoryNoFollow(receiveDirectory);
    stagingFd_ = openDirectoryNoFollow(stagingDirectory);
    receiveDirectory_ = receiveDirectory;
    stagingDirectory_ = stagingDirectory;
    return receiveFd_ >= 0 && stagingFd_ >= 0;
}

void FileChannel::expectTree(const std::string& batch, bool itemsMode) {
    std::lock_guard lock(batchMutex_);
    expectedTreeBatch_ = batch;
    expectedItemsMode_ = itemsMode;
}

void FileChannel::expectFlatNames(std::map<std::string, std::string> namesById) {
    std::lock_guard lock(receivesMutex_);
    flatNames_ = std::move(namesById);
}

std::vector<ReceivedFile> FileChannel::receivedFiles() const {
    std::lock_guard lock(receivesMutex_);
    return receivedFiles_;
}

bool FileChannel::waitReceiveFinished(int timeoutMs) {
    std::unique_lock lock(queueMutex_);
    // True means only that waiting is over: a cancel or a lost link ends it as well, so the caller
    // has to ask receiveFinished and isCancelled for the reason.
    return queueCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return receiveFinished_.load() || cancelled_.load() || !linkStands();
    });
}

void FileChannel::reportReceiveUpdate(const ReceiveEntry& e, ReceiveUpdateKind kind, int code) {
    // The tap hears only about endings, and before the handler does. Verifying is left out because
    // the file can still go either way.
    if (receiveTap_ && (kind == ReceiveUpdateKind::Staged || kind == ReceiveUpdateKind::Failed ||
                        kind == ReceiveUpdateKind::Cancelled))
        receiveTap_->fileEnded(e.id, kind == ReceiveUpdateKind::Staged);
    if (!onReceiveUpdate_) return;
    onReceiveUpdate_(ReceiveUpdate{e.id, e.name, e.batch, e.relativePath, e.receivedBytes, e.size, kind, code,
                                   code == -10 && e.overLimits});
}

// Draining comes first: the writer may still hold queued chunks that use this descriptor and hash,
// and a closed descriptor number could be reused by another file. A second call finds no
// descriptor and no part name and removes nothing more.
void FileChannel::discardEntry(ReceiveEntry& e) {
    (void)writer_.drain(e.target);
    if (e.fd >= 0) {
        ::close(e.fd);
        e.fd = -1;
    }
    if (!e.partName.empty()) ::unlinkat(stagingFd_, e.partName.c_str(), 0);
    e.partName.clear();
    e.hashing = false;
}

// Builds the entry, settles its code, opens the part file and answers CLIPFILE_DATA_READY. Code 0
// means accepted. A refused file usually keeps its entry too, with the code set and no part file,
// so that its frames and its END are still matched and answered with that reason.
void FileChannel::onAdd(const std::string& payload) {
    std::lock_guard lock(receivesMutex_);
    const std::string id = jsonGetString(payload, "id");
    const std::int64_t size = jsonGetInt(payload, "size");
    const std::string batch = jsonGetString(payload, "batch");
    if (!allDigits(id) || size < 0) {
        appLog(stderr, "[FileCh] rx ADD invalid: idPresent=%d size=%lld batchPresent=%d\n", id.empty() ? 0 : 1,
               static_cast<long long>(size), batch.empty() ? 0 : 1);
        // This id may hold anything, so it is escaped here, unlike in the replies further down.
        if (!id.empty()) {
            setCurrentTransfer(id);
            (void)sendLine("CLIPFILE_ERROR", "{\"id\":\"" + jsonEscape(id) + "\",\"code\":-10}");
            clearCurrentTransfer(id);
        }
        return;
    }
    // A repeated ADD takes the place of its own entry and does not raise the number open, so the
    // cap does not apply to it.
    const bool replacing = activeReceives_.count(id) != 0;
    if (!replacing && activeReceives_.size() >= kMaxOpenReceives) {
        // Past the cap nothing is kept for it: its END finds no entry and is refused.
        appLog(stderr, "[FileCh] rx ADD over the open limit id=%s\n", logEscape(id).c_str());
        (void)sendLine("CLIPFILE_DATA_READY", "{\"id\":\"" + id + "\",\"accepted\":false,\"udp\":false}");
        return;
    }
    auto entry = std::make_unique<ReceiveEntry>();
    ReceiveEntry& e = *entry;
    e.id = id;
    e.expectedHash = jsonGetString(payload, "hash");
    e.batch = batch;
    e.relativePath = jsonGetString(payload, "path");
    e.size = static_cast<std::uint64_t>(size);
    // Names given through expectFlatNames apply to flat files only; a tree file keeps the
    // announced name. Whichever is chosen goes through safeReceiveFileName.
    const auto named = batch.empty() ? flatNames_.find(id) : flatNames_.end();
    e.name = safeReceiveFileName(named != flatNames_.end() ? named->second : jsonGetString(payload, "name"));
    if (!batch.empty()) {
        if (!acceptTreeFile(e)) e.code = -10;
    } else if (!treeBatch_.empty() || stagingFd_ < 0 || receiveFd_ < 0) {
        // A flat file is refused while a tree is being received, or when a folder could not be
        // opened.
        e.code = -10;
    } else if (flatAccepted_ >= kMaxFlatFiles || e.size > kMaxTransferBytes - flatBytes_) {
        // The size is compared with the room left instead of adding first, so a huge announced
        // size cannot wrap the sum. With a limit of 100 and 70 taken, a file of 30 still fits and
        // one of 31 is turned away.
        appLog(stderr, "[FileCh] rx ADD over the receive limits: files=%zu bytes=%llu\n", flatAccepted_,
               static_cast<unsigned long long>(flatBytes_ + e.size));
        limitRefusals_.fetch_add(1);
        e.code = -10;
        e.overLimits = true;
    }
    // The index moves on with each part name given, so a repeated ADD gets a new file, for example
    // 8.part, while the old entry still owns 7.part.
    if (e.code == 0) e.partName = std::to_string(nextPartIndex_++) + ".part";
    // A cancel overrides a refusal found above, so the device and the handler see the cancel as
    // the cause.
    if (cancelled_.load()) e.code = -18;
    else if (!isHexDigest(e.expectedHash)) e.code = -10;
    if (e.code != 0) e.partName.clear();
    if (e.code == 0 && !e.partName.empty()) {
        // O_EXCL demands a new file: a leftover or a link at that name makes the open fail rather
        // than be written through.
        e.fd = ::openat(stagingFd_, e.partName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        struct stat st {};
        if (e.fd < 0 || ::fstat(e.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            appLog(stderr, "[FileCh] rx open failed: tree=%d errno=%d\n", e.batch.empty() ? 0 : 1, errno);
            if (e.fd >= 0) {
                ::close(e.fd);
                e.fd = -1;
                ::unlinkat(stagingFd_, e.partName.c_str(), 0);
            }
            e.partName.clear();
            // Code -12 stands for local trouble with the part file: opening, writing, closing or
            // finishing its hash.
            e.code = -12;
        } else {
            e.sha.restart();
            e.hashing = true;
            // The writer works through these pointers into the entry, so the entry must stay at
            // its address until it is drained. It lives on the heap, and moving its unique_ptr
            // does not move it.
            e.target.fd = e.fd;
            e.target.sha = &e.sha;
            // The announced size is charged once the part file is open, not as bytes arrive, so
            // several open files cannot together pass the limit. For a flat file, neither
            // discardEntry nor onEnd gives the share back.
            if (e.batch.empty()) {
                ++flatAccepted_;
                flatBytes_ += e.size;
            } else {
                treeAcceptedBytes_ += e.size;
            }
        }
    }
    appLogVerbose(stderr, "[FileCh] rx ADD id=%s name='%s' size=%lld\n", logEscape(id).c_str(),
                  logEscape(e.name).c_str(), static_cast<long long>(size));
    if (replacing) {
        discardEntry(*activeReceives_[id]);
        activeReceives_.erase(id);
    }
    // After the replaced entry was drained, so the tap never counts its writes as this one's.
    if (receiveTap_ && e.fd >= 0) {
        // The tap gets a descriptor of its own, which is not closed here. If this open fails, the
        // receive goes on without the tap for this file.
        const int readFd = ::openat(stagingFd_, e.partName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (readFd >= 0) {
            receiveTap_->fileStarted(e.id, e.batch, e.relativePath, e.size, readFd);
            // The lambda holds copies of the tap's shared_ptr and the id, because it runs after
            // this method has returned.
            e.target.onWritten = [tap = receiveTap_, id](std::uint64_t bytes) { tap->fileWritten(id, bytes); };
        }
    }
    // The reference e stays valid after this move, since only the pointer changes hands.
    activeReceives_[id] = std::move(entry);
    setCurrentTransfer(id);
    reportReceiveUpdate(e, e.code == -18 ? ReceiveUpdateKind::Cancelled
                           : e.code != 0 ? ReceiveUpdateKind::Failed
                                         : ReceiveUpdateKind::Progress,
                        e.code);
    (void)sendLine("CLIPFILE_DATA_READY",
                   "{\"id\":\"" + id + "\",\"accepted\":" + (e.code == 0 ? "true" : "false") + ",\"udp\":false}");
    appLog(stderr, "[FileCh] receive path id=%s accepted=%d udp=%d\n", id.c_str(), e.code == 0 ? 1 : 0, 0);
}

// Checks a frame against its entry and queues it for the writer. The entry's first error code is
// mostly kept, and a failed entry takes no more data but stays in the map until its END or the end
// of the receive.
bool FileChannel::onChunk(const std::string& id, std::uint64_t offset,
                          std::shared_ptr<const std::vector<std::uint8_t>> chunk) {
    std::lock_guard lock(receivesMutex_);
    const std::uint8_t* data = chunk->data();
    // Taken before the chunk is moved into lastChunk below, as the length is still needed after
    // that.
    const std::size_t length = chunk->size();
    const auto it = activeReceives_.find(id);
    if (it == activeReceives_.end()) {
        appLog(stderr, "[FileCh] rx chunk without ADD id=%s\n", id.c_str());
        return false;
    }
    ReceiveEntry& e = *it->second;
    // A resent chunk would otherwise count as misaligned, since receivedBytes has already passed
    // its offset. It is neither written nor reported again.
    if (e.lastChunk && e.lastChunkOffset == offset && e.lastChunk->size() == length &&
        std::memcmp(e.lastChunk->data(), data, length) == 0)
        return true;  // an exact repeat of the last chunk
    // Testing offset <= size first keeps the subtraction from wrapping. With size 10 and 6 bytes
    // received, offset 6 with 4 bytes passes; 5 bytes would overrun, and offset 5 is out of order.
    const bool inOrder = offset == e.receivedBytes && offset <= e.size && length <= e.size - offset;
    if (!inOrder) {
        appLog(stderr, "[FileCh] rx chunk misaligned: id=%s offset=%llu expect=%llu\n", id.c_str(),
               static_cast<unsigned long long>(offset), static_cast<unsigned long long>(e.receivedBytes));
        if (e.code == 0) e.code = -11;
    }
    if (e.code == 0 && e.fd >= 0) {
        // Writes run on behind this thread, so a failed one shows up at a later chunk, or at the
        // drain in onEnd if no chunk follows.
        if (writer_.failed(e.target)) {
            e.code = -12;
            discardEntry(e);
        } else {
            // The framing's own copy, shared by the writer and the repeat check; the receive
            // thread goes back to the link while the chunk is written and hashed.
            writer_.push(e.target, chunk);
            e.lastChunkOffset = offset;
            e.lastChunk = std::move(chunk);
        }
    }
    // receivedBytes follows the frame's offset even for a failed entry, so a report shows how far
    // the device has got. An offset so close to the 64-bit limit that the sum would wrap gives -13
    // instead.
    if (offset > UINT64_MAX - length) e.code = -13;
    else e.receivedBytes = offset + length;
    ReceiveUpdateKind kind = e.code != 0 ? ReceiveUpdateKind::Failed : ReceiveUpdateKind::Progress;
    // The part file goes at once, but the entry stays with its code, so that a later END still
    // finds it and ends it as cancelled.
    if (cancelled_.load()) {
        if (e.code == 0) e.code = -18;
        discardEntry(e);
        kind = ReceiveUpdateKind::Cancelled;
    }
    reportReceiveUpdate(e, kind, e.code);
    return e.code == 0;
}

bool FileChannel::publishFlatFile(ReceiveEntry& e, std::string& finalPath) {
    // A name taken meanwhile (by anything, a link too) only moves the search on: the move
    // itself refuses to replace.
    for (int n = 0; n <= kMaxFreeNameTries; ++n) {
        const std::string candidate = n == 0 ? e.name : flatCandidate(e.name, n);
        // This check only saves a pointless move; the rename below decides.
        if (entryExistsAt(receiveFd_, candidate)) continue;
        if (::renameat2(stagingFd_, e.partName.c_str(), receiveFd_, candidate.c_str(), RENAME_NOREPLACE) == 0) {
            finalPath = receiveDirectory_ + "/" + candidate;
            e.partName.clear();
            return true;
        }
        // Only a taken name is worth another number. Other errors, such as EXDEV when staging and
        // receive folder lie on different file systems, would repeat for each candidate.
        if (errno != EEXIST) break;
    }
    appLog(stderr, "[FileCh] rx rename failed errno=%d\n", errno);
    return false;
}

// Settles one file: drain, size, hash, close, move, then report and reply. The order matters,
// because each step relies on the one before and the file gets its final name only when all have
// passed.
void FileChannel::onEnd(const std::string& payload) {
    std::lock_guard lock(receivesMutex_);
    const std::string id = jsonGetString(payload, "id");
    const auto it = activeReceives_.find(id);
    if (it == activeReceives_.end()) {
        appLog(stderr, "[FileCh] rx END unknown id=%s\n", logEscape(id).c_str());
        if (cancelled_.load()) (void)sendLine("CLIPFILE_ABORT", "{\"id\":\"" + jsonEscape(id) + "\",\"code\":-18}");
        else (void)sendLine("CLIPFILE_ERROR", "{\"id\":\"" + jsonEscape(id) + "\",\"code\":-10}");
        return;
    }
    // Out of the map first, so the entry is gone whichever way this ends and failActiveReceives
    // cannot report it a second time.
    std::unique_ptr<ReceiveEntry> owned = std::move(it->second);
    activeReceives_.erase(it);
    ReceiveEntry& e = *owned;
    reportReceiveUpdate(e, ReceiveUpdateKind::Verifying, e.code);
    if (cancelled_.load() && e.code == 0) e.code = -18;
    // The hash and the descriptor belong to the writer until this returns; finishing or closing
    // sooner would miss queued chunks.
    if (!writer_.drain(e.target) && e.code == 0) e.code = -12;
    if (e.code == 0 && e.receivedBytes != e.size) {
        appLog(stderr, "[FileCh] rx size mismatch: %llu/%llu\n", static_cast<unsigned long long>(e.receivedBytes),
               static_cast<unsigned long long>(e.size));
        e.code = -13;
    }
    if (e.code == 0) {
        // A digest the library could not finish is a local failure, not the device's.
        const auto digest = e.sha.finish();
        if (!digest) e.code = -12;
        else if (digestHex(digest->data()) != lower(e.expectedHash)) e.code = -14;
    }
    if (e.fd >= 0) {
        // The result counts, because some file systems report a failed write only at close. It
        // therefore comes before the move to the final name.
        const int rc = ::close(e.fd);
        e.fd = -1;
        if (rc != 0 && e.code == 0) e.code = -12;
    }
    std::string finalPath;
    if (e.code == 0) {
        if (e.batch.empty()) {
            if (!publishFlatFile(e, finalPath)) e.code = -15;
        } else {
            // The staging folder holds the tree's folder, so this move stays on one file system.
            const std::string target = e.relativePath;
            // The path is resolved below the tree's own folder, so a directory missing on the way
            // fails the move and gives -15, as does a name already taken.
            if (::renameat2(stagingFd_, e.partName.c_str(), treeFd_, target.c_str(), RENAME_NOREPLACE) == 0) {
                e.partName.clear();
                finalPath = stagingDirectory_ + "/" + treeStagingName_ + "/" + target;
            } else {
                appLog(stderr, "[FileCh] rx rename failed errno=%d\n", errno);
                e.code = -15;
            }
        }
        if (e.code == 0) {
            receivedFiles_.push_back(ReceivedFile{e.id, e.name, finalPath, e.batch.empty() ? "" : e.relativePath,
                                                  e.size, false});
            if (!e.batch.empty()) {
                // Counted only after the move, so the tree's totals hold files that are really in
                // place.
                treeCompletedFiles_.insert(e.relativePath);
                treeCompletedBytes_ += e.size;
            }
            appLogVerbose(stderr, "[FileCh] rx staged: '%s' -> %s\n", logEscape(e.name).c_str(),
                          logEscape(finalPath).c_str());
        }
    }
    // The descriptor is closed by now, so what remains is to delete the part file.
    if (e.code != 0) discardEntry(e);
    e.hashing = false;
    if (e.code == 0) {
        reportReceiveUpdate(e, ReceiveUpdateKind::Staged, 0);
    } else if (e.code == -18) {
        reportReceiveUpdate(e, ReceiveUpdateKind::Cancelled, -18);
        // A cancelled file is answered with an abort rather than an error. If cancel has already
        // sent one for this transfer, no second goes out.
        abortCurrentTransfer(-18);
    } else {
        reportReceiveUpdate(e, ReceiveUpdateKind::Failed, e.code);
    }
    if (e.code == 0) {
        // The file stays where it was moved and listed in receivedFiles_; the handler gets this
        // failure after the Staged report.
        if (sendLine("CLIPFILE_ACK", "{\"id\":\"" + id + "\"}") != 0) reportReceiveUpdate(e, ReceiveUpdateKind::Failed, -19);
    } else if (e.code != -18) {
        (void)sendLine("CLIPFILE_ERROR", "{\"id\":\"" + id + "\",\"code\":" + std::to_string(e.code) + "}");
    }
    // Has no effect when another ADD has since become the current transfer.
    clearCurrentTransfer(id);
}

// Takes receivesMutex_ itself, which is not recursive, so a caller must have released it. That is
// why failChannel and onReceiveDone hold it only in an inner block.
void FileChannel::failActiveReceives(ReceiveUpdateKind kind, int code) {
    std::lock_guard lock(receivesMutex_);
    for (auto& [id, entry] : activeReceives_) {
        // One that failed already (refused at its ADD, broken by a frame) ended with its own
        // reason then; the device may well never END a file it was refused.
        if (entry->code == 0) reportReceiveUpdate(*entry, kind, code);
        discardEntry(*entry);
        clearCurrentTransfer(id);
    }
    activeReceives_.clear();
    if (!treeBatch_.empty()) resetTreeReceive();
}

void FileChannel::onReceiveDone(const std::string& payload) {
    const std::int64_t count = jsonGetInt(payload, "count");
    // The count is clamped to what an int holds: 3,000,000,000 becomes 2,147,483,647, and a
    // negative one becomes 0.
    remoteFileCount_.store(count < 0 ? 0 : static_cast<int>(std::min<std::int64_t>(count, INT32_MAX)));
    std::size_t local = 0;
    bool tree = false;
    {
        std::lock_guard lock(receivesMutex_);
        local = receivedFiles_.size();
        tree = !treeBatch_.empty();
    }
    appLog(stderr, "[FileCh] receive finished: remoteCount=%lld localEntries=%zu activeTree=%d partial=%d\n",
           static_cast<long long>(count), local, tree ? 1 : 0, treePartial_.load() ? 1 : 0);
    // Files still open now never had their END, so they fail with -17. This precedes the finished
    // flag, so a woken waiter finds no entry still pending.
    failActiveReceives(ReceiveUpdateKind::Failed, -17);
    {
        // The flag is set under the waiters' mutex: otherwise a waiter that had just tested it
        // could fall asleep after the notify and miss it.
        std::lock_guard lock(queueMutex_);
        receiveFinished_.store(true);
    }
    queueCv_.notify_all();
}

}  // namespace koc
