/*
 * Moves bytes and connection states between one WebRTC data channel and the callbacks of its
 * owner. Channel handlers check that their attempt is still the current one, change the flags in
 * the shared state and queue events; the event loop takes these out one at a time and calls the
 * owner with the mutex released. connect() uses up a staged offer and sleeps on the shared
 * condition variable until a handler, close() or the time limit ends the wait. send() works on the
 * caller's thread and sleeps on the same variable when the channel's buffer is full. close() moves
 * the epoch on, which makes handlers and events of the old attempt harmless.
 */
#include "session/rtc_transport.h"
#include "platform/thread_start.h"

#include <chrono>

namespace koc::crossnet {
namespace {

constexpr std::size_t kChunk = 16384;
// Sending pauses near 8 MiB of buffered data and goes on only at 4 MiB or less. The gap keeps a
// sender from stopping and waking again for each chunk that drains.
constexpr std::uint64_t kHighMark = 8 * 1024 * 1024;
constexpr std::uint64_t kResumeMark = 4 * 1024 * 1024;
// Limit for received bytes that are queued but not yet taken by the event loop; the two marks
// above concern sending only.
constexpr std::uint64_t kMaxBacklog = 8 * 1024 * 1024;

// Waits until `done` holds or `limit` has passed; a limit beyond the steady clock's range is
// no limit at all rather than a deadline that wrapped into the past.
template <typename Done>
void waitUpTo(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit,
              Done done) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    if (limit >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
        wake.wait(lock, done);
    else
        wake.wait_until(lock, now + limit, done);
}

// Runs on the event thread until shutdown. It holds its own reference to the state, so the state
// stays valid even when the transport is destroyed from inside a callback and this thread is
// detached.
void eventLoop(std::shared_ptr<RtcTransport::State> s) {
    std::unique_lock lock(s->mutex);
    s->eventThreadId = std::this_thread::get_id();
    while (true) {
        s->wake.wait(lock, [&] { return s->shutdown || !s->events.empty(); });
        // The wait ends with an empty queue only on shutdown, so events still queued at that
        // moment are handled before the thread returns.
        if (s->events.empty())
            return;  // shutdown with nothing left
        RtcTransport::RtcEvent event = std::move(s->events.front());
        s->events.pop_front();
        // Bytes stop counting as backlog when their event is taken out, before the owner has seen
        // them. The min keeps the unsigned counter from wrapping below zero.
        if (event.kind == 0)
            s->pendingBytes -= std::min<std::uint64_t>(s->pendingBytes, event.bytes.size());
        bool current = event.epoch == s->epoch;
        ITransport::DataCallback onData;
        ITransport::StateCallback onState;
        if (current) {
            // Counted before the mutex is released, so a close() on another thread sees the
            // delivery and waits for it. The callback is copied for the same reason: a setter may
            // replace the stored one while the copy runs.
            ++s->callbacksInFlight;
            if (event.kind == 0)
                onData = s->onData;
            else
                onState = s->onState;
        }
        bool still = current && event.epoch == s->epoch;
        lock.unlock();
        if (still) {
            try {
                if (event.kind == 0 && onData && !event.bytes.empty())
                    onData(event.bytes.data(), event.bytes.size());
                else if (event.kind == 1 && onState)
                    onState(event.state);
            } catch (...) {
                // The owner's failure is its own; the event thread goes on.
            }
        }
        lock.lock();
        // Only a counted event is uncounted. The notification wakes a close() that waits for the
        // count to reach 0.
        if (current) {
            --s->callbacksInFlight;
            s->wake.notify_all();
        }
    }
}

// Caller holds s.mutex.
void queueState(RtcTransport::State& s, std::uint64_t epoch, ConnState state) {
    RtcTransport::RtcEvent e;
    e.kind = 1;
    e.epoch = epoch;
    e.state = state;
    s.events.push_back(std::move(e));
}

}  // namespace

namespace detail {

// Several failures can hit one connection, such as a full backlog followed by a channel error; the
// flag lets only the first of them queue Lost. Caller holds s.mutex.
void queueLostOnce(RtcTransport::State& s, std::uint64_t epoch) {
    if (s.lostReported)
        return;
    queueState(s, epoch, ConnState::Lost);
    s.lostReported = true;
}

}  // namespace detail

namespace {

using detail::queueLostOnce;

// True while the handler's attempt is still the one in the state. Caller holds s.mutex, and must
// act on the answer before releasing it, since close() may move the epoch right after.
bool current(const RtcTransport::State& s, std::uint64_t epoch, std::uint64_t generation) {
    return s.epoch == epoch && s.generation == generation;
}

}  // namespace

RtcTransport::RtcTransport() : RtcTransport(Options{}) {}

RtcTransport::RtcTransport(Options options) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    // Started last, because the loop uses the state from its first line.
    eventThread_ = koc::platform::startThread(eventLoop, state_);
}

// The callbacks are dropped first, so events taken out from here on reach nobody; close() then
// waits for a delivery that already holds a copy. Only after that is the loop told to stop and its
// queue emptied.
RtcTransport::~RtcTransport() {
    {
        std::lock_guard lock(state_->mutex);
        state_->onData = nullptr;
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->onState = nullptr;
    }
    close();
    {
        std::lock_guard lock(state_->mutex);
        state_->shutdown = true;
        state_->events.clear();
        state_->pendingBytes = 0;
        state_->lostReported = false;
        state_->wake.notify_all();
    }
    // The owner may destroy the transport inside a callback, which runs on the event thread. A
    // thread cannot join itself, so it is detached and ends once the callback returns and it sees
    // shutdown.
    if (eventThread_.get_id() == std::this_thread::get_id())
        eventThread_.detach();
    else if (eventThread_.joinable())
        eventThread_.join();
}

int RtcTransport::connect(const std::string&, std::uint16_t) {
    std::uint64_t generation;
    std::vector<StunServerEntry> servers;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->offerStaged || state_->shutdown)
            return -1;
        generation = state_->stagedGeneration;
        servers = state_->stagedStunServers;
        // The offer is used up even if the attempt fails: a second connect() returns -1 until
        // another offer is staged.
        state_->offerStaged = false;
    }
    if (!beginOffer(generation, servers))
        return -1;
    bool success;
    {
        std::unique_lock lock(state_->mutex);
        std::uint64_t epoch = state_->epoch;
        // Any of these ends the wait early: destruction, a close() that moved the epoch, the
        // channel opening, or a failure that set ended.
        auto ends = [&] { return state_->shutdown || state_->epoch != epoch || state_->open || state_->ended; };
        waitUpTo(state_->wake, lock, state_->options.connectWait, ends);
        // Checked again under the same lock, because the wait also returns on timeout and on each
        // kind of failure.
        success = !state_->shutdown && state_->epoch == epoch && state_->open && !state_->ended;
    }
    if (success)
        return 0;
    // Tears down an attempt that timed out, so that a channel opening late finds an old epoch and
    // is ignored.
    close();
    return -1;
}

void RtcTransport::close() {
    std::shared_ptr<rtc::PeerConnection> peer;
    std::shared_ptr<rtc::DataChannel> channel;
    std::thread::id eventThread;
    {
        std::lock_guard lock(state_->mutex);
        eventThread = state_->eventThreadId;
        state_->open = false;
        state_->ended = true;
        state_->peerConnected = false;
        // From here on handlers of the old attempt fail their check, and an event already taken
        // out carries an old epoch.
        ++state_->epoch;
        state_->offerStaged = false;
        state_->events.clear();
        state_->pendingBytes = 0;
        // Moved out under the mutex but closed after it is released, because the channel's
        // handlers lock the same mutex. The swap also means that a second close() finds null
        // pointers and skips both calls.
        peer.swap(state_->peer);
        channel.swap(state_->channel);
        state_->wake.notify_all();
    }
    if (channel)
        channel->close();
    if (peer)
        peer->close();
    // Waiting here would never end, since the callback that called close() is itself counted in
    // flight. Before the loop has stored its id, the field holds the default id, which no running
    // thread has.
    if (std::this_thread::get_id() == eventThread)
        return;  // inside the owner's callback: it is the one running
    std::unique_lock lock(state_->mutex);
    state_->wake.wait(lock, [&] { return state_->callbacksInFlight == 0; });
}

int RtcTransport::send(const std::uint8_t* data, std::size_t length, bool) {
    if (!data || length == 0)
        return -1;
    auto& s = *state_;
    // Held across all chunks, so two concurrent sends cannot mix their chunks on the channel.
    std::lock_guard sending(s.sendMutex);
    std::shared_ptr<rtc::DataChannel> channel;
    std::uint64_t epoch;
    {
        std::lock_guard lock(s.mutex);
        if (!s.open)
            return -1;
        channel = s.channel;
        // Remembered so that a wait for buffer space notices when the attempt it started on has
        // ended.
        epoch = s.epoch;
    }
    if (!channel || !channel->isOpen())
        return -1;
    for (std::size_t offset = 0; offset < length;) {
        // For example, 40000 bytes go out as 16384, 16384 and 7232.
        std::size_t n = std::min(kChunk, length - offset);
        // Asks whether this chunk would take the buffer past the mark: a full chunk waits once
        // more than 8388608 - 16384 = 8372224 bytes are buffered. As n is at most kChunk, the
        // subtraction cannot wrap.
        if (channel->bufferedAmount() > kHighMark - n) {
            std::unique_lock lock(s.mutex);
            waitUpTo(s.wake, lock, s.options.sendWait, [&] {
                return s.epoch != epoch || !s.open || channel->bufferedAmount() <= kResumeMark;
            });
            // The wait may have ended by timeout or by the end of the attempt, so the conditions
            // are tested again. Chunks handed over earlier stay with the channel although the call
            // returns -1.
            if (s.epoch != epoch || !s.open || channel->bufferedAmount() > kResumeMark)
                return -1;
        }
        try {
            channel->send(reinterpret_cast<const std::byte*>(data + offset), n);
        } catch (...) {
            return -1;
        }
        offset += n;
    }
    return int(length);
}

void RtcTransport::setOnData(DataCallback callback) {
    std::lock_guard lock(state_->mutex);
    // Takes effect from the next event; a delivery in progress finishes with the callback it
    // copied.
    state_->onData = std::move(callback);
}

void RtcTransport::setOnState(StateCallback callback) {
    std::lock_guard lock(state_->mutex);
    state_->onState = std::move(callback);
}

bool RtcTransport::isConnected() {
    std::lock_guard lock(state_->mutex);
    return state_->open;
}

// The data-channel handlers of one attempt (installed by beginOffer).
namespace detail {

void installChannelHandlers(const std::shared_ptr<RtcTransport::State>& state, rtc::DataChannel& channel,
                            std::uint64_t generation, std::uint64_t epoch,
                            std::function<void(std::uint64_t, std::uint64_t)> reportSelectedPair) {
    // The state owns the channel and the channel holds these handlers; a strong reference here
    // would form a cycle and keep all three alive.
    std::weak_ptr<RtcTransport::State> weak = state;
    channel.onBufferedAmountLow([weak] {
        if (auto s = weak.lock()) {
            // Under the mutex: a sender between its check and its wait must not miss this.
            std::lock_guard lock(s->mutex);
            s->wake.notify_all();
        }
    });
    channel.onOpen([weak, generation, epoch, reportSelectedPair] {
        auto s = weak.lock();
        if (!s)
            return;
        {
            std::lock_guard lock(s->mutex);
            // An open that arrives after the attempt has failed must not set open again.
            if (!current(*s, epoch, generation) || s->ended)
                return;
            s->open = true;
            queueState(*s, epoch, ConnState::Connected);
            s->wake.notify_all();
        }
        // Called with the mutex released, so the function may lock it itself.
        reportSelectedPair(generation, epoch);
    });
    channel.onMessage([weak, generation, epoch](rtc::message_variant message) {
        auto s = weak.lock();
        if (!s)
            return;
        std::vector<std::uint8_t> bytes;
        if (auto* b = std::get_if<rtc::binary>(&message))
            bytes.assign(reinterpret_cast<const std::uint8_t*>(b->data()),
                         reinterpret_cast<const std::uint8_t*>(b->data()) + b->size());
        else {
            const auto& text = std::get<std::string>(message);
            bytes.assign(text.begin(), text.end());
        }
        if (bytes.empty())
            return;
        std::lock_guard lock(s->mutex);
        if (!current(*s, epoch, generation) || s->shutdown || s->ended)
            return;
        // pendingBytes never exceeds the limit, so the subtraction cannot wrap. With 8380000 bytes
        // queued, 8608 still fit: a message of 8608 is accepted and one of 10000 ends the attempt.
        if (bytes.size() > kMaxBacklog - s->pendingBytes) {
            // The owner has fallen 8 MiB behind: the attempt ends rather than grow without bound.
            s->ended = true;
            s->open = false;
            // The backlog is dropped before Lost is queued, so the owner learns of the loss
            // without first working through 8 MiB.
            s->events.clear();
            s->pendingBytes = 0;
            queueLostOnce(*s, epoch);
            s->wake.notify_all();
            return;
        }
        s->pendingBytes += bytes.size();
        RtcTransport::RtcEvent e;
        e.kind = 0;
        e.epoch = epoch;
        e.bytes = std::move(bytes);
        s->events.push_back(std::move(e));
        s->wake.notify_all();
    });
    channel.onClosed([weak, generation, epoch] {
        auto s = weak.lock();
        if (!s)
            return;
        std::lock_guard lock(s->mutex);
        // Only a channel that was open reports Closed. After an error or an overflow ended is
        // already set, so Lost is not followed by Closed.
        if (!current(*s, epoch, generation) || s->ended || !s->open)
            return;
        s->open = false;
        queueState(*s, epoch, ConnState::Closed);  // never dropped: the owner must learn of it
        s->wake.notify_all();
    });
    channel.onError([weak, generation, epoch](std::string) {
        auto s = weak.lock();
        if (!s)
            return;
        std::lock_guard lock(s->mutex);
        if (!current(*s, epoch, generation) || s->ended)
            return;
        s->open = false;
        // Wakes a waiting connect() as a failure, and makes the handlers ignore whatever the
        // channel still reports.
        s->ended = true;
        queueLostOnce(*s, epoch);
        s->wake.notify_all();
    });
}

}  // namespace detail

}  // namespace koc::crossnet
