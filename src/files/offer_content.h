#pragma once
// The files of one device offer, readable while they arrive: what the file mount serves for
// the offer's folder. It is the mount's source and the receive's tap at once.
//
// Nothing moves until a program reads a file's bytes: the listing, sizes and opens come from
// the entries alone. The first read of any file calls `pull` once (the owner starts the
// offer's receive); every read then waits until the bytes it asks for are on disk in the
// partial file the receive writes, and is served from a descriptor on that file (which stays
// valid when the receive moves it to its final name). A read never goes past the bytes
// written, and the read that reaches a file's end waits until the file's size and hash
// matched: a program never sees a complete-looking copy of a file that is not.
//
// Failure reaches the reader as EIO: a file that failed or was cancelled, one the receive
// ended without, the offer abandoned (its folder removed, the session ended), or no new bytes
// for `idleLimit` while a read waits, which ends every file still unfinished. Files that were
// complete stay readable until the offer is abandoned.
//
// Threads: create and the owner's calls on any thread; read on the mount's pool threads,
// blocking; the tap's calls from the receive's threads. One mutex guards the state, never
// held while `pull` runs or while bytes are copied.

#include <QList>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "files/offer_readers.h"
#include "files/receive_tap.h"
#include "platform/file_mount.h"

namespace koc {

class OfferContent final : public platform::MountSource, public ReceiveTap {
public:
    struct Options {
        // Called once, on the reading thread, to start the offer's receive; must only post.
        // False: the content cannot be had, and every read fails.
        std::function<bool()> pull;
        std::chrono::milliseconds idleLimit{120'000};
    };

    // The content of an offer whose entries the clipboard rules built: `entries` in their
    // order, `ids` the offer's flat file ids (file j of a flat offer has ids[j]); `tree` when
    // the entries are a tree's, whose files the device sends by path. Null with `reason` when
    // the offer could not be served safely: an unsafe or reserved name, a path that leaves its
    // folder, a repeated name, an entry without its folder, sizes or counts past the offer
    // limits, ids that do not match the files.
    static std::shared_ptr<OfferContent> create(const QList<VirtualFileEntry>& entries, const QStringList& ids,
                                                bool tree, Options options, std::string* reason);

    OfferContent(const OfferContent&) = delete;
    OfferContent& operator=(const OfferContent&) = delete;
    ~OfferContent() override;

    // The entries as the mount lists them ('/'-separated), in entry order.
    const std::vector<platform::MountEntry>& mountEntries() const { return mountEntries_; }
    // The first read has called `pull`.
    bool pullStarted() const;

    // platform::MountSource
    long read(std::size_t index, std::uint64_t offset, std::size_t size, char* out,
              const std::atomic<bool>& interrupted) override;
    void wake() override;
    void abandon() override;

    // ReceiveTap
    void fileStarted(const std::string& id, const std::string& batch, const std::string& relativePath,
                     std::uint64_t size, int readFd) override;
    void fileWritten(const std::string& id, std::uint64_t bytes) override;
    void fileEnded(const std::string& id, bool verified) override;
    void receiveEnded() override;

    // The receive failed or was cancelled before the tap heard of its end: every unfinished
    // file reads EIO from now on.
    void fail() { receiveEnded(); }

private:
    struct Descriptor;
    struct File {
        std::shared_ptr<Descriptor> fd;  // null until the receive starts the file
        std::uint64_t written = 0;
        bool verified = false;
        bool failed = false;
    };
    using Clock = std::chrono::steady_clock;

    OfferContent(std::vector<platform::MountEntry> entries, Options options);
    // Under mutex_: the entry a tap call names, or -1.
    int entryOf(const std::string& id) const;
    void touch();  // under mutex_: new activity moves the idle deadline on, wakes readers

    const std::vector<platform::MountEntry> mountEntries_;
    const Options options_;
    std::map<std::string, std::size_t> flatById_;   // fixed after create
    std::map<std::string, std::size_t> treeByPath_;  // fixed after create

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    std::vector<File> files_;  // one per entry; folders stay empty
    std::map<std::string, std::size_t> startedById_;
    Clock::time_point lastActivity_{};
    bool pullStarted_ = false;
    bool ended_ = false;      // the receive is over (or stalled): unfinished files fail
    bool abandoned_ = false;  // the folder went: every read fails
};

}  // namespace koc
