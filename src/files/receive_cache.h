#pragma once
// The receive cache: one private folder per receive under a cache root (the user's temporary
// folder), each held by a lease while some process may still use it, and swept at start-up
// when no live process holds it.
//
// A lease is an exclusive flock on the folder itself, taken without waiting. flock belongs to
// the open file description, so two leases on one folder conflict within one process as well
// as between processes, and a process that dies drops its leases with its descriptors. A
// folder is only ever removed by the holder of its lease, and only while the path still names
// the very folder the lease was taken on: a link or another folder put in its place is
// neither followed nor removed. Only folders of the calling user are touched.
//
// Layout of a folder: <folder>/staging for partial files and trees being built,
// <folder>/files for what a receive published. The folder is 0700; what lies below it gets
// the user's default mode, so copies a file manager takes from it are not private.
//
// Failures are logged ("[FileRecv] cache operation failed: stage=... winerr=..."); the
// caller only learns no lease, false or an empty root. Any thread; a lease set is used on
// one thread only.

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

namespace koc {

class ReceiveCacheLease {
public:
    ~ReceiveCacheLease();  // releases the lock; the folder stays
    ReceiveCacheLease(const ReceiveCacheLease&) = delete;
    ReceiveCacheLease& operator=(const ReceiveCacheLease&) = delete;

    const QString& folderPath() const { return folderPath_; }
    const QString& folderName() const { return folderName_; }
    QString stagingPath() const { return folderPath_ + QStringLiteral("/staging"); }
    QString filesPath() const { return folderPath_ + QStringLiteral("/files"); }

private:
    friend std::unique_ptr<ReceiveCacheLease> createReceiveCacheLease(const QString&, const QString&);
    friend std::unique_ptr<ReceiveCacheLease> claimStaleCacheFolder(const QString&, const QString&);
    friend bool removeCacheTree(const ReceiveCacheLease&);
    ReceiveCacheLease(int fd, QString root, QString name);

    int fd_;  // the locked folder, opened without following a link
    QString root_;
    QString folderName_;
    QString folderPath_;
};

// "ko-recv-" then 1..72 of [A-Za-z0-9-], 9..80 characters in all.
bool isReceiveCacheFolderName(const QString& name);
// A folder of this version: "ko-recv-v2-" and longer than 10 characters.
bool isCurrentReceiveCacheFolderName(const QString& name);
// "ko-recv-v2-" and a new random UUID without braces.
QString newReceiveCacheFolderName();

// The root to use: integrity is always medium here, so the default root as given.
QString selectReceiveCacheRoot(const QString& defaultRoot);

// Creates the folder `name` (of this version) below `root`, mode 0700, with its two
// sub-folders, and leases it. None when the name is wrong, the root is not a plain folder,
// the folder exists already, or what stands at the path after creation is not that folder,
// ours and private.
std::unique_ptr<ReceiveCacheLease> createReceiveCacheLease(const QString& root, const QString& name);
// Leases an existing cache folder (either naming) of this user that no live process holds.
// Writes no log line.
std::unique_ptr<ReceiveCacheLease> claimStaleCacheFolder(const QString& root, const QString& name);
// Removes the leased folder and everything below it, links as links. True when it is gone
// afterwards (or was already); false, removing nothing, when something else stands there.
bool removeCacheTree(const ReceiveCacheLease& lease);

// The start-up sweep of `root`: folders of this version that no process holds are removed,
// folders of the older naming only when last modified at or before `now` minus 24 hours;
// links, other users' folders and folders holding one of `protectedPaths` are left alone.
void sweepReceiveCache(const QString& root, const QStringList& protectedPaths,
                       const QDateTime& now = QDateTime::currentDateTimeUtc());

// The leases one owner holds. One thread only.
class ReceiveCacheLeaseSet {
public:
    void add(std::unique_ptr<ReceiveCacheLease> lease);
    bool holds(const QString& folder) const;
    // `path` lies inside a held folder (compared as the sweep does, ignoring case).
    bool holdsPathOf(const QString& path) const;
    std::size_t size() const { return leases_.size(); }
    // Removes the held folder with exactly this path (case and separators as written) and
    // drops its lease. False when none is held or the removal failed (the lease stays).
    bool cleanup(const QString& folder);
    // Removes and drops every held folder except those in `keep` (exact paths) and those
    // holding one of `clipboardPaths`; returns the folders removed. A failed removal keeps
    // its lease for a later attempt.
    QStringList prune(const QStringList& keep, const QStringList& clipboardPaths);
    // Drops every lease, leaving the folders on disk for a later sweep.
    void releaseAll() { leases_.clear(); }

private:
    std::vector<std::unique_ptr<ReceiveCacheLease>> leases_;
};

}  // namespace koc
