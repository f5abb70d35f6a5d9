#include "platform/timer_resolution.h"

namespace koc::platform {

// Nothing to raise: the kernel's high-resolution timers already serve sub-millisecond sleeps.
TimerResolutionGuard::TimerResolutionGuard() = default;
TimerResolutionGuard::~TimerResolutionGuard() = default;

}  // namespace koc::platform
