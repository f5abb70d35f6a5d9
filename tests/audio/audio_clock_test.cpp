// The audio clock's arithmetic over device time stamps that a hostile device can make
// anything: saturates at the top instead of wrapping (run under UBSan to see an overflow).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "media/audio_clock.h"

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

struct ClockCase {
    const char* name;
    std::int64_t anchorPtsUs;
    std::uint64_t anchorSamples, played;
    std::int64_t expected;
};

class AudioClock : public ::testing::TestWithParam<ClockCase> {};

TEST_P(AudioClock, IsTheAnchorPlusThePlayedTime) {
    const ClockCase& c = GetParam();
    EXPECT_EQ(koc::audioClockUs(c.anchorPtsUs, c.anchorSamples, c.played, 48'000), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    HostileStamps, AudioClock,
    ::testing::Values(ClockCase{"OneSecondAfterTheAnchor", 1'000'000, 1'000, 49'000, 2'000'000},
                      ClockCase{"AnchorAtTheTop", kMax, 0, 48'000, kMax},
                      ClockCase{"AnchorJustBelowTheTop", kMax - 500'000, 0, 48'000, kMax},
                      ClockCase{"AnchorNearTwoToThe62", std::int64_t(1) << 62, 0, std::uint64_t(1) << 62, kMax},
                      // 2^45 samples times 10^6 passes 64 bits before the division.
                      ClockCase{"PlayedCountPastSixtyFourBitsOfMicroseconds", 0, 0, std::uint64_t(1) << 45,
                                733'007'751'850'666},
                      ClockCase{"NegativeAnchorIsNoClock", -1, 0, 48'000, -1},
                      ClockCase{"SmallestAnchorIsNoClock", std::numeric_limits<std::int64_t>::min(), 0, 48'000, -1},
                      ClockCase{"FewerSamplesThanTheAnchors", 5, 100, 99, -1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
