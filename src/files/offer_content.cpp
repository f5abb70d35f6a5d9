/*
 * Checks an offer's entries and serves their bytes to blocking readers while the receive is still
 * writing them. An entry's index is the same in the mount list, the file states and the lookup
 * maps. The first read starts the receive; tap calls then fill in the file states and wake waiting
 * readers, which test their conditions again. One mutex and one condition variable serve all
 * files, so progress on one file also extends the wait for the others.
 */
#include "files/offer_content.h"

#include <unistd.h>

#include <cerrno>

#include "files/path_rules.h"

namespace koc {

// Owns one file descriptor and closes it with the last reference. A reader keeps its own
// reference, so replacing the file's state cannot close the descriptor under a running pread.
struct OfferContent::Descriptor {
    explicit Descriptor(int value) : fd(value) {}
    ~Descriptor() { ::close(fd); }
    const int fd;
};

namespace {

// The offer rules of the clipboard entries again, on the form the mount will show: a
// program reads these names from disk, so a rule broken here is never served.
bool checkEntries(const QList<VirtualFileEntry>& entries, const QStringList& ids, bool tree,
                  std::vector<platform::MountEntry>* out, std::string* reason) {
    const auto refuse = [reason](const char* why) {
        if (reason) *reason = why;
        return false;
    };
    // One more than the file limit, because an offer in directory mode has its root folder in
    // front of the items. Files alone are counted again after the loop.
    if (entries.isEmpty() || entries.size() > kMaxOfferEntries + 1) return refuse("entry count");
    int files = 0;
    qint64 total = 0;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const VirtualFileEntry& e = entries[i];
        const QString path = QString(e.relativePath).replace('\\', '/');
        const QByteArray utf8 = path.toUtf8();
        if (!isSafeRelativePath(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size()))))
            return refuse("unsafe path");
        for (const QString& part : path.split('/'))
            if (!isSafeWindowsName(part)) return refuse("unsafe name");
        // Case is ignored, so A.txt and a.txt collide.
        for (qsizetype j = 0; j < i; ++j)
            if (sameWindowsName(QString(entries[j].relativePath).replace('\\', '/'), path)) return refuse("repeated name");
        // The parent must stand earlier in the list, spelled the same. Looking one level up is
        // enough: for a/b/c the entry a/b was itself accepted only after a.
        const qsizetype slash = path.lastIndexOf('/');
        if (slash > 0) {
            const QString parent = path.left(slash);
            bool found = false;
            for (qsizetype j = 0; j < i; ++j)
                found = found || (entries[j].isDirectory && QString(entries[j].relativePath).replace('\\', '/') == parent);
            if (!found) return refuse("entry without its folder");
        }
        if (e.isDirectory) {
            if (e.size != 0 || e.fileIndex != -1) return refuse("folder with a size");
        } else {
            // A file's index is its position in the whole list, folders included. Comparing with
            // the remaining budget instead of adding first keeps the sum from overflowing.
            if (e.fileIndex != i || e.size < 0 || e.size > kMaxOfferBytes - total) return refuse("size");
            if (tree && e.sourcePath.isEmpty()) return refuse("tree file without its path");
            total += e.size;
            ++files;
        }
        out->push_back(platform::MountEntry{utf8.toStdString(), static_cast<std::uint64_t>(e.isDirectory ? 0 : e.size),
                                            e.isDirectory});
    }
    if (files > kMaxOfferEntries) return refuse("file count");
    // Flat offers pair ids[j] with entries[j], so the first entries must all be files. indexOf
    // finds the first equal id, which exposes a repeated one.
    if (!tree) {
        if (ids.size() != files) return refuse("ids");
        for (qsizetype j = 0; j < ids.size(); ++j)
            if (entries[j].isDirectory || !isValidTransferId(ids[j], 128) || ids.indexOf(ids[j]) != j)
                return refuse("ids");
    }
    return true;
}

}  // namespace

std::shared_ptr<OfferContent> OfferContent::create(const QList<VirtualFileEntry>& entries, const QStringList& ids,
                                                   bool tree, Options options, std::string* reason) {
    std::vector<platform::MountEntry> mounted;
    if (!checkEntries(entries, ids, tree, &mounted, reason)) return nullptr;
    // The constructor is private, which rules out make_shared.
    std::shared_ptr<OfferContent> content(new OfferContent(std::move(mounted), std::move(options)));
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (entries[i].isDirectory) continue;
        // Tree files are announced by path and flat ones by id; fileStarted picks the map in the
        // same way.
        if (tree) content->treeByPath_[entries[i].sourcePath.toStdString()] = static_cast<std::size_t>(i);
        else content->flatById_[ids[i].toStdString()] = static_cast<std::size_t>(i);
    }
    return content;
}

OfferContent::OfferContent(std::vector<platform::MountEntry> entries, Options options)
    : mountEntries_(std::move(entries)), options_(std::move(options)), files_(mountEntries_.size()) {}

OfferContent::~OfferContent() = default;

bool OfferContent::pullStarted() const {
    std::lock_guard lock(mutex_);
    return pullStarted_;
}

void OfferContent::touch() {
    lastActivity_ = Clock::now();
    changed_.notify_all();
}

long OfferContent::read(std::size_t index, std::uint64_t offset, std::size_t size, char* out,
                        const std::atomic<bool>& interrupted) {
    if (index >= mountEntries_.size()) return -EIO;
    if (mountEntries_[index].isDirectory) return -EISDIR;
    const std::uint64_t fileSize = mountEntries_[index].size;
    // Clips the range to the file without adding a large size to offset: offset 900 and size 4096
    // in a 1000-byte file end at 1000. An offset past the end gives an empty range.
    const std::uint64_t end = offset >= fileSize ? fileSize : offset + std::min<std::uint64_t>(size, fileSize - offset);
    std::unique_lock lock(mutex_);
    // The flag is set under the lock, so one reader calls pull while others go on to wait. The
    // lock is released around the call because the tap needs the same mutex.
    if (!pullStarted_ && !abandoned_ && !ended_) {
        pullStarted_ = true;
        touch();
        lock.unlock();
        const bool pulled = options_.pull && options_.pull();
        lock.lock();
        if (!pulled) {
            ended_ = true;
            changed_.notify_all();
        }
    }
    std::shared_ptr<Descriptor> fd;
    for (;;) {
        File& f = files_[index];
        // The order matters: abandoning beats a verified file, but a verified file is still served
        // after the receive has ended.
        if (interrupted.load()) return -EINTR;
        if (abandoned_) return -EIO;
        // A whole file at once; of one still arriving, the bytes before its end as soon as
        // they are written, and nothing once it failed.
        if (f.fd && f.verified) {
            fd = f.fd;
            break;
        }
        if (f.failed || ended_) return -EIO;
        // With 600 of 1000 bytes written, a read of 0 to 512 is served now. A read that touches
        // byte 1000 waits for verification, even when all bytes are written; so does any read of
        // an empty file.
        if (f.fd && end < fileSize && f.written >= end) {
            fd = f.fd;
            break;
        }
        // Computed anew after each wake-up, since activity may have moved the deadline on.
        const Clock::time_point deadline = lastActivity_ + options_.idleLimit;
        if (Clock::now() >= deadline) {
            // Nothing came for the whole idle limit: the receive gives up at the same limit,
            // so no read of this offer waits any longer.
            ended_ = true;
            changed_.notify_all();
            return -EIO;
        }
        changed_.wait_until(lock, deadline);
    }
    lock.unlock();
    std::uint64_t done = 0;
    // pread may return fewer bytes than asked. It takes an explicit offset, so readers sharing the
    // descriptor do not disturb each other.
    while (offset + done < end) {
        const ssize_t n = ::pread(fd->fd, out + done, static_cast<std::size_t>(end - offset - done),
                                  static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -EIO;  // the file is shorter than what was written to it
        done += static_cast<std::uint64_t>(n);
    }
    return static_cast<long>(done);
}

// Changes no state: readers look at their interrupted flag again, so the flag has to be set before
// this call. Taking the mutex closes the gap between a reader's test and its wait.
void OfferContent::wake() {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
}

void OfferContent::abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    changed_.notify_all();
}

int OfferContent::entryOf(const std::string& id) const {
    const auto it = startedById_.find(id);
    return it == startedById_.end() ? -1 : static_cast<int>(it->second);
}

void OfferContent::fileStarted(const std::string& id, const std::string& batch, const std::string& relativePath,
                               std::uint64_t size, int readFd) {
    // Wrapped before any test, so the descriptor is closed on the early return as well.
    auto fd = std::make_shared<Descriptor>(readFd);
    const auto& index = batch.empty() ? flatById_ : treeByPath_;
    const auto it = index.find(batch.empty() ? id : relativePath);
    if (it == index.end() || mountEntries_[it->second].size != size) return;  // not what the offer listed
    std::lock_guard lock(mutex_);
    // Starting a file again replaces its state, which clears earlier progress and failure.
    files_[it->second] = File{std::move(fd), 0, false, false};
    startedById_[id] = it->second;
    touch();
}

void OfferContent::fileWritten(const std::string& id, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    const int index = entryOf(id);
    if (index < 0) return;
    // The value replaces the old one: bytes is the file's total so far, not an increment.
    files_[static_cast<std::size_t>(index)].written = bytes;
    touch();
}

void OfferContent::fileEnded(const std::string& id, bool verified) {
    std::lock_guard lock(mutex_);
    const int index = entryOf(id);
    if (index < 0) return;
    File& f = files_[static_cast<std::size_t>(index)];
    if (f.verified) return;  // a whole file stays whole, whatever is reported after
    if (verified) {
        f.verified = true;
        f.written = mountEntries_[static_cast<std::size_t>(index)].size;
    } else {
        // Fails this file alone; readers of other files go on waiting.
        f.failed = true;
    }
    touch();
}

void OfferContent::receiveEnded() {
    std::lock_guard lock(mutex_);
    // Stays set for good, so a first read that comes later does not start a pull either.
    ended_ = true;
    changed_.notify_all();
}

}  // namespace koc
