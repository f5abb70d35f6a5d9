#pragma once
// The file mount through which other programs read a device offer's files, and the folder of
// each offer in it. One mount per process, shared by whoever holds it: it is opened on first
// use and unmounted when its last holder lets go (the controller's destruction at exit).
//
// Where the file system cannot be used the caller gets no mount and keeps serving the offer
// the old way (its files pulled before the paste target is answered); that is logged once
// per process, with the reason. A mount that somebody else unmounted, or whose request loop
// ended, is noticed before the next offer and mounted again in its place; where that fails
// the offers go the old way until a later offer mounts it. One log line tells the loss and
// what became of it.
//
// Each offer's folder is named "offer-<run>-<n>": <run> stands for this run of the program
// (its start time and a random part), <n> counts its offers. No later run repeats a name, so
// a path that a clipboard manager kept from an earlier run names nothing rather than the
// files of another offer.
//
// Threads: the GUI thread (shared, serving, add, remove and the rest); the mount and the
// folders' content serve the reading programs on threads of their own.

#include <QList>
#include <QString>
#include <QStringList>
#include <map>
#include <memory>
#include <string>

#include "files/offer_content.h"
#include "platform/file_mount.h"

namespace koc::ui {

class OfferMount {
public:
    // An offer's folder in the mount.
    struct Folder {
        std::shared_ptr<OfferContent> content;
        std::string name;
        QStringList topLevelPaths;  // one per top-level entry, in entry order: what a paste gets
    };

    // The process's mount, opened with `options` (a default root of "$XDG_RUNTIME_DIR", else
    // its fallback) when none is open; null where it cannot be used.
    static std::shared_ptr<OfferMount> shared(const platform::FileMount::Options& options);

    // `options` are those `mount` was opened with, for mounting it again.
    OfferMount(std::shared_ptr<platform::FileMount> mount, platform::FileMount::Options options)
        : mount_(std::move(mount)), options_(std::move(options)) {}

    // The mount serves: when it was lost, it is mounted again first (the folders it held are
    // gone). False when that failed: this offer goes the pull-first way.
    bool serving();

    // A new folder holding the offer's entries (see OfferContent::create for `ids`, `tree`
    // and what is refused). Nothing appears in the mount when it is refused: null content
    // and `reason` set.
    Folder add(const QList<VirtualFileEntry>& entries, const QStringList& ids, bool tree,
               OfferContent::Options options, std::string* reason);
    // Ends every wait on the folder's files with EIO, then takes it out of the mount.
    void remove(const std::string& name);

    // A folder lives while its offer may still be read, and once a receive fills it, as long
    // as that receive's cache folder is kept (its files stay readable, from descriptors on
    // the cache files, until then).
    // The receive into `cacheFolder` fills folder `name`.
    void linkReceive(const std::string& name, const QString& cacheFolder);
    // The receive that filled folder `name` ended without handing its files on: the folder
    // lives with its offer again (its reads fail with EIO where the files did not come).
    void detachReceive(const std::string& name);
    // The offer of folder `name` is dropped: removed now unless a receive fills it.
    void releaseUnreceived(const std::string& name);
    // The cache folder was removed: so goes the folder its receive filled.
    void cacheFolderRemoved(const QString& cacheFolder);

    // The mount's folder; while it is lost and not mounted again, the folder it had.
    const std::string& mountPoint() const { return point_; }

private:
    // GUI thread only.
    std::shared_ptr<platform::FileMount> mount_;  // null while lost and not mounted again
    const platform::FileMount::Options options_;
    std::string point_ = mount_->mountPoint();
    std::map<QString, std::string> folderByCache_;
};

}  // namespace koc::ui
