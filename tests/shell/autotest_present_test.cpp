#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/shell/autotest_present.h"

namespace {

using koc::AutoTestPresentCounters;

koc::media::FrameTiming at(std::uint64_t pts) {
    koc::media::FrameTiming t;
    t.pts = pts;
    return t;
}

TEST(AutoTestPresent, ProbesCountNewFramesAndSwapsCountNewKeys) {
    // 'p' presents (pts, key); 's' is one buffer swap of the window.
    const struct Event {
        char what;
        std::uint64_t pts, key;
        std::uint64_t submitted, swapped;  // the counters after the event
    } events[] = {
        {'s', 0, 0, 0, 0},        // nothing presented yet: a swap counts nothing
        {'p', 100, 7, 1, 0},
        {'s', 0, 0, 1, 1},
        {'s', 0, 0, 1, 1},        // the same frame shown again
        {'p', 100, 8, 1, 1},      // same presentation time: the same frame presented twice
        {'p', 90, 9, 1, 1},       // older than the newest
        {'p', 0, 10, 2, 1},       // no time: always counted
        {'p', 0, 11, 3, 1},
        {'s', 0, 0, 3, 2},        // two presents between swaps: one swap
        {'p', 101, 12, 4, 2},
        {'s', 0, 0, 4, 3},
    };
    AutoTestPresentCounters c;
    for (const Event& e : events) {
        SCOPED_TRACE(testing::Message() << e.what << " pts=" << e.pts << " key=" << e.key);
        if (e.what == 'p') {
            koc::onAutoTestPresent(c, at(e.pts), e.key);
        } else {
            koc::countPresentedFrame(c);
        }
        EXPECT_EQ(c.submittedFrames.load(), e.submitted);
        EXPECT_EQ(c.swappedFrames.load(), e.swapped);
    }
    EXPECT_EQ(c.latestSubmittedKey.load(), 12u);
}

// The probe runs on the render thread while swaps are counted on the GUI thread alone (the
// harness delivers the window's swap signal there): however the two interleave, every counted
// swap shows a newer key than the one counted before it, so no key counts twice, and the last
// key is counted. Two threads counting swaps at once are not a case the counter serves: one
// that read an older key, then the count of a newer one, exchanges the older key back.
TEST(AutoTestPresent, SwapsCountedWhileAnotherThreadPresentsCountEachKeyAtMostOnce) {
    constexpr std::uint64_t kFrames = 20000;
    AutoTestPresentCounters c;
    std::atomic<bool> done{false};
    std::thread presenter([&] {
        for (std::uint64_t k = 1; k <= kFrames; ++k) {
            koc::onAutoTestPresent(c, at(k), k);
            if (k % 16 == 0) std::this_thread::yield();  // let the swaps fall between presents
        }
        done = true;
    });
    std::uint64_t counted = 0;
    std::uint64_t backwards = 0;
    auto swap = [&] {
        const std::uint64_t before = c.swappedFrames.load();
        koc::countPresentedFrame(c);
        if (c.swappedFrames.load() == before) return;
        const std::uint64_t key = c.lastCountedKey.load();
        if (key <= counted) ++backwards;
        counted = key;
    };
    while (!done) swap();
    presenter.join();
    swap();
    EXPECT_EQ(backwards, 0u);
    EXPECT_EQ(c.submittedFrames.load(), kFrames);
    EXPECT_GE(c.swappedFrames.load(), 1u);
    EXPECT_LE(c.swappedFrames.load(), kFrames);
    EXPECT_EQ(c.lastCountedKey.load(), kFrames);
}

}  // namespace
