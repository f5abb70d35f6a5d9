#pragma once
// The files of a device offer on the system clipboard before a byte of them exists here.
//
// The clipboard object holds the offer's entries and a shared State: the flags that link the
// paste target's first read to the receive, both deadlines and, once the files have been
// received, one local path per entry. install() puts it on the X CLIPBOARD selection through
// the selection owner, which serves "text/uri-list" and "x-special/gnome-copied-files": the
// first content request of a paste target waits in waitForContent on a request thread,
// calls contentRequest once (which only posts to the GUI thread), and is answered with the
// URIs of the top-level entries when publishFiles has taken the received files, or refused
// when the offer ends without them.
//
// An offer served from the file mount (Options::mountedPaths) is answered at once with the
// URIs of its entries inside the mount, whatever its state: a clipboard read moves nothing.
// The mount's first read of a file's bytes makes the content request instead (requestContent),
// and the receive it starts fills the mount as it goes.
//
// State machine (every change under State::mutex, waking every waiter afterwards):
//   Waiting   armed, not requested, not finished
//   Requested requested, armed, not started, not finished  (requestDeadline running)
//   Started   requested, started, not finished             (transferDeadline running)
//   Published finished, publishedPaths one per entry       (final)
//   Ended     finished, publishedPaths empty               (final)
// The request deadline runs from the first read; the transfer deadline from the start of
// the receive and again from every report of new bytes (noteProgress), so a slow device that
// keeps sending is never cut off while one that stalls is.
//
// Threads: the GUI thread constructs and destroys the object and calls install, uninstall,
// cancel, fail, publishFiles and the receive transitions; request threads of the selection
// owner wait in waitForContent. State::mutex is never held with another mutex and no callback
// runs under it. The State lives as long as its last holder (this object, the selection owner
// while it serves or retains it, a waiting request); its destructor calls onRelease, on
// whichever thread lets go last.

#include "files/offer_content.h"
#include "files/offer_readers.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace koc::platform {
class SelectionOwner;
}

namespace koc::ui {

// The steady clock of the offer's deadlines, replaceable in tests.
class ContentClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~ContentClock() = default;
    virtual TimePoint now() const = 0;
    // Sleeps on `condition` until it is woken or `deadline` (by this clock) has come. May
    // return early; the caller re-reads the state and the clock.
    virtual void waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                           TimePoint deadline) const = 0;
    // The process's steady clock.
    static std::shared_ptr<const ContentClock> steady();
};

class VirtualFileClipboard {
public:
    using TimePoint = ContentClock::TimePoint;

    struct Options {
        std::shared_ptr<const ContentClock> clock;  // null: the steady clock
        std::chrono::milliseconds requestTimeout = std::chrono::seconds(135);
        std::chrono::milliseconds transferTimeout = std::chrono::seconds(135);
        // Null: the process's owner on $DISPLAY, opened by install().
        std::shared_ptr<platform::SelectionOwner> selectionOwner;
        // Not empty: one absolute path inside the file mount per top-level entry, in entry
        // order, served as the offer's URIs from the start.
        QStringList mountedPaths;
        // What the mount serves for this offer: it fails with the offer (cancel before the
        // receive started, fail, paths that do not match).
        std::shared_ptr<OfferContent> mountedContent;
        std::string mountFolder;  // its folder's name in the mount
    };

    struct State {
        State(QList<VirtualFileEntry> entryList, std::function<void(unsigned long long)> request,
              std::shared_ptr<const ContentClock> clockSource, std::chrono::milliseconds requestTimeoutValue,
              std::chrono::milliseconds transferTimeoutValue, QStringList mountedPathList = {},
              std::shared_ptr<OfferContent> mountedContentValue = {}, std::string mountFolderValue = {});
        // Calls onRelease (any exception it throws is swallowed).
        ~State();
        State(const State&) = delete;
        State& operator=(const State&) = delete;

        // Written at construction, read without the mutex afterwards.
        const QList<VirtualFileEntry> entries;
        std::vector<int> fileIndexes;  // positions of the files; empty when not consistent
        const std::function<void(unsigned long long)> contentRequest;
        const std::shared_ptr<const ContentClock> clock;
        const std::chrono::milliseconds requestTimeout;
        const std::chrono::milliseconds transferTimeout;
        const QStringList mountedPaths;  // empty: the URIs wait for the published files
        const std::shared_ptr<OfferContent> mountedContent;
        const std::string mountFolder;
        bool consistent = true;

        // Guards every field below; never held while a callback runs.
        std::mutex mutex;
        std::condition_variable condition;  // notify_all after every change below
        TimePoint requestDeadline{};
        TimePoint transferDeadline{};  // TimePoint{} while no receive runs
        QStringList publishedPaths;
        bool requested = false;
        bool started = false;
        bool armed = true;
        bool finished = false;
        std::function<void()> onRelease;
        qint64 progressBytes = 0;  // the most bytes the running receive reported
        bool served = false;       // URIs of published files went to a paste target
        bool lost = false;         // the selection went to another owner
        TimePoint lostAt{};

        TimePoint now() const { return clock->now(); }
    };

    // What a content request found once its wait was over.
    enum class Content {
        Ready,      // the offer is published; the path (or paths) are set
        NoOutput,   // a null output pointer
        ReadFault,  // the offer ended without content, was never armed, or a deadline passed
    };

    // What beginReceive() decided for a content request that reached the GUI thread.
    enum class Begin {
        Started,  // the request was live and in time: the receive may start
        Expired,  // the request deadline had come: the offer ended
        NotLive,  // not requested, no longer armed, already started or finished
    };

    VirtualFileClipboard(QList<VirtualFileEntry> entries, std::function<void(unsigned long long)> contentRequest,
                         Options options);
    VirtualFileClipboard(QList<VirtualFileEntry> entries, std::function<void(unsigned long long)> contentRequest)
        : VirtualFileClipboard(std::move(entries), std::move(contentRequest), Options{}) {}
    // Leaves the selection (and the State) to the selection owner while it still serves it.
    ~VirtualFileClipboard();
    VirtualFileClipboard(const VirtualFileClipboard&) = delete;
    VirtualFileClipboard& operator=(const VirtualFileClipboard&) = delete;

    // The state is consistent and holds at least one entry.
    bool canServe() const;

    // Takes the X CLIPBOARD selection for this offer. False with `reason` when the object
    // cannot serve, there is no display, or the server refused. GUI thread.
    [[nodiscard]] bool install(std::string* reason = nullptr);
    // This offer is what the X server names as the clipboard now. Asks the server who owns
    // the selection; never reads the clipboard's content.
    bool isCurrent() const;
    // Gives the selection up when this offer is still current; otherwise nothing.
    void uninstall();

    // Ends the offer unless its receive has started or it has finished; always disarms it.
    void cancel();
    // Ends the offer unless it has finished; always disarms it.
    void fail();
    // Hands the received files over: one local path per entry, in entry order. True when they
    // match the entries and the offer, requested and started, is now Published. A mismatch
    // fails the offer; an offer that was not started is left unchanged.
    [[nodiscard]] bool publishFiles(const QStringList& paths);

    // The GUI thread's half of a content request: a live request in time becomes Started with
    // the transfer deadline running; one past its request deadline ends the offer.
    Begin beginReceive();
    // The receive could not start yet because another transfer is busy: back to Requested
    // (the request deadline keeps running) so that a later retry may begin it.
    void deferReceive();
    // The running receive reports `doneBytes` in all; more than ever before restarts the
    // transfer deadline.
    void noteProgress(qint64 doneBytes);
    // Finished with one published path per entry.
    bool isComplete() const;
    // Installs the callback the State's destructor runs.
    void setOnRelease(std::function<void()> callback);

    // The wait of a paste target's read of entry `entryIndex`: the first read of the offer
    // requests the content (contentRequest with `requestor`), every read waits until the
    // files are published, the offer ends or a deadline passes. Request threads only.
    Content waitForContent(int entryIndex, QString* path, unsigned long long requestor);

    // The file mount's first read of one of the offer's files: Waiting becomes Requested and
    // contentRequest is called with `requestor`, as a paste target's first read does, without
    // waiting for the receive. False when the offer can no longer be requested (cancelled,
    // failed, ended) or the request could not be made; true when it was made now or before.
    // Any thread; contentRequest runs with no lock held.
    bool requestContent(unsigned long long requestor);

    // URIs of the published top-level entries served for a paste.
    bool served() const;
    // When the selection went to another owner; false while it has not.
    bool lostAt(TimePoint* when) const;

    // Any offer of ours is the X clipboard now (one round trip, no content read): while it
    // is, the program must not read the clipboard, because a read would start a pull.
    static bool ownsSystemClipboard();

    const std::shared_ptr<State> state;

private:
    class Selection;
    std::shared_ptr<Selection> selection_;
    std::shared_ptr<platform::SelectionOwner> owner_;
};

}  // namespace koc::ui
