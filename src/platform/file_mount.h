#pragma once
// A read-only file system of our own in user space, in which each of a few folders serves the
// files of one source whose bytes may not exist yet. A program that copies from it (a file
// manager, `cp`) sees the names, sizes and times at once; its read of a file's bytes goes to
// the folder's MountSource, which may block until they are there.
//
// The mount is a folder "files" (then "files-1", ... when another live instance holds one)
// inside a private folder "KoWinClient" (0700, ours, not a link) of the user's runtime folder,
// or of a root the caller gives where there is none. A lock file beside each mount folder
// tells a live instance's mount from one a killed run left behind, which is unmounted before
// it is used again.
//
// Requests are served by a small pool of threads of our own that grows while every thread is
// busy, so a read that waits for its bytes never holds up another read, a lookup or a listing.
// Metadata requests (lookup, getattr, readdir, open) never reach the source. A folder's entries
// never change while it exists; removing it ends every wait of its source (abandon) before its
// entries vanish. Closing the mount abandons every source, stops the pool, then unmounts: a
// program that still holds a file open gets errors instead of holding the unmount up.
//
// Somebody else may unmount it (fusermount3 -u, a desktop's eject) or end its connection; it
// then serves nothing more, which alive() tells.
//
// Threads: open, addFolder, removeFolder, close and the destructor from any thread (the GUI
// thread in the program), never from inside a source's read. Sources are called on the pool's
// threads, never with a lock of the mount held.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace koc::platform {

// One item of a folder: files and folders, every parent listed before what it holds.
struct MountEntry {
    std::string path;  // '/'-separated, relative to the folder; each part a plain name
    std::uint64_t size = 0;
    bool isDirectory = false;
};

// What serves one folder's bytes.
class MountSource {
public:
    virtual ~MountSource() = default;

    // Up to `size` bytes of entry `index` (a file) from `offset` into `out`, waiting until
    // they are there. The count read; fewer than asked only at the end of the file; a negative
    // errno on failure (EIO, EINTR once `interrupted` is set). Called on a pool thread, several
    // at once; must end soon after wake() or abandon().
    virtual long read(std::size_t index, std::uint64_t offset, std::size_t size, char* out,
                      const std::atomic<bool>& interrupted) = 0;

    // A reader's `interrupted` flag was set (the reading program was signalled): waits re-check
    // it. Any thread.
    virtual void wake() = 0;

    // The folder goes: every wait of read ends with EIO, and so does every later read. Any
    // thread; called before the entries vanish.
    virtual void abandon() = 0;
};

class FileMount {
public:
    struct Options {
        // Where the private folder is made; empty: $XDG_RUNTIME_DIR, else `fallbackRoot`.
        std::string root;
        std::string fallbackRoot;
        // The kernel's device, probed before anything is mounted.
        std::string device = "/dev/fuse";
        // Most pool threads; reads waiting beyond it hold up further requests.
        int maxThreads = 32;
    };

    // Mounts and starts the pool. Null with `reason` set where the file system cannot be used:
    // no device, no mount helper for a user other than root, no usable folder, mount refused.
    static std::shared_ptr<FileMount> open(const Options& options, std::string& reason);

    ~FileMount();  // close()
    FileMount(const FileMount&) = delete;
    FileMount& operator=(const FileMount&) = delete;

    // The mounted folder, absolute.
    const std::string& mountPoint() const;

    // The mount still serves: it is what the mount table shows at mountPoint() and its request
    // loop runs. False, with `why`, once somebody else unmounted it (fusermount3 -u, a
    // desktop's eject) or its connection ended; everything in it is gone then, and only a new
    // mount serves again. Reads the mount table, never the mount; any thread.
    bool alive(std::string* why = nullptr) const;

    // Adds the folder `name` (a plain name, not yet used) with `entries`, all dated `mtime`
    // (seconds since the epoch), served by `source`. Its absolute path, or empty with `reason`
    // when the name or the entries do not make a folder (a missing or non-folder parent, a
    // repeated or unsafe name) or the mount is closed.
    std::string addFolder(const std::string& name, const std::vector<MountEntry>& entries, std::int64_t mtime,
                          std::shared_ptr<MountSource> source, std::string& reason);

    // Abandons the folder's source, then takes the folder out of the mount. Unknown: nothing.
    void removeFolder(const std::string& name);

    // Abandons every source, stops and joins the pool, unmounts. Idempotent.
    void close();

    struct Impl;

private:
    explicit FileMount(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// For a process that is about to end while its teardown hangs (platform/quit_signals.h):
// detaches, lazily, every mount of this process that is still up, so that none stays behind
// as a dead folder; a program reading one gets errors once the process has ended. Touches
// none of the mounts' locks, threads or state, which the hung teardown may hold; reads the
// mount table and runs the mount helper only. What it found and whether each detach took.
// Any thread.
struct ExitDetach {
    std::string mountPoint;
    bool detached = false;
};
std::vector<ExitDetach> detachFileMountsForExit();

}  // namespace koc::platform
