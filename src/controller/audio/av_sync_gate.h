#pragma once
// The audio/video admission rule: drops decoded pictures that lag the audio clock. Pure state
// machine over two clocks so the rule can be checked without a player; the audio feature
// feeds it under its player mutex (which guards every field here), on the decode worker.

#include <atomic>
#include <cstdint>
#include <limits>

namespace koc {

class AvSyncGate {
public:
    static constexpr std::int64_t kUnset = std::numeric_limits<std::int64_t>::min();
    static constexpr int kWarmupFrames = 30;

    // videoPtsUs: the picture's presentation time; audioPosUs: the player's played position,
    // or a value <= 0 while the audio clock is not running. True admits the picture.
    bool admit(std::int64_t videoPtsUs, std::int64_t audioPosUs);

    // Forget the alignment (audio player torn down with a clock reset).
    void reset();

    std::uint64_t droppedFrames() const { return dropped_.load(std::memory_order_relaxed); }
    std::int64_t baselineUs() const { return baselineUs_; }
    std::int64_t epochOffsetUs() const { return epochOffsetUs_; }
    int warmupFrames() const { return warmupFrames_; }

private:
    bool drop();

    std::int64_t epochOffsetUs_ = kUnset;
    int epochMismatchRun_ = 0;
    std::int64_t baselineUs_ = kUnset;
    int warmupFrames_ = 0;
    int dropRun_ = 0;
    // Read by the statistics timer without the player mutex.
    std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace koc
