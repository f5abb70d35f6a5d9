/*
 * Serves the CLIPBOARD selection from a private XCB connection. claim() queues a Claim and touches
 * a property; the event thread turns the resulting PropertyNotify into an ownership request and
 * wakes the caller. SelectionRequest events are answered on that thread when they ask for TARGETS
 * or TIMESTAMP, and otherwise become Jobs that request threads fill from the source. A source that
 * loses the selection goes through lose(), which may keep it until the event loop lets it expire.
 * Two mutexes split the state, one for ownership and one for the pool.
 */
#include "platform/selection_owner.h"
#include "platform/thread_start.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <xcb/xcb.h>

namespace koc::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A claim waits for a server time: ICCCM wants the ownership stamped with the time of a real
// event, which a zero-length append to a property of our own window produces.
struct Claim {
    std::shared_ptr<SelectionSource> source;
    std::vector<xcb_atom_t> targets;
    std::vector<std::string> names;  // the atoms' names, in the same order
    bool done = false;
    bool owned = false;
    std::string reason;
};

// One content request handed to the pool.
struct Job {
    std::shared_ptr<SelectionSource> source;
    std::string targetName;
    xcb_atom_t target = XCB_NONE;
    xcb_window_t requestor = XCB_NONE;
    xcb_atom_t property = XCB_NONE;
    xcb_timestamp_t time = XCB_CURRENT_TIME;
};

// A source that lost the selection after serving content; the event loop drops it once `until` has
// passed.
struct Retained {
    std::shared_ptr<SelectionSource> source;
    SteadyClock::time_point until;
};

// One round trip. The atom is created if the server does not know it, so XCB_NONE means the
// request itself failed.
xcb_atom_t internAtom(xcb_connection_t* c, const std::string& name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
    const xcb_atom_t atom = r ? r->atom : XCB_NONE;
    std::free(r);
    return atom;
}

}  // namespace

// Everything the threads share. It lives behind a pointer whose target never moves, because the
// thread lambdas keep its raw address, and it may be destroyed only after those threads are
// joined.
struct SelectionOwner::Impl {
    std::string displayName;
    Options options;
    xcb_connection_t* conn = nullptr;
    xcb_window_t window = XCB_NONE;
    xcb_atom_t clipboard = XCB_NONE;
    xcb_atom_t targetsAtom = XCB_NONE;
    xcb_atom_t timestampAtom = XCB_NONE;
    xcb_atom_t stampProperty = XCB_NONE;
    std::size_t maxReplyBytes = 0;
    int wakeFd = -1;

    // Guards current, currentTargets, ownedSince, claims, retained and stopping.
    mutable std::mutex mutex;
    std::condition_variable claimDone;
    std::shared_ptr<SelectionSource> current;
    std::vector<xcb_atom_t> currentTargets;
    // Parallel to currentTargets and guarded with it: index i here names the atom at index i
    // there.
    std::vector<std::string> currentNames;
    xcb_timestamp_t ownedSince = XCB_CURRENT_TIME;
    // Oldest first: a stamp event that comes back settles the claim at the front.
    std::deque<std::shared_ptr<Claim>> claims;
    std::vector<Retained> retained;
    bool stopping = false;

    // Guards jobs, busy and poolStopping; never held with `mutex`.
    std::mutex poolMutex;
    std::condition_variable poolWake;
    std::deque<Job> jobs;
    // What the request threads are serving now, so that the destructor can abandon a source whose
    // job has already left `jobs`.
    std::vector<std::shared_ptr<SelectionSource>> busy;  // one slot per request thread
    bool poolStopping = false;

    std::thread events;
    std::vector<std::thread> pool;

    ~Impl() {
        if (wakeFd >= 0) ::close(wakeFd);
        if (!conn) return;
        // One round trip first: the server closes a connection that hangs up without reading
        // what is still queued on it, and the last answers (the refusals of waiting reads,
        // giving up the selection) would go with it.
        if (!xcb_connection_has_error(conn)) std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
        xcb_disconnect(conn);
    }

    // Another thread talked to the server: a round trip there may have queued our events in
    // XCB's buffer, where poll() on the socket cannot see them.
    void wake() const {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof one);
    }

    // Tells the requestor that its request is over; `property` XCB_NONE means refused. Content
    // must be written to the property before this call, since the requestor may read it as soon as
    // the event arrives.
    void notify(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property, xcb_timestamp_t time) {
        xcb_selection_notify_event_t ev;
        std::memset(&ev, 0, sizeof ev);
        ev.response_type = XCB_SELECTION_NOTIFY;
        ev.time = time;
        ev.requestor = requestor;
        ev.selection = clipboard;
        ev.target = target;
        ev.property = property;
        xcb_send_event(conn, 0, requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
        xcb_flush(conn);
    }

    bool serverNamesUs() const {
        xcb_get_selection_owner_reply_t* r =
            xcb_get_selection_owner_reply(conn, xcb_get_selection_owner(conn, clipboard), nullptr);
        const bool ours = r && r->owner == window;
        std::free(r);
        return ours;
    }

    // After a source stopped being current (outside `mutex`): tell it, and keep it for the
    // retention when it handed content out.
    void lose(std::shared_ptr<SelectionSource> source) {
        if (!source) return;
        source->selectionLost();
        // served() is asked after selectionLost(); a source that handed out nothing is let go at
        // once.
        if (!source->served() || options.retention.count() <= 0) return;
        {
            std::lock_guard lock(mutex);
            // The destructor has already emptied `retained`, so nothing may be added behind it.
            if (stopping) return;
            retained.push_back({std::move(source), SteadyClock::now() + options.retention});
        }
        // The event thread may be asleep without a time-out (nothing was retained): its sleep
        // must now end when this retention does.
        wake();
    }

    // Settles the oldest waiting claim with the server time of its stamp. Runs on the event
    // thread, and makes its round trip without the mutex so that other callers are not held up.
    void finishClaim(xcb_timestamp_t time) {
        std::shared_ptr<Claim> claim;
        {
            std::lock_guard lock(mutex);
            if (claims.empty()) return;
            claim = claims.front();
            claims.pop_front();
        }
        xcb_set_selection_owner(conn, window, clipboard, time);
        // The server silently ignores a request whose time is older than the last change of owner,
        // so the result has to be asked for. Requests on one connection run in order, so the
        // answer already reflects the line above.
        const bool owned = serverNamesUs();
        std::shared_ptr<SelectionSource> previous;
        {
            std::lock_guard lock(mutex);
            claim->done = true;
            claim->owned = owned;
            if (owned) {
                // Claiming again with the same source is no loss for it, so `previous` stays null
                // and lose() does nothing.
                if (current != claim->source) previous = std::move(current);
                current = claim->source;
                currentTargets = claim->targets;
                currentNames = claim->names;
                ownedSince = time;
            } else {
                claim->reason = "another client holds the clipboard";
            }
        }
        claimDone.notify_all();
        lose(std::move(previous));
    }

    void onClear(const xcb_selection_clear_event_t* ev) {
        if (ev->selection != clipboard || ev->owner != window) return;
        // A clear may be older than a claim made since; only the server knows who owns it now.
        if (serverNamesUs()) return;
        std::shared_ptr<SelectionSource> lost;
        {
            std::lock_guard lock(mutex);
            lost = std::move(current);
            currentTargets.clear();
        }
        lose(std::move(lost));
    }

    void onRequest(const xcb_selection_request_event_t* ev) {
        // Old clients may send no property; ICCCM then has the owner use the target atom as the
        // property name.
        const xcb_atom_t property = ev->property != XCB_NONE ? ev->property : ev->target;
        std::shared_ptr<SelectionSource> source;
        std::vector<xcb_atom_t> served;
        std::vector<std::string> names;
        xcb_timestamp_t since;
        {
            std::lock_guard lock(mutex);
            source = current;
            served = currentTargets;
            names = currentNames;
            since = ownedSince;
        }
        // A request stamped before we took the selection was meant for an earlier owner: with
        // ownedSince 5000, time 4990 is refused and 5000 accepted. XCB_CURRENT_TIME carries no
        // time to compare and passes.
        const bool valid = ev->selection == clipboard && ev->owner == window && source &&
                           (ev->time == XCB_CURRENT_TIME || ev->time >= since);
        if (!valid) return notify(ev->requestor, ev->target, XCB_NONE, ev->time);

        if (ev->target == targetsAtom) {
            std::vector<xcb_atom_t> list{targetsAtom, timestampAtom};
            list.insert(list.end(), served.begin(), served.end());
            xcb_change_property(conn, XCB_PROP_MODE_REPLACE, ev->requestor, property, XCB_ATOM_ATOM, 32,
                                static_cast<uint32_t>(list.size()), list.data());
            return notify(ev->requestor, ev->target, property, ev->time);
        }
        if (ev->target == timestampAtom) {
            xcb_change_property(conn, XCB_PROP_MODE_REPLACE, ev->requestor, property, XCB_ATOM_INTEGER, 32, 1,
                                &since);
            return notify(ev->requestor, ev->target, property, ev->time);
        }
        const auto it = std::find(served.begin(), served.end(), ev->target);
        if (it == served.end()) return notify(ev->requestor, ev->target, XCB_NONE, ev->time);

        const auto index = static_cast<std::size_t>(it - served.begin());
        if (index >= names.size()) return notify(ev->requestor, ev->target, XCB_NONE, ev->time);
        bool queued = false;
        {
            std::lock_guard lock(poolMutex);
            // Only waiting jobs count, since a running one has left the queue: with 3 threads and
            // a limit of 16, 19 requests can be outstanding and the next is refused. A limit of
            // zero or less refuses every content request.
            if (!poolStopping && jobs.size() < static_cast<std::size_t>(std::max(0, options.queueLimit))) {
                jobs.push_back({source, names[index], ev->target, ev->requestor, property, ev->time});
                queued = true;
            }
        }
        if (!queued) return notify(ev->requestor, ev->target, XCB_NONE, ev->time);
        poolWake.notify_one();
    }

    void handle(xcb_generic_event_t* ev) {
        switch (ev->response_type & 0x7f) {
        case XCB_SELECTION_REQUEST:
            onRequest(reinterpret_cast<xcb_selection_request_event_t*>(ev));
            break;
        case XCB_SELECTION_CLEAR:
            onClear(reinterpret_cast<xcb_selection_clear_event_t*>(ev));
            break;
        case XCB_PROPERTY_NOTIFY: {
            const auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
            if (p->window == window && p->atom == stampProperty) finishClaim(p->time);
            break;
        }
        default:
            // Errors (a requestor that went away before its reply) and anything else: nothing
            // to do, the request they belonged to is over.
            break;
        }
    }

    // Each turn expires retentions, sleeps until the socket, a wake or the next expiry, then
    // drains the events. `stopping` is checked at the top, so setting it and calling wake() ends
    // the loop.
    void eventLoop() {
        const int xfd = xcb_get_file_descriptor(conn);
        for (;;) {
            int timeoutMs = -1;
            std::vector<std::shared_ptr<SelectionSource>> expired;
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
                const auto now = SteadyClock::now();
                auto keep = std::partition(retained.begin(), retained.end(),
                                           [&](const Retained& r) { return r.until > now; });
                // Moved out so that the sources' destructors run after the mutex is released.
                for (auto it = keep; it != retained.end(); ++it) expired.push_back(std::move(it->source));
                retained.erase(keep, retained.end());
                for (const Retained& r : retained) {
                    // Rounded up, because 0.4 ms cut to 0 would make poll return at once and spin
                    // until the time came. The cap of 60 s just causes an extra turn: retentions
                    // with 600000 ms and 1500 ms left give 60000, then 1500 as the time-out.
                    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(r.until - now).count();
                    const int bounded = static_cast<int>(std::min<long long>(ms, 60'000));
                    timeoutMs = timeoutMs < 0 ? bounded : std::min(timeoutMs, bounded);
                }
            }
            expired.clear();  // a state released here only posts to its owner
            if (xcb_connection_has_error(conn)) {
                // The server went away: nothing more can be served. Wait for the destructor.
                std::shared_ptr<SelectionSource> lost;
                {
                    std::lock_guard lock(mutex);
                    lost = std::move(current);
                }
                lose(std::move(lost));
                // The socket is left out: once hung up it would make poll return at once every
                // time.
                pollfd wakeOnly{wakeFd, POLLIN, 0};
                ::poll(&wakeOnly, 1, timeoutMs);  // retentions still end on time
                uint64_t n;
                [[maybe_unused]] const ssize_t r = ::read(wakeFd, &n, sizeof n);
                continue;
            }
            pollfd fds[2] = {{xfd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            ::poll(fds, 2, timeoutMs);
            if (fds[1].revents & POLLIN) {
                uint64_t n;
                [[maybe_unused]] const ssize_t r = ::read(wakeFd, &n, sizeof n);
            }
            // Runs whatever poll reported, because events may already sit in XCB's buffer. Each
            // event is ours to free.
            while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
                handle(ev);
                std::free(ev);
            }
        }
    }

    void requestLoop(std::size_t slot) {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(poolMutex);
                poolWake.wait(lock, [&] { return poolStopping || !jobs.empty(); });
                // While jobs remain the loop goes on even when stopping, so the queued requests
                // still get their replies.
                if (jobs.empty()) return;
                job = std::move(jobs.front());
                jobs.pop_front();
                // Set under the same lock that takes the job off the queue, so the destructor
                // finds the source in one place or the other.
                busy[slot] = job.source;
            }
            std::optional<std::string> bytes;
            try {
                bytes = job.source->content(job.targetName, job.requestor);
            } catch (...) {
                bytes.reset();
            }
            if (bytes && bytes->size() <= maxReplyBytes) {
                xcb_change_property(conn, XCB_PROP_MODE_REPLACE, job.requestor, job.property, job.target, 8,
                                    static_cast<uint32_t>(bytes->size()), bytes->data());
                notify(job.requestor, job.target, job.property, job.time);
            } else {
                notify(job.requestor, job.target, XCB_NONE, job.time);
            }
            wake();
            std::lock_guard lock(poolMutex);
            // `job` still holds a reference, so the source's destructor cannot run here under the
            // lock; `job` goes only after `lock` is released.
            busy[slot].reset();
        }
    }
};

SelectionOwner::SelectionOwner(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<SelectionOwner> SelectionOwner::open(const std::string& display, std::string& reason,
                                                     const Options& options) {
    auto impl = std::make_unique<Impl>();
    const char* env = std::getenv("DISPLAY");
    impl->displayName = display.empty() ? (env ? env : "") : display;
    impl->options = options;
    if (impl->displayName.empty()) {
        reason = "no X display";
        return nullptr;
    }
    int screenNumber = 0;
    // xcb_connect returns an object even on failure, which ~Impl disconnects, so the early returns
    // below just drop `impl`.
    impl->conn = xcb_connect(impl->displayName.c_str(), &screenNumber);
    if (xcb_connection_has_error(impl->conn)) {
        reason = "cannot connect to X display " + impl->displayName;
        return nullptr;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(impl->conn));
    // The number comes from the display name: ":0.1" gives 1, so one step is taken. `rem` reaching
    // zero means there is no such screen.
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
        reason = "X display " + impl->displayName + " has no screen";
        return nullptr;
    }
    impl->window = xcb_generate_id(impl->conn);
    // Without this mask the stamp's PropertyNotify would not arrive and claims would time out.
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(impl->conn, 0, impl->window, it.data->root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    impl->clipboard = internAtom(impl->conn, "CLIPBOARD");
    impl->targetsAtom = internAtom(impl->conn, "TARGETS");
    impl->timestampAtom = internAtom(impl->conn, "TIMESTAMP");
    impl->stampProperty = internAtom(impl->conn, "KOC_SELECTION_STAMP");
    if (impl->clipboard == XCB_NONE || impl->targetsAtom == XCB_NONE || impl->timestampAtom == XCB_NONE ||
        impl->stampProperty == XCB_NONE) {
        reason = "cannot intern the selection atoms";
        return nullptr;
    }
    // The request header and the ChangeProperty fields take 24 bytes of the largest request.
    const std::size_t maxRequest = static_cast<std::size_t>(xcb_get_maximum_request_length(impl->conn)) * 4;
    // The maximum is in 4-byte units: 65535 units are 262140 bytes, which leaves 262076 for
    // content after a reserve of 64.
    impl->maxReplyBytes = maxRequest > 64 ? maxRequest - 64 : 0;
    impl->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wakeFd < 0) {
        reason = "cannot create the wake event";
        return nullptr;
    }
    xcb_flush(impl->conn);

    Impl* raw = impl.get();
    const int threads = std::max(1, options.requestThreads);
    raw->busy.resize(static_cast<std::size_t>(threads));
    try {
        raw->events = startThread([raw] { raw->eventLoop(); });
        for (int i = 0; i < threads; ++i)
            raw->pool.push_back(startThread([raw, i] { raw->requestLoop(static_cast<std::size_t>(i)); }));
    } catch (const std::system_error&) {
        // Stop whatever started; the owner is not usable without its threads.
        {
            std::lock_guard lock(raw->mutex);
            raw->stopping = true;
        }
        raw->wake();
        if (raw->events.joinable()) raw->events.join();
        {
            std::lock_guard lock(raw->poolMutex);
            raw->poolStopping = true;
        }
        raw->poolWake.notify_all();
        for (std::thread& t : raw->pool) t.join();
        reason = "cannot start the selection threads";
        return nullptr;
    }
    return std::shared_ptr<SelectionOwner>(new SelectionOwner(std::move(impl)));
}

namespace {
std::mutex sharedMutex;
std::shared_ptr<SelectionOwner>& sharedSlot() {
    static std::shared_ptr<SelectionOwner> slot;
    return slot;
}
}  // namespace

std::shared_ptr<SelectionOwner> SelectionOwner::shared(std::string& reason) {
    // Held across open(), so threads that come at the same moment get one owner, not two.
    std::lock_guard lock(sharedMutex);
    std::shared_ptr<SelectionOwner>& slot = sharedSlot();
    const char* env = std::getenv("DISPLAY");
    const std::string wanted = env ? env : "";
    // A connection the server dropped serves nothing again, even when a new server came up
    // under the same name (Xwayland started anew, a display number handed out once more).
    if (slot && slot->display() == wanted && !xcb_connection_has_error(slot->impl_->conn)) return slot;
    std::shared_ptr<SelectionOwner> fresh = open(wanted, reason);
    // A failed attempt leaves the old owner in the slot but returns null. On success the old one
    // is destroyed here unless someone else still holds it.
    if (fresh) slot = fresh;
    return fresh;
}

std::shared_ptr<SelectionOwner> SelectionOwner::sharedIfOpen() {
    std::lock_guard lock(sharedMutex);
    return sharedSlot();
}

// The order matters: the event thread ends first, so it can queue no new jobs; then the sources
// are collected and abandoned, so that content() returns; then the pool drains and is joined; the
// selection is given up last, after the replies.
SelectionOwner::~SelectionOwner() {
    Impl& d = *impl_;
    std::vector<std::shared_ptr<SelectionSource>> sources;
    std::shared_ptr<SelectionSource> lost;
    xcb_timestamp_t since;
    {
        std::lock_guard lock(d.mutex);
        d.stopping = true;
        lost = std::move(d.current);
        since = d.ownedSince;
        if (lost) sources.push_back(lost);
        for (Retained& r : d.retained) sources.push_back(std::move(r.source));
        d.retained.clear();
        for (const auto& c : d.claims) c->reason = "the selection owner is closing";
        d.claims.clear();
    }
    d.claimDone.notify_all();
    d.wake();
    if (d.events.joinable()) d.events.join();
    if (lost) lost->selectionLost();
    {
        std::lock_guard lock(d.poolMutex);
        d.poolStopping = true;
        // The same source can be collected more than once, as current, queued and running, so
        // abandon() must bear repeated calls.
        for (const Job& j : d.jobs) sources.push_back(j.source);
        for (const auto& b : d.busy)
            if (b) sources.push_back(b);
    }
    // Waits in content() end; the queued requests are answered (refused) before the threads end.
    for (const auto& s : sources) s->abandon();
    d.poolWake.notify_all();
    for (std::thread& t : d.pool) t.join();
    if (lost) {
        xcb_set_selection_owner(d.conn, XCB_NONE, d.clipboard, since);
        xcb_flush(d.conn);
    }
}

// Blocks the caller until the event thread has settled the claim, waiting up to 5 seconds for it.
// It must not be called on the event thread, for example from selectionLost(), because that thread
// would be waiting for itself.
bool SelectionOwner::claim(std::shared_ptr<SelectionSource> source, std::string& reason) {
    Impl& d = *impl_;
    if (!source) {
        reason = "no source";
        return false;
    }
    if (xcb_connection_has_error(d.conn)) {
        reason = "the X connection is broken";
        return false;
    }
    auto claim = std::make_shared<Claim>();
    for (const std::string& name : source->targets()) {
        const xcb_atom_t atom = internAtom(d.conn, name);
        if (atom == XCB_NONE) {
            d.wake();
            reason = "cannot intern target " + name;
            return false;
        }
        claim->targets.push_back(atom);
        claim->names.push_back(name);
    }
    claim->source = std::move(source);
    std::unique_lock lock(d.mutex);
    if (d.stopping) {
        reason = "the selection owner is closing";
        return false;
    }
    // Queued and written under one lock, so that the stamps come back in the claims' order.
    d.claims.push_back(claim);
    // Appending nothing leaves the property's value as it is but still raises a PropertyNotify
    // with the server's time.
    xcb_change_property(d.conn, XCB_PROP_MODE_APPEND, d.window, d.stampProperty, XCB_ATOM_INTEGER, 32, 0, nullptr);
    xcb_flush(d.conn);
    d.wake();
    // The wait lets go of the mutex, which finishClaim needs to store the result. The Claim is
    // shared, so it outlives its place in the queue.
    const bool finished = d.claimDone.wait_for(lock, std::chrono::seconds(5), [&] { return claim->done || d.stopping; });
    if (!finished) {
        d.claims.erase(std::remove(d.claims.begin(), d.claims.end(), claim), d.claims.end());
        reason = "the X server did not answer";
        return false;
    }
    if (!claim->owned) {
        reason = claim->reason.empty() ? "the selection owner is closing" : claim->reason;
        return false;
    }
    return true;
}

bool SelectionOwner::isCurrent(const SelectionSource* source) const {
    const Impl& d = *impl_;
    {
        std::lock_guard lock(d.mutex);
        // The local check comes first, so a source that is not served costs no round trip.
        if (!d.current || (source && d.current.get() != source)) return false;
    }
    const bool ours = d.serverNamesUs();
    d.wake();
    return ours;
}

void SelectionOwner::release(const SelectionSource* source) {
    Impl& d = *impl_;
    std::shared_ptr<SelectionSource> lost;
    xcb_timestamp_t since;
    {
        std::lock_guard lock(d.mutex);
        // Null releases nothing here, unlike in isCurrent(), where it stands for any source.
        if (!source || d.current.get() != source) return;
        // With `current` already empty, the SelectionClear that the server sends back finds
        // nothing to lose, so the source is told once.
        lost = std::move(d.current);
        d.currentTargets.clear();
        since = d.ownedSince;
    }
    // Stamped with our own ownership time: a newer owner's claim is later and stays.
    xcb_set_selection_owner(d.conn, XCB_NONE, d.clipboard, since);
    xcb_flush(d.conn);
    d.wake();
    d.lose(std::move(lost));
}

const std::string& SelectionOwner::display() const { return impl_->displayName; }

}  // namespace koc::platform
