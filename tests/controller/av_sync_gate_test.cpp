// The rule that drops pictures lagging the audio clock, run over scripted clocks.
#include <gtest/gtest.h>

#include "ui/qt/av_sync_gate.h"

#include <vector>

namespace {

using koc::AvSyncGate;

// One step: video pts and audio position in ms, and whether the picture is admitted.
struct Step {
    std::int64_t videoMs;
    std::int64_t audioMs;
    bool admitted;
};

// Feeds `count` in-step pictures (video = audio + offset), 33 ms apart from `startMs`.
void warmUp(AvSyncGate& gate, std::int64_t startMs, std::int64_t offsetMs, int count) {
    for (int i = 0; i < count; ++i) {
        const std::int64_t a = (startMs + 33 * i) * 1000;
        ASSERT_TRUE(gate.admit(a + offsetMs * 1000, a));
    }
}

void run(AvSyncGate& gate, const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(gate.admit(steps[i].videoMs * 1000, steps[i].audioMs * 1000), steps[i].admitted);
    }
}

TEST(AvSyncGate, AdmitsWhileTheAudioClockIsNotRunning) {
    AvSyncGate gate;
    EXPECT_TRUE(gate.admit(5'000'000, -1));
    EXPECT_TRUE(gate.admit(5'000'000, 0));
    EXPECT_EQ(gate.epochOffsetUs(), AvSyncGate::kUnset);
}

TEST(AvSyncGate, FirstPictureAlignsTheEpochsAndWarmUpOnlyBuildsTheBaseline) {
    AvSyncGate gate;
    // A video clock far from the audio clock: alignment absorbs the offset.
    EXPECT_TRUE(gate.admit(90'000'000, 1'000'000));
    EXPECT_EQ(gate.epochOffsetUs(), 89'000'000);
    // Warm-up admits even a picture that is far behind.
    EXPECT_TRUE(gate.admit(90'000'000 + 33'000 - 400'000, 1'033'000));
    EXPECT_EQ(gate.warmupFrames(), 2);
}

TEST(AvSyncGate, LaggingPicturesAreDroppedAndTheThirdInARowRebases) {
    AvSyncGate gate;
    warmUp(gate, 1000, 0, AvSyncGate::kWarmupFrames);
    ASSERT_EQ(gate.baselineUs(), 0);
    run(gate, {
                  {2000, 2000, true},    // on time
                  {2000, 2100, true},    // 100 ms behind: inside the tolerance
                  {2000, 2250, false},   // 250 ms behind the baseline
                  {2000, 2300, false},   // second in a row (the baseline follows a quarter)
                  {2000, 2400, false},   // third in a row: rebases, still dropped
                  {2030, 2430, true},    // 400 ms behind is now the baseline
              });
    EXPECT_EQ(gate.droppedFrames(), 3u);
    EXPECT_EQ(gate.warmupFrames(), AvSyncGate::kWarmupFrames);
}

TEST(AvSyncGate, ClockJumpDropsUntilTenInARowThenRealigns) {
    AvSyncGate gate;
    warmUp(gate, 1000, 0, AvSyncGate::kWarmupFrames);
    // The video clock jumps 20 s ahead: nine pictures dropped, the tenth drops and realigns.
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(gate.admit((22'000 + 33 * i) * 1000, (2000 + 33 * i) * 1000));
    }
    EXPECT_EQ(gate.epochOffsetUs(), AvSyncGate::kUnset);
    EXPECT_EQ(gate.droppedFrames(), 10u);
    // The next picture aligns on the new clock and is admitted.
    EXPECT_TRUE(gate.admit(22'400'000, 2'400'000));
    EXPECT_EQ(gate.epochOffsetUs(), 20'000'000);
}

TEST(AvSyncGate, AMismatchRunIsBrokenByAnInRangePicture) {
    AvSyncGate gate;
    warmUp(gate, 1000, 0, AvSyncGate::kWarmupFrames);
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(gate.admit(30'000'000, 2'000'000));
    EXPECT_TRUE(gate.admit(2'000'000, 2'000'000));
    // The run starts again: nine more mismatches do not realign.
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(gate.admit(30'000'000, 2'000'000));
    EXPECT_NE(gate.epochOffsetUs(), AvSyncGate::kUnset);
}

}  // namespace
