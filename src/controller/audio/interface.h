#pragma once
// IAudioFeature: what the rest of the controller may ask of the audio path. The statistics
// tick reads the intake's times, the player's state and the five-second counters, measures the
// A/V drift against the played clock and hands back the values it publishes; the pipeline's
// A/V gate adapter asks whether a decoded picture may be shown. Implemented by AudioFeature,
// which the facade builds before anything that calls this and destroys after it.
//
// Threads: admitPicture runs on the pipeline's decode worker; every other call on the GUI
// thread (the statistics tick), except that the plain readings are atomics and may be taken
// anywhere.

#include "media/audio_player.h"

#include <cstdint>
#include <functional>
#include <limits>

namespace koc::controller {

// The intake's and the decoder's counters of one five-second window.
struct AudioWindowCounters {
    std::uint64_t rx = 0;            // frames taken in
    std::uint64_t decodeOut = 0;     // blocks the decoder produced
    std::uint64_t decodeFail = 0;    // frames it refused
    std::uint64_t pendingMax = 0;    // deepest the queue became
    std::uint64_t softwareDrop = 0;  // dropped by the queue's bound
    std::uint64_t dedupeDrop = 0;    // duplicates of a frame already taken
    std::uint64_t ageDrop = 0;       // fell too far behind
};

// The played clock and the gate's alignment, valid only inside IAudioFeature::readAvClock.
class AvClock {
public:
    // The gate's words before it has aligned the two clocks.
    static constexpr std::int64_t kUnaligned = std::numeric_limits<std::int64_t>::min();

    // The player's played position in device microseconds, or a value <= 0 while its clock
    // does not run. Each reading retires the buffers the output has consumed.
    virtual std::int64_t playedPtsUs() = 0;
    // The gate's epoch offset and baseline; kUnaligned until it has aligned.
    virtual std::int64_t epochOffsetUs() const = 0;
    virtual std::int64_t baselineUs() const = 0;

protected:
    ~AvClock() = default;
};

class IAudioFeature {
public:
    // The device announced audio (and is no emulator). Any thread.
    virtual bool audioSupported() const = 0;
    // The user's (or the mixer's) mute. Any thread.
    virtual bool muted() const = 0;
    // Steady milliseconds of the last frame taken in and of the last audible block decoded;
    // -1 since the last reset. Any thread.
    virtual std::int64_t lastAudioRxMs() const = 0;
    virtual std::int64_t lastAudibleMs() const = 0;
    // The device time of the last frame taken in. Any thread.
    virtual std::int64_t latestPtsUs() const = 0;

    // Runs `read` under the player lock, so that no picture passes the A/V gate while it runs;
    // `clock` is null without a player. `read` may take the plain readings above, but must not
    // call readAvClock, playerSnapshot or admitPicture: they take the same lock.
    virtual void readAvClock(const std::function<void(AvClock* clock)>& read) = 0;
    // What the five-second audio line reports of the player; default values without one.
    virtual AudioPlayer::Snapshot playerSnapshot() = 0;
    // The window's counters, each cleared as it is read.
    virtual AudioWindowCounters takeWindowCounters() = 0;
    // Pictures the A/V gate dropped since the controller was built. Any thread.
    virtual std::uint64_t avDroppedFrames() const = 0;

    // Stores what the tick measured for the audioOn, avDriftMs and avDriftValid properties;
    // true when any of them changed (the caller then emits statsChanged).
    virtual bool storePlaybackStats(bool audioOn, int avDriftMs, bool avDriftValid) = 0;

    // Decode worker: whether the picture of device time `videoPtsUs` is shown. Always true
    // without a player; otherwise the A/V gate decides against the played clock.
    virtual bool admitPicture(std::int64_t videoPtsUs) = 0;

protected:
    ~IAudioFeature() = default;
};

}  // namespace koc::controller
