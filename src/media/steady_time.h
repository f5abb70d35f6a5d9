#pragma once
// The process's monotonic steady clock in the units the media records use.

#include <chrono>
#include <cstdint>

namespace koc::media {

// Steady-clock microseconds (nanoseconds / 1,000), as every *Us field of FrameTiming holds.
inline std::uint64_t steadyNowUs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Steady-clock milliseconds.
inline std::int64_t steadyNowMsMedia() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace koc::media
