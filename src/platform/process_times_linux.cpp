/*
 * Works out how long the process has existed by subtracting its start time from the system's time
 * since boot, and reads its CPU use from the kernel's accounting. Results are whole milliseconds,
 * and a failed system call gives an empty result.
 */
#include "platform/process_times.h"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace koc::platform {
namespace {

// Field 22 of /proc/self/stat: start time in clock ticks after boot. The command name
// (field 2) may hold spaces and parentheses, so the scan starts after its last ')'.
std::optional<long long> startTicksAfterBoot() {
    std::FILE* f = std::fopen("/proc/self/stat", "re");
    if (f == nullptr) return std::nullopt;
    char buf[1024];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    const char* p = std::strrchr(buf, ')');
    if (p == nullptr) return std::nullopt;
    ++p;
    // Each turn moves to the space before the next field: p starts before field 3, and after 19
    // turns stands before field 22.
    for (int field = 3; field < 22; ++field) {
        p = std::strchr(p + 1, ' ');
        if (p == nullptr) return std::nullopt;
    }
    long long ticks = 0;
    if (std::sscanf(p, " %lld", &ticks) != 1) return std::nullopt;
    return ticks;
}

}  // namespace

std::optional<std::int64_t> msSinceProcessCreation() {
    const auto ticks = startTicksAfterBoot();
    const long hz = ::sysconf(_SC_CLK_TCK);
    timespec now{};
    // This clock counts suspended time, as the start ticks do; CLOCK_MONOTONIC would leave it out.
    if (!ticks || hz <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
    const std::int64_t nowMs = static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    // Multiplying first keeps the fraction: 12345 ticks at 100 Hz give 123450 ms, not 123000.
    const std::int64_t startMs = *ticks * 1000 / hz;
    return nowMs >= startMs ? nowMs - startMs : 0;
}

std::optional<ProcessCpuTimes> processCpuTimes() {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
    const auto ms = [](const timeval& tv) {
        return static_cast<std::int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    };
    return ProcessCpuTimes{ms(usage.ru_stime), ms(usage.ru_utime)};
}

}  // namespace koc::platform
