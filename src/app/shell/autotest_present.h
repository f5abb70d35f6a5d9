#pragma once
// Counting what the test harness sees on screen: the video surfaces' present probes count the
// frames they accept, the main window's buffer swaps count each new frame key once. An input
// step passes when the swap count grows after it was sent.
//
// Threads: onAutoTestPresent runs on the thread that presents the surfaces (the scene-graph
// render thread when Qt renders on one); countPresentedFrame runs on the GUI thread. The
// shared fields are atomics; newestPresentationTime belongs to the presenting thread alone.

#include <atomic>
#include <cstdint>

#include "session/frame_timing.h"

namespace koc {

struct AutoTestPresentCounters {
    std::atomic<std::uint64_t> submittedFrames{0};     // frames a probe accepted
    std::atomic<std::uint64_t> latestSubmittedKey{0};  // key of the newest accepted frame; 0 = none
    std::uint64_t newestPresentationTime = 0;          // presenting thread only
    std::atomic<std::uint64_t> lastCountedKey{0};      // key the last counted swap showed
    std::atomic<std::uint64_t> swappedFrames{0};       // swaps that showed a key not counted before
};

// The present probe. A frame whose non-zero presentation time is not newer than the newest
// seen is not counted (the same frame presented again); time 0 always counts. Takes no lock
// and writes only in verbose mode.
void onAutoTestPresent(AutoTestPresentCounters& counters, const media::FrameTiming& timing,
                       std::uint64_t frameKey);

// One buffer swap of the main window: counts when it shows a frame key not counted before.
void countPresentedFrame(AutoTestPresentCounters& counters);

}  // namespace koc
