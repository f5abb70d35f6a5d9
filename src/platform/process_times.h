#pragma once
// Times of the current process, for the start-up profiler. Any thread.

#include <cstdint>
#include <optional>

namespace koc::platform {

// Milliseconds of wall time since the process was created; empty when unknown.
std::optional<std::int64_t> msSinceProcessCreation();

struct ProcessCpuTimes {
    std::int64_t kernelMs = 0;  // each truncated to whole milliseconds
    std::int64_t userMs = 0;
};

// CPU time the process has used so far; empty when it cannot be read.
std::optional<ProcessCpuTimes> processCpuTimes();

}  // namespace koc::platform
