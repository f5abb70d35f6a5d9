#pragma once
// CPU time of the process and of its threads, for benchmarks on a shared machine: the wall
// clock of a picture path swings with the load of other programs, the CPU time it spends
// per picture does not. Linux only (/proc/self/task, per-thread CPU clocks).

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <string>

namespace koc::bench {

inline std::uint64_t clockNs(clockid_t clock) {
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return 0;
    return std::uint64_t(ts.tv_sec) * 1'000'000'000ULL + std::uint64_t(ts.tv_nsec);
}

// User plus system time of the whole process, every thread that ever ran in it included.
inline std::uint64_t processCpuNs() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const auto ns = [](const timeval& tv) {
        return std::uint64_t(tv.tv_sec) * 1'000'000'000ULL + std::uint64_t(tv.tv_usec) * 1000ULL;
    };
    return ns(ru.ru_utime) + ns(ru.ru_stime);
}

// One thread's CPU clock, taken on that thread and readable from any other while it lives.
class ThreadCpuClock {
public:
    // Call on the thread to be measured.
    void captureCurrentThread() {
        clockid_t id{};
        if (pthread_getcpuclockid(pthread_self(), &id) == 0) clock_ = id;
        tid_ = int(syscall(SYS_gettid));
        captured_ = true;
    }
    bool captured() const { return captured_; }
    int tid() const { return tid_; }
    std::uint64_t nowNs() const { return captured_ ? clockNs(clock_) : 0; }

private:
    clockid_t clock_{};
    int tid_ = 0;
    bool captured_ = false;
};

// CPU time of every live thread of the process by thread id, with its name, from
// /proc/self/task/<tid>/stat (clock-tick resolution, so compare over seconds).
struct TaskCpu {
    std::string name;
    std::uint64_t ns = 0;
};

inline std::map<int, TaskCpu> taskCpuSnapshot() {
    std::map<int, TaskCpu> tasks;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return tasks;
    const long ticks = sysconf(_SC_CLK_TCK);
    while (dirent* entry = readdir(dir)) {
        const int tid = std::atoi(entry->d_name);
        if (tid <= 0) continue;
        const std::string path = std::string("/proc/self/task/") + entry->d_name + "/stat";
        std::FILE* f = std::fopen(path.c_str(), "r");
        if (f == nullptr) continue;
        char line[1024] = {};
        const std::size_t n = std::fread(line, 1, sizeof line - 1, f);
        std::fclose(f);
        line[n] = '\0';
        // "tid (name) state ..." where the name may hold spaces and parentheses: the last
        // ')' ends it; utime and stime are fields 14 and 15.
        std::string s(line);
        const std::size_t open = s.find('(');
        const std::size_t close = s.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        unsigned long long utime = 0, stime = 0;
        if (std::sscanf(s.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                        &stime) != 2) {
            continue;
        }
        tasks[tid] = {s.substr(open + 1, close - open - 1),
                      (utime + stime) * 1'000'000'000ULL / std::uint64_t(ticks > 0 ? ticks : 100)};
    }
    closedir(dir);
    return tasks;
}

// CPU time spent between two snapshots by the threads whose name starts with prefix
// (threads that started in between count from zero; threads that ended are missed).
inline std::uint64_t taskCpuBetween(const std::map<int, TaskCpu>& before, const std::map<int, TaskCpu>& after,
                                    const std::string& prefix) {
    std::uint64_t total = 0;
    for (const auto& [tid, task] : after) {
        if (task.name.rfind(prefix, 0) != 0) continue;
        const auto it = before.find(tid);
        const std::uint64_t start = it != before.end() && it->second.name == task.name ? it->second.ns : 0;
        if (task.ns >= start) total += task.ns - start;
    }
    return total;
}

}  // namespace koc::bench
