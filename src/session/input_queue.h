#pragma once
// The bounded input queue between the input producers (GUI thread, keyboard hook, test
// harness, paste) and the session's input-dispatch thread, and the line format of each event.
//
// Mouse moves are lossy: consecutive moves of one stream collapse into the newest, and they
// are dropped first under load. Buttons, wheel steps, keys and text are reliable: refused
// only at 192 queued events with no move to evict; releases are protected up to 256, so a
// key or button is never left pressed on the device by a flood.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace koc::session {

enum InputKind : std::uint8_t {
    kInputMouseMove = 0,
    kInputMouseButton = 1,
    kInputWheel = 2,
    kInputKey = 3,
    kInputText = 4,
};

struct InputEvent {
    std::uint8_t kind = kInputMouseMove;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t button = 0;
    std::int32_t deltaY = 0;
    std::int32_t stream = 0;  // 0 main display, 1 the second display
    std::uint32_t keyCode = 0;
    bool down = false;
    std::string text;
    std::uint64_t epoch = 0;  // stamped by the queue

    bool isRelease() const { return (kind == kInputMouseButton || kind == kInputKey) && !down; }
};

inline constexpr std::size_t kInputLossyLimit = 192;
inline constexpr std::size_t kInputHardCap = 256;

struct InputQueue {
    std::mutex mutex;  // guards everything below
    std::condition_variable cv;  // every enqueue, reset and stop
    std::deque<InputEvent> events;
    std::uint64_t epoch = 0;
    std::uint64_t lossyDrops = 0;
    std::uint64_t reliableDrops = 0;
    bool stopped = false;

    // Both take `mutex` themselves. enqueueReliable returns false when the event was refused.
    void enqueueLossy(InputEvent event);
    [[nodiscard]] bool enqueueReliable(InputEvent event);
    // New epoch, queue emptied, counters zero, waiters woken.
    void reset();
    // Caller holds `mutex`.
    bool evictOldestMouseMove();
};

// The complete control-session line of one event ("MMOVE|{...}\n" and so on).
std::string formatInputLine(const InputEvent& event);

}  // namespace koc::session
