#pragma once
// The audio clock's arithmetic: the presentation time of the sample the device is taking
// now, from the anchor (the time of the first block submitted since the clock last stopped)
// and the samples played since it. The anchor is a device time stamp and may be anything up
// to the largest 64-bit value, so the sum is made wide and saturates instead of wrapping.

#include <cstdint>
#include <limits>

namespace koc {

// anchorPtsUs + (played − anchorSamples) × 1,000,000 / sampleRate, at most the largest
// signed 64-bit value; −1 (no clock) when the anchor is negative, fewer samples than the
// anchor's were played, or the rate is not positive.
inline std::int64_t audioClockUs(std::int64_t anchorPtsUs, std::uint64_t anchorSamples, std::uint64_t played,
                                 std::int32_t sampleRate) {
    if (anchorPtsUs < 0 || played < anchorSamples || sampleRate <= 0) return -1;
    __extension__ typedef unsigned __int128 Wide;
    constexpr auto kMax = static_cast<Wide>(std::numeric_limits<std::int64_t>::max());
    const Wide sum = static_cast<Wide>(anchorPtsUs) +
                     static_cast<Wide>(played - anchorSamples) * 1'000'000u / static_cast<Wide>(sampleRate);
    return static_cast<std::int64_t>(sum > kMax ? kMax : sum);
}

}  // namespace koc
