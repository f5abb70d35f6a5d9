#pragma once
// Start-up profiler: named phase marks from process creation to the first frame on screen.
// Each mark records the wall time since process creation and the process's CPU time; it is
// written as a "[Perf]" line (verbose mode only) with the time spent since the previous line.
// Marks set before the log file is open are kept and written in order by perfFlush().
//
// GUI thread only: marks from render-thread signals reach it through queued connections.
// The state is process-wide and needs no lock.

#include <QObject>
#include <cstdint>
#include <string>

namespace koc {

// Kernel plus user CPU time of the process in whole milliseconds; 0 when unavailable.
std::int64_t processCpuMs();

// Starts the clock and records the first phase "进程创建 -> main() 入口" (time since process
// creation). Only the first call does anything.
void perfStart();

// Records `phase` (UTF-8). Ignored before perfStart() or when phase is null. Written at once
// once perfFlush() has run, kept until then.
void perfMark(const char* phase);

// The log is ready: writes the kept marks in order; later marks are written at once. Only the
// first call after perfStart() does anything.
void perfFlush();

struct PerfPhaseRecord {
    std::string phase;
    std::int64_t total = 0;  // ms since process creation
    std::int64_t cpu = 0;    // process CPU ms at the mark

    // Writes "[Perf] phase=\"..\" seg=..ms cpu=..ms total=..ms" with seg and cpu relative to the
    // previously written record, which this one then becomes.
    void print() const;
};

// Installed on the QML root object during its creation: marks the first Show and the first
// Expose event. Filters nothing out.
class StartupWindowEventFilter : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool shown_ = false;
    bool exposed_ = false;
};

}  // namespace koc
