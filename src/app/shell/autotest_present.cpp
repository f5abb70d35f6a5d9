#include "app/shell/autotest_present.h"

#include <chrono>

#include "base/log.h"

namespace koc {

namespace {

// Wall-clock milliseconds derived from the steady clock, so that the probe reads one clock per
// frame. The offset between the two clocks is measured once, on the first call.
long long wallMsFromSteady() {
    using namespace std::chrono;
    const auto steadyMs = [] { return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count(); };
    static const long long offset =
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() - steadyMs();
    return steadyMs() + offset;
}

}  // namespace

void onAutoTestPresent(AutoTestPresentCounters& counters, const media::FrameTiming& timing,
                       std::uint64_t frameKey) {
    const std::uint64_t pts = timing.pts;
    if (pts != 0) {
        if (pts <= counters.newestPresentationTime) return;
        counters.newestPresentationTime = pts;
    }
    counters.latestSubmittedKey.store(frameKey);
    counters.submittedFrames.fetch_add(1);
    if (verboseLoggingEnabled()) {
        appLogVerbose(stderr, "[AutoTestPresent] submitted key=%llu atMs=%lld\n",
                      static_cast<unsigned long long>(frameKey), wallMsFromSteady());
    }
}

void countPresentedFrame(AutoTestPresentCounters& counters) {
    const std::uint64_t key = counters.latestSubmittedKey.load();
    std::uint64_t counted = counters.lastCountedKey.load();
    if (key == 0 || key == counted) return;
    // Swaps are counted on the GUI thread alone, so the exchange cannot lose there. It only
    // keeps a second caller from counting the same change once more; it does not keep such a
    // caller, holding an older key, from exchanging it back.
    if (counters.lastCountedKey.compare_exchange_strong(counted, key)) counters.swappedFrames.fetch_add(1);
}

}  // namespace koc
