// The rule that drops pictures lagging the audio clock, run over scripted clocks.
#include <gtest/gtest.h>

#include "controller/audio/av_sync_gate.h"

#include <limits>
#include <string>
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

// Device time stamps at the ends of the 64-bit range and jumps of 2^62: differences that do
// not fit in 64 bits must neither overflow (UBSan aborts on that) nor wrap into the window.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t k2p62 = std::int64_t(1) << 62;

struct RawStep {
    std::int64_t videoUs;
    std::int64_t audioUs;
    bool admitted;
};

struct HostileCase {
    const char* name;
    std::vector<RawStep> steps;
    bool alignedAfter;  // the epoch offset is set after the last step
};

class AvSyncGateHostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(AvSyncGateHostile, NeitherOverflowsNorWrapsIntoTheWindow) {
    AvSyncGate gate;
    const HostileCase& c = GetParam();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(gate.admit(c.steps[i].videoUs, c.steps[i].audioUs), c.steps[i].admitted);
    }
    EXPECT_EQ(gate.epochOffsetUs() != AvSyncGate::kUnset, c.alignedAfter);
}

std::vector<RawStep> tenOutsideThenRealign() {
    // Aligned at the top of the range, then a clock at the bottom: ten drops realign on it.
    std::vector<RawStep> steps{{kMax, 1'000'000, true}};
    for (int i = 0; i < 10; ++i) steps.push_back({kMin + 33'000 * i, 1'033'000 + 33'000 * i, false});
    steps.push_back({kMin + 400'000, 1'400'000, true});
    steps.push_back({kMin + 433'000, 1'433'000, true});  // in step with the new epoch
    return steps;
}

INSTANTIATE_TEST_SUITE_P(
    Extremes, AvSyncGateHostile,
    ::testing::Values(
        // The offset itself would pass the bottom of the range (and must not become "unset").
        HostileCase{"AlignedAtTheBottom", {{kMin, 1'000'000, true}, {kMin + 33'000, 1'033'000, true}}, true},
        // A jump from the top to the bottom wraps to a picture in step with the audio.
        HostileCase{"TopThenBottom", {{kMax, 1'000'000, true}, {kMin + 33'000, 1'033'000, false}}, true},
        HostileCase{"JumpOfTwoTimesTwoToThe62",
                    {{-k2p62, 1'000'000, true}, {k2p62, 1'033'000, false}, {-k2p62 + 66'000, 1'066'000, true}},
                    true},
        HostileCase{"AudioClockAtTheTop", {{0, kMax - 66'000, true}, {33'000, kMax - 33'000, true}, {kMin, kMax, false}},
                    true},
        HostileCase{"TenOutsideThenRealign", tenOutsideThenRealign(), true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
