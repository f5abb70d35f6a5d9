#pragma once
// The steady clock in whole milliseconds: the time base of PING/PONG round trips.

#include <chrono>
#include <cstdint>

namespace koc::session {

inline std::int64_t steadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace koc::session
