/*
 * Decides for each video frame whether it is shown or dropped, by comparing its timestamp with the
 * audio position. The first frame with audio fixes the offset between the two clocks, warm-up
 * frames then settle a baseline drift, and later frames are dropped when they lag too far behind
 * it. A long run of implausible gaps resets all of this, so the next frame aligns again.
 */
#include "ui/qt/av_sync_gate.h"

#include "base/log.h"

namespace koc {

namespace {
constexpr std::int64_t kEpochWindowUs = 10'000'000;  // beyond this the clocks are unrelated
constexpr int kEpochMismatchLimit = 10;
constexpr std::int64_t kLagToleranceUs = 150'000;
constexpr int kCatchUpDrops = 3;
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

    std::int64_t vPts = videoPtsUs;
    if (epochOffsetUs_ == kUnset) {
        // Aligning makes this frame's drift exactly 0; later frames are measured from this offset.
        epochOffsetUs_ = videoPtsUs - audioPosUs;
        epochMismatchRun_ = 0;
        appLogVerbose(stderr, "[AudioSync] epoch aligned: rawV=%lld aPos=%lld\n",
                      static_cast<long long>(videoPtsUs), static_cast<long long>(audioPosUs));
        vPts = audioPosUs;
    } else {
        vPts = videoPtsUs - epochOffsetUs_;
        const std::int64_t gap = vPts - audioPosUs;
        if (gap < -kEpochWindowUs || gap > kEpochWindowUs) {
            // An isolated wild timestamp only costs its own frame, since one plausible gap clears
            // the run. The tenth in a row resets the state but is still dropped.
            if (++epochMismatchRun_ >= kEpochMismatchLimit) {
                reset();
                appLogVerbose(stderr, "[AudioSync] epoch jump, realigning\n");
            }
            return drop();
        }
        epochMismatchRun_ = 0;
    }

    const std::int64_t drift = vPts - audioPosUs;
    if (warmupFrames_ < kWarmupFrames) {
        dropRun_ = 0;
        baselineUs_ = baselineUs_ == kUnset ? drift : baselineUs_ + (drift - baselineUs_) / 4;
        if (++warmupFrames_ == kWarmupFrames) {
            appLogVerbose(stderr, "[AudioSync] warmup done: baseline=%lldus (vPts=%lld aPos=%lld)\n",
                          static_cast<long long>(baselineUs_), static_cast<long long>(vPts),
                          static_cast<long long>(audioPosUs));
        }
        return true;
    }

    if (drift < baselineUs_ - kLagToleranceUs) {
        const std::int64_t oldBaseline = baselineUs_;
        // Each drop also pulls the baseline a quarter of the way down, so small lags are absorbed.
        // From baseline 0, a steady -200 ms drops one frame, then passes at baseline -50 ms; a
        // steady -400 ms drops three, then becomes the baseline.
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
                      static_cast<double>(drift - oldBaseline) / 1000.0, static_cast<long long>(vPts),
                      static_cast<long long>(audioPosUs), static_cast<long long>(oldBaseline));
        return drop();
    }
    dropRun_ = 0;
    baselineUs_ = baselineUs_ + (drift - baselineUs_) / 64;
    return true;
}

}  // namespace koc
