#include "controller/audio/av_sync_gate.h"

#include "base/log.h"

#include <algorithm>
#include <limits>

namespace koc {

namespace {
constexpr std::int64_t kEpochWindowUs = 10'000'000;  // beyond this the clocks are unrelated
constexpr int kEpochMismatchLimit = 10;
constexpr std::int64_t kLagToleranceUs = 150'000;
constexpr int kCatchUpDrops = 3;

// Device time stamps can be any 64-bit value (a hostile device, or a clock that jumps by 2^62):
// differences of two of them are taken in 128 bits. Only a difference inside the epoch window
// is narrowed back, and it then fits easily.
__extension__ typedef __int128 Wide;

std::int64_t saturate(Wide v) {
    constexpr Wide lo = std::numeric_limits<std::int64_t>::min();
    constexpr Wide hi = std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(v < lo ? lo : v > hi ? hi : v);
}
}  // namespace

bool AvSyncGate::drop() {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
}

void AvSyncGate::reset() {
    epochOffsetUs_ = kUnset;
    baselineUs_ = kUnset;
    epochMismatchRun_ = 0;
    warmupFrames_ = 0;
    dropRun_ = 0;
}

bool AvSyncGate::admit(std::int64_t videoPtsUs, std::int64_t audioPosUs) {
    if (audioPosUs <= 0) return true;

    Wide vPts;
    if (epochOffsetUs_ == kUnset) {
        // Kept clear of the unset value, which an offset could otherwise reach or pass.
        epochOffsetUs_ = std::max(saturate(Wide(videoPtsUs) - audioPosUs), kUnset + 1);
        epochMismatchRun_ = 0;
        appLogVerbose(stderr, "[AudioSync] epoch aligned: rawV=%lld aPos=%lld\n",
                      static_cast<long long>(videoPtsUs), static_cast<long long>(audioPosUs));
        vPts = audioPosUs;
    } else {
        vPts = Wide(videoPtsUs) - epochOffsetUs_;
        const Wide gap = vPts - audioPosUs;
        if (gap < -kEpochWindowUs || gap > kEpochWindowUs) {
            if (++epochMismatchRun_ >= kEpochMismatchLimit) {
                reset();
                appLogVerbose(stderr, "[AudioSync] epoch jump, realigning\n");
            }
            return drop();
        }
        epochMismatchRun_ = 0;
    }

    // Within the epoch window: the drift and the baseline built from it stay within 10 s.
    const auto drift = static_cast<std::int64_t>(vPts - audioPosUs);
    if (warmupFrames_ < kWarmupFrames) {
        dropRun_ = 0;
        baselineUs_ = baselineUs_ == kUnset ? drift : baselineUs_ + (drift - baselineUs_) / 4;
        if (++warmupFrames_ == kWarmupFrames) {
            appLogVerbose(stderr, "[AudioSync] warmup done: baseline=%lldus (vPts=%lld aPos=%lld)\n",
                          static_cast<long long>(baselineUs_), static_cast<long long>(saturate(vPts)),
                          static_cast<long long>(audioPosUs));
        }
        return true;
    }

    if (drift < baselineUs_ - kLagToleranceUs) {
        const std::int64_t oldBaseline = baselineUs_;
        if (++dropRun_ >= kCatchUpDrops) {
            baselineUs_ = drift;
            warmupFrames_ = kWarmupFrames;
            dropRun_ = 0;
            appLogVerbose(stderr, "[AudioSync] rebased after catch-up: drift=%lldus\n",
                          static_cast<long long>(drift));
        } else {
            baselineUs_ = baselineUs_ + (drift - baselineUs_) / 4;
        }
        appLogVerbose(stderr,
                      "[AudioSync] video %.1fms behind baseline, drop (vPts=%lld aPos=%lld base=%lld)\n",
                      static_cast<double>(drift - oldBaseline) / 1000.0, static_cast<long long>(saturate(vPts)),
                      static_cast<long long>(audioPosUs), static_cast<long long>(oldBaseline));
        return drop();
    }
    dropRun_ = 0;
    baselineUs_ = baselineUs_ + (drift - baselineUs_) / 64;
    return true;
}

}  // namespace koc
