/*
 * Admits input events to a bounded queue and turns each event into one control-session line. Both
 * enqueue calls stamp the current epoch under the mutex and wake the waiters; reset advances the
 * epoch, so an event taken out earlier can be recognised as stale. A stopped queue accepts
 * nothing.
 */
#include "session/input_queue.h"

#include <algorithm>

#include "base/json.h"
#include "session/framing.h"

namespace koc::session {

void InputQueue::enqueueLossy(InputEvent event) {
    std::lock_guard lock(mutex);
    if (stopped) return;
    event.epoch = epoch;
    // Only the tail is compared, so a move never overtakes a click: move, press, move stays three
    // events. Replacing needs no room and works on a full queue too.
    if (!events.empty() && events.back().kind == kInputMouseMove && events.back().stream == event.stream) {
        events.back() = std::move(event);
    } else if (events.size() >= kInputLossyLimit) {
        ++lossyDrops;
        return;
    } else {
        events.push_back(std::move(event));
    }
    cv.notify_all();
}

bool InputQueue::enqueueReliable(InputEvent event) {
    std::lock_guard lock(mutex);
    if (stopped) return false;
    event.epoch = epoch;
    // At 192 events a non-release first evicts a move (192 to 191, then back to 192), so only
    // releases make the queue grow beyond that.
    if (!event.isRelease() && events.size() >= kInputLossyLimit && !evictOldestMouseMove()) {
        ++reliableDrops;
        return false;
    }
    // Only a release gets this far with 256 queued. Without a move to evict, it displaces the
    // oldest press or wheel step; text and other releases are kept.
    if (events.size() >= kInputHardCap && !evictOldestMouseMove()) {
        auto press = std::find_if(events.begin(), events.end(), [](const InputEvent& e) {
            return e.kind != kInputText && e.kind != kInputMouseMove && !e.isRelease();
        });
        if (press == events.end()) {
            ++reliableDrops;
            return false;
        }
        events.erase(press);
    }
    events.push_back(std::move(event));
    cv.notify_all();
    return true;
}

void InputQueue::reset() {
    std::lock_guard lock(mutex);
    ++epoch;
    events.clear();
    lossyDrops = 0;
    reliableDrops = 0;
    cv.notify_all();
}

bool InputQueue::evictOldestMouseMove() {
    auto move = std::find_if(events.begin(), events.end(), [](const InputEvent& e) { return e.kind == kInputMouseMove; });
    if (move == events.end()) return false;
    events.erase(move);
    return true;
}

std::string formatInputLine(const InputEvent& e) {
    auto num = [](std::int64_t v) { return std::to_string(v); };
    std::string body = "{";
    const char* type = "";
    switch (e.kind) {
    case kInputMouseMove:
        type = "MMOVE";
        body += "\"x\":" + num(e.x) + ",\"y\":" + num(e.y);
        break;
    case kInputMouseButton:
        type = "MCLICK";
        body += "\"x\":" + num(e.x) + ",\"y\":" + num(e.y) + ",\"button\":" + num(e.button) +
                ",\"action\":" + (e.down ? "0" : "1");
        break;
    case kInputWheel:
        type = "MSCROLL";
        body += "\"x\":" + num(e.x) + ",\"y\":" + num(e.y) + ",\"deltaY\":" + num(e.deltaY);
        break;
    case kInputKey:
        type = e.down ? "KPRESS" : "KREL";
        body += "\"keyCode\":" + num(e.keyCode);
        break;
    case kInputText:
        type = "KEYTEXT";
        body += "\"text\":";
        appendJsonQuoted(body, e.text);
        break;
    default:
        return {};
    }
    // Relies on the pointer kinds being numbered 0 to 2. A move to 10,20 on stream 1 gives
    // MMOVE|{"x":10,"y":20,"s":1}.
    if (e.kind <= kInputWheel && e.stream != 0) body += ",\"s\":" + num(e.stream);
    body += "}";
    return formatMessageLine(type, body);
}

}  // namespace koc::session
