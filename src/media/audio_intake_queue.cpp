/*
 * Filters and bounds incoming audio frames: push refuses unusable sizes and repeats, drops stale
 * entries, makes room, then appends in arrival order. bytes_ must equal the payload total of
 * queue_, so each removal adjusts it.
 */
#include "media/audio_intake_queue.h"

#include "session/framing.h"

namespace koc {
namespace {

// `newer` lies more than `limitUs` after `older`, without overflowing on hostile stamps.
bool moreThanAfter(std::int64_t newer, std::int64_t older, std::int64_t limitUs) {
    std::int64_t difference = 0;
    // The difference overflows only when the stamps are enormously far apart, so their order alone
    // decides.
    if (__builtin_sub_overflow(newer, older, &difference)) return newer > older;
    return difference > limitUs;
}

}  // namespace

void AudioIntakeQueue::dropFront() {
    bytes_ -= queue_.front().payload.size();
    queue_.pop_front();
}

AudioIntakeQueue::Result AudioIntakeQueue::push(const session::BinaryFrame& frame, std::uint64_t generation,
                                                std::int64_t nowMs) {
    Result result;
    if (frame.payload.empty() || frame.payload.size() > kMaxFrameBytes) {
        result.overflowDrops = 1;
        return result;
    }
    const auto pts = static_cast<std::int64_t>(frame.pts);
    const auto id = static_cast<std::int32_t>(frame.frameId);
    for (const Seen& s : seen_) {
        // Id 0 matches any id: with equal stamps, 0 then 17 is a repeat, but 17 then 18 are two
        // frames.
        if (s.pts == pts && (id == 0 || s.frameId == 0 || s.frameId == id)) {
            result.duplicate = true;
            return result;
        }
    }
    // Remembered apart from the queue, so a copy is still caught after its frame was popped or
    // dropped.
    seen_.push_back({id, pts});
    if (seen_.size() > kDedupeEntries) seen_.pop_front();

    while (!queue_.empty() && moreThanAfter(pts, queue_.front().pts, kBehindUs)) {
        dropFront();
        ++result.ageDrops;
    }
    while (!queue_.empty() && (queue_.size() >= kMaxEntries || bytes_ + frame.payload.size() > kMaxBytes)) {
        dropFront();
        ++result.overflowDrops;
    }
    queue_.push_back(Entry{frame.frameId, pts, frame.payload, frame.timing, generation, nowMs});
    bytes_ += frame.payload.size();
    result.queued = true;
    return result;
}

std::optional<AudioIntakeQueue::Entry> AudioIntakeQueue::pop() {
    if (queue_.empty()) return std::nullopt;
    // Must precede the move, which empties the payload.
    bytes_ -= queue_.front().payload.size();
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    return entry;
}

void AudioIntakeQueue::clear() {
    queue_.clear();
    bytes_ = 0;
    seen_.clear();
}

}  // namespace koc
