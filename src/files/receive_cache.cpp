/*
 * Makes, claims, sweeps and empties the per-receive folders, using descriptors relative to an
 * opened root so that a path swapped midway is noticed. Creating and claiming both take the flock
 * first and then compare device and inode, and they pass the locked descriptor on to a lease.
 * Removal needs that lease and repeats the comparison before it deletes through the descriptor.
 * The sweep lists the root, claims each folder that passes its tests and removes it while the
 * claim is still held. In a lease set, cleanup and prune erase a lease after its folder is gone,
 * because destroying the lease gives up the lock.
 */
#include "files/receive_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QUuid>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "files/dir_fd.h"
#include "files/offer_readers.h"

namespace koc {
namespace {

// Codes of the program's own checks, logged where no system error applies.
constexpr unsigned long kInvalidName = 123;
constexpr unsigned long kNotPlain = 1920;
constexpr unsigned long kHeldElsewhere = 1460;

// The number printed after winerr is either an errno value or one of the constants above, so a
// reader of the log has to go by the stage as well.
void logFailure(const char* stage, unsigned long code) {
    appLog(stderr, "[FileRecv] cache operation failed: stage=%s winerr=%lu\n", stage, code);
}

// Has to be called before any further system call, since that call may overwrite errno.
unsigned long lastError() { return static_cast<unsigned long>(errno); }

bool isPlainDirectory(const struct stat& st) { return S_ISDIR(st.st_mode); }

// The root opened as a directory that is not a link; -1 with errno, or kNotPlain, in `code`.
int openRoot(const QString& root, unsigned long* code) {
    const QByteArray path = root.toLocal8Bit();
    struct stat st {};
    // An empty root is reported as ENOENT, the same code as a root that does not exist.
    if (path.isEmpty()) {
        *code = ENOENT;
        return -1;
    }
    if (::lstat(path.constData(), &st) != 0) {
        *code = lastError();
        return -1;
    }
    // The lstat refuses a link or plain file up front, and the open below refuses one that takes
    // the root's place after this check.
    if (!isPlainDirectory(st)) {
        *code = kNotPlain;
        return -1;
    }
    const int fd = openDirectoryNoFollow(path.toStdString());
    // A link refused by a no-follow directory open can show up as ELOOP or as ENOTDIR, so both
    // become kNotPlain and the log does not depend on which one the system picks.
    if (fd < 0) *code = errno == ELOOP || errno == ENOTDIR ? kNotPlain : lastError();
    return fd;
}

// The descriptor still names `name` below `rootFd`: the same folder, not a link in its place.
bool sameFolderAt(int rootFd, const std::string& name, int fd, bool* gone = nullptr) {
    // Device and inode together identify a folder. The open descriptor keeps its inode from being
    // reused, so an equal pair cannot belong to a newer folder of the same name.
    struct stat atPath {}, held {};
    if (gone) *gone = false;
    if (::fstatat(rootFd, name.c_str(), &atPath, AT_SYMLINK_NOFOLLOW) != 0) {
        // Only a missing path counts as gone. Other lookup errors, such as a denied permission,
        // return false with gone left false, so a caller does not take them for a finished
        // removal.
        if (gone) *gone = errno == ENOENT;
        return false;
    }
    if (::fstat(fd, &held) != 0) return false;
    return isPlainDirectory(atPath) && atPath.st_dev == held.st_dev && atPath.st_ino == held.st_ino;
}

bool lockWithoutWaiting(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        // A signal can interrupt the call, so EINTR tries again. On other errors errno is left as
        // flock set it, and createReceiveCacheLease reads it to tell a held lock from a real
        // failure.
        if (errno != EINTR) return false;
    }
}

}  // namespace

ReceiveCacheLease::ReceiveCacheLease(int fd, QString root, QString name)
    : fd_(fd), root_(std::move(root)), folderName_(std::move(name)) {
    // Exactly one slash joins the parts: "/tmp" and "/tmp/" both give "/tmp/ko-recv-a". The lease
    // set compares these strings literally, so the form built here is the one callers must pass
    // back.
    folderPath_ = root_.endsWith(QLatin1Char('/')) ? root_ + folderName_ : root_ + QLatin1Char('/') + folderName_;
}

ReceiveCacheLease::~ReceiveCacheLease() {
    if (fd_ >= 0) ::close(fd_);  // drops the flock with the last descriptor of its description
}

bool isReceiveCacheFolderName(const QString& name) {
    // The prefix is 8 characters, so "ko-recv-" alone fails and "ko-recv-1" with 9 passes. Slashes
    // and dots are refused below, which keeps a valid name a single component directly under the
    // root.
    if (name.size() < 9 || name.size() > 80 || !name.startsWith(QLatin1String("ko-recv-"))) return false;
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-';
        if (!ok) return false;
    }
    return true;
}

bool isCurrentReceiveCacheFolderName(const QString& name) {
    return isReceiveCacheFolderName(name) && name.size() > 10 && name.startsWith(QLatin1String("ko-recv-v2-"));
}

QString newReceiveCacheFolderName() {
    // The prefix has 11 characters and the UUID 36 hex digits and hyphens, 47 in all, so the
    // result passes isCurrentReceiveCacheFolderName.
    return QStringLiteral("ko-recv-v2-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString selectReceiveCacheRoot(const QString& defaultRoot) { return defaultRoot; }

std::unique_ptr<ReceiveCacheLease> createReceiveCacheLease(const QString& root, const QString& name) {
    if (!isCurrentReceiveCacheFolderName(name)) {
        logFailure("validate-name", kInvalidName);
        return nullptr;
    }
    unsigned long code = 0;
    const int rootFd = openRoot(root, &code);
    if (rootFd < 0) {
        logFailure("root-verify", code);
        return nullptr;
    }
    const std::string leaf = name.toStdString();
    std::unique_ptr<ReceiveCacheLease> lease;
    // mkdirat fails with EEXIST when the name is taken, so an existing folder is not adopted here;
    // claimStaleCacheFolder is the way to lease one.
    if (::mkdirat(rootFd, leaf.c_str(), 0700) != 0) {
        logFailure("cache-mkdir", lastError());
        ::close(rootFd);
        return nullptr;
    }
    // Lock at once: from here on the sweep of any process leaves the folder alone.
    const int fd = ::openat(rootFd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        logFailure("cache-verify", errno == ELOOP || errno == ENOTDIR ? kNotPlain : lastError());
        ::close(rootFd);
        return nullptr;
    }
    // Between mkdirat and this lock a sweep in another process may have claimed the new folder.
    // The lock attempt then fails at once and the creation is given up without touching the
    // folder.
    if (!lockWithoutWaiting(fd)) {
        // Someone else holds it already; it is theirs to remove.
        logFailure("mutex-acquire", errno == EWOULDBLOCK ? kHeldElsewhere : lastError());
        ::close(fd);
        ::close(rootFd);
        return nullptr;
    }
    // An unusual umask must not leave the folder unusable or open to others.
    (void)::fchmod(fd, 0700);
    struct stat st {};
    // Kept apart from the owner and mode tests because it alone decides whether the path may be
    // removed on failure.
    const bool same = sameFolderAt(rootFd, leaf, fd);
    const bool ours = same && ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
    // The mask keeps the setuid, setgid and sticky bits, so a folder with mode 02700 is refused as
    // well as one with 0750.
    const bool privateMode = ours && (st.st_mode & 07777) == 0700;
    if (!privateMode) {
        logFailure("cache-verify", kNotPlain);
        // Only the folder made here is taken away again, never something put in its place.
        if (same) ::unlinkat(rootFd, leaf.c_str(), AT_REMOVEDIR);
        ::close(fd);
        ::close(rootFd);
        return nullptr;
    }
    // The two sub-folders take the user's default mode; the folder above keeps them private.
    if ((::mkdirat(fd, "staging", 0777) != 0 && errno != EEXIST) ||
        (::mkdirat(fd, "files", 0777) != 0 && errno != EEXIST)) {
        // The error is read before removeTreeAt runs, as its own system calls may replace errno.
        // An already existing sub-folder was accepted above and does not lead here.
        logFailure("cache-mkdir", lastError());
        (void)removeTreeAt(rootFd, leaf);
        ::close(fd);
        ::close(rootFd);
        return nullptr;
    }
    ::close(rootFd);
    // The constructor is private, which rules out std::make_unique. From here the lease owns fd
    // and closes it; the root descriptor was needed only for the checks.
    return std::unique_ptr<ReceiveCacheLease>(new ReceiveCacheLease(fd, root, name));
}

std::unique_ptr<ReceiveCacheLease> claimStaleCacheFolder(const QString& root, const QString& name) {
    if (!isReceiveCacheFolderName(name)) return nullptr;
    unsigned long code = 0;
    const int rootFd = openRoot(root, &code);
    if (rootFd < 0) return nullptr;
    const std::string leaf = name.toStdString();
    const int fd = ::openat(rootFd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    // The path is compared after the lock is won, because the former holder may have removed the
    // folder between the open and the lock. Without that last test the caller would get a lease on
    // a folder that no longer has a name.
    const bool claimed = fd >= 0 && ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && lockWithoutWaiting(fd) &&
                         sameFolderAt(rootFd, leaf, fd);
    ::close(rootFd);
    if (!claimed) {
        // Closing also gives up the lock if it had been won before the last test failed.
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<ReceiveCacheLease>(new ReceiveCacheLease(fd, root, name));
}

bool removeCacheTree(const ReceiveCacheLease& lease) {
    unsigned long code = 0;
    const int rootFd = openRoot(lease.root_, &code);
    if (rootFd < 0) {
        // Without the root the leased folder cannot be there either, so the removal counts as
        // done.
        if (code == ENOENT) return true;
        logFailure("remove-verify", code);
        return false;
    }
    const std::string leaf = lease.folderName_.toStdString();
    bool gone = false;
    if (!sameFolderAt(rootFd, leaf, lease.fd_, &gone)) {
        ::close(rootFd);
        if (gone) return true;
        logFailure("remove-verify", kNotPlain);
        return false;
    }
    // The contents go through the held descriptor, so a folder swapped in meanwhile is never
    // entered; the folder itself goes last, and only while the path still names it.
    bool ok = true;
    // closedir closes the descriptor it was given, so it gets a copy and the lease keeps its own,
    // and with it the lock. Both share one read position, which is why the listing is rewound: a
    // retry after a failed removal would otherwise start at the end and see no children.
    const int listFd = ::dup(lease.fd_);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0) ::close(listFd);
        ok = false;
    } else {
        ::rewinddir(dir);
        // Names are collected before anything is deleted, since changing a directory while readdir
        // walks it can make entries be missed.
        std::vector<std::string> children;
        while (const dirent* e = ::readdir(dir))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) children.emplace_back(e->d_name);
        // removeTreeAt stands before "&& ok" so that one child that cannot be removed does not
        // stop the others from being tried.
        for (const std::string& child : children) ok = removeTreeAt(lease.fd_, child) && ok;
        ::closedir(dir);
    }
    if (ok && sameFolderAt(rootFd, leaf, lease.fd_)) ok = ::unlinkat(rootFd, leaf.c_str(), AT_REMOVEDIR) == 0;
    const unsigned long error = ok ? 0 : lastError();
    ::close(rootFd);
    if (!ok) logFailure("remove-tree", error);
    return ok;
}

void sweepReceiveCache(const QString& root, const QStringList& protectedPaths, const QDateTime& now) {
    unsigned long code = 0;
    const int rootFd = openRoot(root, &code);
    if (rootFd < 0) return;
    const int listFd = ::dup(rootFd);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0) ::close(listFd);
        ::close(rootFd);
        appLog(stderr, "[FileRecv] 启动残留目录扫描失败\n");
        return;
    }
    // 86400 seconds are 24 hours. With now at 1000000 the cutoff is 913600: an older-style folder
    // modified at 913600 may go, one modified at 913601 stays.
    const qint64 cutoff = now.toSecsSinceEpoch() - 86400;
    std::vector<QString> names;
    while (const dirent* e = ::readdir(dir)) {
        const QString name = QString::fromLocal8Bit(e->d_name);
        // Only the prefix is tested here; claimStaleCacheFolder applies the full name rule before
        // it opens anything.
        if (name.startsWith(QLatin1String("ko-recv-"))) names.push_back(name);
    }
    ::closedir(dir);
    const uid_t self = ::geteuid();
    for (const QString& name : names) {
        struct stat st {};
        if (::fstatat(rootFd, name.toLocal8Bit().constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode) || st.st_uid != self) continue;  // links and other users' folders
        const QString folder = root.endsWith(QLatin1Char('/')) ? root + name : root + QLatin1Char('/') + name;
        if (isPathUnderRoot(protectedPaths, folder)) continue;
        const bool current = name.startsWith(QLatin1String("ko-recv-v2-"));
        // The age test applies to the older naming alone. For a current name the lock decides,
        // however new the folder is.
        if (!current && st.st_mtim.tv_sec > cutoff) continue;
        // The lease lives to the end of this pass, so the lock is held throughout the removal and
        // is dropped whether or not it succeeds.
        const auto lease = claimStaleCacheFolder(root, name);
        if (!lease) continue;
        if (!removeCacheTree(*lease))
            appLog(stderr, current ? "[FileRecv] 残留目录清理失败\n" : "[FileRecv] 旧版残留目录清理失败\n");
    }
    ::close(rootFd);
}

void ReceiveCacheLeaseSet::add(std::unique_ptr<ReceiveCacheLease> lease) {
    // A null lease is ignored, so the result of a failed creation can be passed straight in and
    // the loops below need no null test.
    if (lease) leases_.push_back(std::move(lease));
}

bool ReceiveCacheLeaseSet::holds(const QString& folder) const {
    for (const auto& lease : leases_)
        if (lease->folderPath() == folder) return true;
    return false;
}

bool ReceiveCacheLeaseSet::holdsPathOf(const QString& path) const {
    for (const auto& lease : leases_)
        if (isPathUnderRoot({path}, lease->folderPath())) return true;
    return false;
}

bool ReceiveCacheLeaseSet::cleanup(const QString& folder) {
    if (folder.isEmpty()) return false;
    for (auto it = leases_.begin(); it != leases_.end(); ++it) {
        if ((*it)->folderPath() != folder) continue;
        if (!removeCacheTree(**it)) {
            appLog(stderr, "[FileRecv] 接收中转目录清理失败\n");
            return false;
        }
        // The erase closes the descriptor and frees the lock, so it must come after the removal.
        leases_.erase(it);
        return true;
    }
    return false;
}

QStringList ReceiveCacheLeaseSet::prune(const QStringList& keep, const QStringList& clipboardPaths) {
    QStringList removed;
    for (auto it = leases_.begin(); it != leases_.end();) {
        // A copy, because the path is still needed for the returned list while the erase destroys
        // the lease that owns it.
        const QString folder = (*it)->folderPath();
        if (keep.contains(folder) || isPathUnderRoot(clipboardPaths, folder)) {
            ++it;
            continue;
        }
        // A failed folder is skipped with its lease kept, and the loop goes on to the remaining
        // ones.
        if (!removeCacheTree(**it)) {
            appLog(stderr, "[FileRecv] 接收中转目录清理失败\n");
            ++it;
            continue;
        }
        removed << folder;
        it = leases_.erase(it);
    }
    return removed;
}

}  // namespace koc
