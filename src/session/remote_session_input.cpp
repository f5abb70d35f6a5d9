// RemoteSession: the input senders and the input-dispatch thread.

#include <chrono>
#include <optional>

#include "base/log.h"
#include "session/remote_session.h"

namespace koc::session {
namespace {

// Mouse moves leave at most this often, always with the newest position.
constexpr auto kMovePacing = std::chrono::milliseconds(2);

// n & (n - 1) clears the lowest set bit: 8 & 7 is 0, while 6 & 5 leaves 4. Zero is excluded
// explicitly.
bool isPowerOfTwo(std::uint64_t n) { return n && (n & (n - 1)) == 0; }

}  // namespace

void RemoteSession::enqueueInput(InputEvent event, bool lossy) {
    // Lossy events are expendable: their fate is not checked and does not count in
    // inputDropTotal_.
    if (lossy) {
        inputQueue_.enqueueLossy(std::move(event));
        return;
    }
    if (inputQueue_.enqueueReliable(std::move(event))) return;
    const std::uint64_t n = inputDropTotal_.fetch_add(1) + 1;
    // Thins the log during a long overflow: drops 1 to 4 are logged, then 8, 16, 32 and so on.
    if (n <= 4 || isPowerOfTwo(n))
        appLog(stderr, "[InputDispatch] reliable queue overflow/stopped, dropped=%llu\n",
               static_cast<unsigned long long>(n));
}

// The only sender here that queues as lossy, since a newer position makes an older one worthless.
// Buttons, wheel, keys and text go as reliable.
void RemoteSession::sendMouseMove(std::int32_t x, std::int32_t y, std::int32_t stream) {
    enqueueInput(InputEvent{.kind = kInputMouseMove, .x = x, .y = y, .stream = stream}, true);
}

void RemoteSession::sendMouseButton(std::int32_t x, std::int32_t y, std::int32_t button, bool down,
                                    std::int32_t stream) {
    enqueueInput(InputEvent{.kind = kInputMouseButton, .x = x, .y = y, .button = button, .stream = stream, .down = down},
                 false);
}

void RemoteSession::sendMouseWheel(std::int32_t x, std::int32_t y, std::int32_t deltaY, std::int32_t stream) {
    enqueueInput(InputEvent{.kind = kInputWheel, .x = x, .y = y, .deltaY = deltaY, .stream = stream}, false);
}

void RemoteSession::sendKey(std::uint32_t keyCode, bool down) {
    enqueueInput(InputEvent{.kind = kInputKey, .keyCode = keyCode, .down = down}, false);
}

void RemoteSession::sendText(std::string text) {
    enqueueInput(InputEvent{.kind = kInputText, .text = std::move(text)}, false);
}

// Takes one event at a time and writes it with the queue unlocked, so senders never wait for the
// network. Only moves are held back and merged.
void RemoteSession::inputDispatchLoop() {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> lastMove;
    InputQueue& q = inputQueue_;
    std::unique_lock lock(q.mutex);
    for (;;) {
        q.cv.wait(lock, [&] { return !q.events.empty() || q.stopped; });
        if (q.events.empty()) break;  // stopped
        InputEvent event = std::move(q.events.front());
        q.events.pop_front();

        if (event.kind == kInputMouseMove) {
            const auto now = Clock::now();
            // If the last move went out 0.5 ms ago, this one is held for another 1.5 ms; after 5
            // ms it may leave at once.
            const auto releaseAt = lastMove && now - *lastMove < kMovePacing ? *lastMove + kMovePacing : now;
            bool release = false;
            while (!q.stopped && q.epoch == event.epoch) {
                if (!q.events.empty()) {
                    InputEvent& next = q.events.front();
                    // Any other kind of event, or a move for another stream, releases the held
                    // move early, so a click never overtakes the position before it.
                    if (next.kind != kInputMouseMove || next.stream != event.stream) {
                        release = true;
                        break;
                    }
                    event = std::move(next);
                    q.events.pop_front();
                    continue;
                }
                if (Clock::now() >= releaseAt) {
                    release = true;
                    break;
                }
                // May wake early for a new event, a stop or no reason; the loop conditions are
                // tested again each time.
                q.cv.wait_until(lock, releaseAt);
            }
            if (!release) continue;  // stopped or a new epoch: the held move is dropped
        }
        // The queue lock must go first: below, the queue mutex is taken while inputSendLock_ is
        // held, and the reverse order elsewhere could deadlock.
        lock.unlock();

        {
            std::lock_guard sendLock(inputSendLock_);
            if (inputThreadExit_) {
                lock.lock();
                break;
            }
            bool current;
            {
                // The epoch check and the busy flag share one hold of inputSendLock_. A thread
                // that advances the epoch and then waits for idle therefore finds this event
                // either discarded or marked busy.
                std::lock_guard queueLock(q.mutex);
                current = q.epoch == event.epoch;
            }
            if (!current) {
                lock.lock();
                continue;
            }
            inputSendBusy_ = true;
        }
        // Events taken while the session is not authenticated are discarded, not kept for later.
        if (running_.load() && authenticated_.load()) {
            const std::string line = formatInputLine(event);
            (void)transport_.send(reinterpret_cast<const std::uint8_t*>(line.data()), line.size(), true);
        }
        // Taken after the write returns, so the pacing gap also follows a slow write.
        if (event.kind == kInputMouseMove) lastMove = Clock::now();
        {
            std::lock_guard sendLock(inputSendLock_);
            inputSendBusy_ = false;
        }
        inputSendIdle_.notify_all();
        lock.lock();
    }
    lock.unlock();
    {
        std::lock_guard sendLock(inputSendLock_);
        inputSendBusy_ = false;
    }
    inputSendIdle_.notify_all();
}

// The exit flag comes first so that an event already taken off the queue is dropped before its
// write. Both locks are free at the join, as the loop needs them to finish; a write already begun
// is waited for.
void RemoteSession::stopInputDispatch() {
    {
        std::lock_guard lock(inputSendLock_);
        inputThreadExit_ = true;
    }
    {
        std::lock_guard lock(inputQueue_.mutex);
        inputQueue_.stopped = true;
        inputQueue_.events.clear();
        inputQueue_.cv.notify_all();
    }
    if (inputThread_.joinable()) inputThread_.join();
}

}  // namespace koc::session
