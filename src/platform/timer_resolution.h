#pragma once
// Holds the process's timer resolution at 1 ms for the lifetime of the object (Windows raises
// it from its 15.6 ms default; Linux timers are already finer, so there it does nothing).
// Created as the first statement of main and destroyed last, on the GUI thread.

namespace koc::platform {

class TimerResolutionGuard {
public:
    TimerResolutionGuard();
    ~TimerResolutionGuard();  // gives the resolution back only when it was raised
    TimerResolutionGuard(const TimerResolutionGuard&) = delete;
    TimerResolutionGuard& operator=(const TimerResolutionGuard&) = delete;

    // Whether the request was granted (and will be undone).
    bool raised() const { return raised_; }

private:
    bool raised_ = false;
};

}  // namespace koc::platform
