/*
 * Collects phase marks during start-up and prints them as timing lines, holding them back until
 * the log is ready. A mark takes its wall and CPU readings at once, but the differences to the
 * previous mark are worked out only when its record is printed. Records must therefore be printed
 * in the order they were made, which perfFlush does by walking the queue from the front.
 */
#include "base/profiler.h"

#include <QElapsedTimer>
#include <QEvent>
#include <vector>

#include "base/log.h"
#include "platform/process_times.h"

namespace koc {
namespace {

// GUI thread only.
struct ProfilerState {
    bool started = false;
    bool loggingReady = false;
    QElapsedTimer elapsed;
    std::int64_t startOffsetMs = 0;  // process creation -> perfStart
    std::int64_t lastTotalMs = 0;    // of the last printed record
    std::int64_t lastCpuMs = 0;
    std::vector<PerfPhaseRecord> pending;
};

ProfilerState& state() {
    static ProfilerState s;
    return s;
}

void record(const char* phase, std::int64_t total) {
    PerfPhaseRecord r{phase, total, processCpuMs()};
    if (state().loggingReady) {
        r.print();
    } else {
        state().pending.push_back(std::move(r));
    }
}

}  // namespace

std::int64_t processCpuMs() {
    const auto times = platform::processCpuTimes();
    return times ? times->kernelMs + times->userMs : 0;
}

void perfStart() {
    ProfilerState& s = state();
    if (s.started) return;
    s.started = true;
    s.elapsed.start();
    // Later marks add this offset to the timer: with 80 ms here, a mark 120 ms after perfStart
    // gets total 200. If the creation time is unavailable the offset is 0 and totals count from
    // perfStart.
    s.startOffsetMs = platform::msSinceProcessCreation().value_or(0);
    record("进程创建 -> main() 入口", s.startOffsetMs);
}

void perfMark(const char* phase) {
    ProfilerState& s = state();
    if (!s.started || phase == nullptr) return;
    record(phase, s.elapsed.elapsed() + s.startOffsetMs);
}

void perfFlush() {
    ProfilerState& s = state();
    if (!s.started || s.loggingReady) return;
    s.loggingReady = true;
    std::vector<PerfPhaseRecord> records;
    records.swap(s.pending);
    for (const PerfPhaseRecord& r : records) r.print();
}

void PerfPhaseRecord::print() const {
    ProfilerState& s = state();
    const std::int64_t seg = total - s.lastTotalMs;
    const std::int64_t cpuDelta = cpu - s.lastCpuMs;
    // The baseline moves on even when verbose mode is off and the line is dropped. It starts at 0,
    // so the first record's seg equals its total.
    s.lastTotalMs = total;
    s.lastCpuMs = cpu;
    appLogVerbose(stderr, "[Perf] phase=\"%s\" seg=%lldms cpu=%lldms total=%lldms\n", phase.c_str(),
                  static_cast<long long>(seg), static_cast<long long>(cpuDelta), static_cast<long long>(total));
}

bool StartupWindowEventFilter::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Show && !shown_) {
        shown_ = true;
        perfMark("窗口 Show(sendEvent)");
    } else if (event->type() == QEvent::Expose && !exposed_) {
        exposed_ = true;
        perfMark("窗口首次 Expose");
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace koc
