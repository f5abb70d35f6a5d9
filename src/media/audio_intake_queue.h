#pragma once
// The short queue between the receive threads and the audio worker. The same AAC frame may
// arrive twice (over the control session with id 0 and over UDP with its own id, or as a
// redundant UDP copy): a ring of the last 64 accepted frames catches the repeats. Frames that
// fell more than 120 ms behind the newest one are dropped from the front, and the queue holds at
// most 8 frames and 256 KiB (a frame above 64 KiB is not audio worth queueing), dropping the
// oldest, so late audio is dropped rather than delayed and a hostile device cannot make it
// grow.
//
// Not synchronised: the controller guards it with its audio mutex.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "session/frame_timing.h"

namespace koc::session {
struct BinaryFrame;
}

namespace koc {

class AudioIntakeQueue {
public:
    static constexpr std::size_t kMaxEntries = 8;
    static constexpr std::size_t kMaxBytes = 256 * 1024;
    static constexpr std::size_t kMaxFrameBytes = 64 * 1024;
    static constexpr std::size_t kDedupeEntries = 64;
    static constexpr std::int64_t kBehindUs = 120'000;

    struct Entry {
        std::uint32_t frameId = 0;
        std::int64_t pts = 0;
        std::vector<std::uint8_t> payload;
        media::FrameTiming timing;
        std::uint64_t generation = 0;  // the controller's audio generation at intake
        std::int64_t intakeMs = 0;
    };

    // What one push did, for the controller's counters.
    struct Result {
        bool queued = false;
        bool duplicate = false;
        std::uint32_t ageDrops = 0;       // older entries dropped for being too far behind
        std::uint32_t overflowDrops = 0;  // entries dropped for room, or this frame (empty or too big)
    };

    Result push(const session::BinaryFrame& frame, std::uint64_t generation, std::int64_t nowMs);
    std::optional<Entry> pop();
    // Forgets the queue and the duplicate ring (a new stream).
    void clear();

    std::size_t size() const { return queue_.size(); }
    std::size_t bytes() const { return bytes_; }
    bool empty() const { return queue_.empty(); }

private:
    struct Seen {
        std::int32_t frameId = 0;
        std::int64_t pts = 0;
    };
    void dropFront();

    std::deque<Entry> queue_;
    std::size_t bytes_ = 0;
    std::deque<Seen> seen_;
};

}  // namespace koc
