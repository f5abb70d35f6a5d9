#pragma once
// Plays decoded audio (48,000 Hz stereo s16) on the default output device and keeps the
// audio clock: the presentation time of the sample the device is taking now.
//
// Latency is bounded by dropping, never by waiting: a block that would put more than 150 ms
// or a ninth buffer in the output queue is dropped and counted. A buffer ends when the
// device's consumed count passes its last sample; when none is left the clock stops (-1)
// until the next block re-anchors it. The clock counts from the first sample of the buffer
// being taken, at that buffer's own time: wherever the blocks' times jump (a block that
// waited while the output opened, ahead of fresh ones; blocks dropped before or here; a
// device clock that jumped) the clock follows the device's stamps as soon as the device
// reaches the block, not only once the queue has run dry. A consumed count that stands still
// for 350 ms (device latency 0) or 600 ms while audio is queued is a stall, once the device
// has begun to take the stream: before that the stream is starting, and only a start that
// takes 3 s is a stall. A stall, a failed stream or repeated write failures set the
// critical-error flag, on which the audio worker rebuilds the player.
//
// Threads and locks: start, submit, flushQueued and stop come from the audio worker; the
// caller holds the controller's player mutex around submit and every read from other threads
// (GUI statistics, the decode worker's A/V gate), so the player outlives those reads. The
// player's own `mutex_` is taken inside the controller's, and the output's event-loop lock
// inside `mutex_`; the output's event thread never calls in here. Opening and closing the
// output (the only calls that wait for the sound server) happen without `mutex_`.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "media/media_records.h"

namespace koc::platform {
class AudioOutput;
}

namespace koc {

class AudioPlayer {
public:
    static constexpr std::int64_t kMaxPendingUs = 150'000;
    static constexpr std::uint32_t kMaxQueuedBuffers = 8;
    static constexpr std::uint32_t kDeviceInvalidated = 0x88960004;

    AudioPlayer();
    ~AudioPlayer();  // stop()
    AudioPlayer(const AudioPlayer&) = delete;
    AudioPlayer& operator=(const AudioPlayer&) = delete;

    // Opens the output (at most 2 s) and starts playback; true at once when already started.
    [[nodiscard]] bool start();
    // Queues one block or drops it (counted). Caller holds the player mutex.
    void submit(const AudioPcmFrame& block);
    // The device's mute; stored before start and applied by it.
    void setMuted(bool muted);
    // Told when someone else (the desktop's mixer) changes the device's mute; called on the
    // output's event thread, it may only post. Set before start.
    void setMuteObserver(std::function<void(bool muted)> observer) { muteObserver_ = std::move(observer); }
    // Presentation time of the sample being consumed, or -1 without a running clock.
    std::int64_t playedPtsUs();
    // Drops what is queued and the clock.
    void flushQueued();
    void stop();

    bool started() const { return started_.load(); }
    // Set once by a stall, a failed stream or write failures. Notices a stream that failed
    // since the last submit, so a dead device is rebuilt on the next frame.
    bool criticalError();

    // What the five-second audio line reports. Caller holds the player mutex.
    struct Snapshot {
        bool hasVoice = false;
        std::uint32_t buffersQueued = 0;
        std::int64_t pendingUs = 0;
        std::int64_t outputLatencyUs = 0;
        std::uint64_t samplesPlayed = 0;
        std::int64_t anchorPtsUs = -1;
        std::uint64_t anchorSamples = 0;
        std::int32_t sampleRate = 48'000;
        std::uint64_t timeCapDrop = 0;
        std::uint64_t timeCapDropLastPendingUs = 0;
        std::uint64_t timeCapDropMaxPendingUs = 0;
        std::uint32_t timeCapDropBuffersQueued = 0;
        std::uint64_t bufferCapDrop = 0;
        std::uint64_t submitError = 0;
        std::uint64_t playerDropTotal = 0;
        std::uint64_t submittedBuffers = 0;
    };
    Snapshot snapshot();

private:
    struct PcmBuffer {
        std::int32_t id = 0;
        std::uint64_t endSample = 0;  // submitted-sample count once this buffer is consumed
        std::int64_t ptsUs = -1;
        std::int64_t samples = 0;
    };

    // Ends the buffers the device has consumed and moves the anchor to the one it takes now;
    // returns the consumed count. Under mutex_.
    std::uint64_t retireConsumedLocked();
    // The clock's anchor becomes the first sample of `buffer` at its time. Under mutex_.
    void anchorAtLocked(const PcmBuffer& buffer);
    void reportCriticalError(std::uint32_t code, const char* source);

    std::int32_t sampleRate_ = 48'000;
    std::int16_t channels_ = 2;
    std::atomic<bool> started_{false};
    std::atomic<bool> muted_{false};
    std::function<void(bool)> muteObserver_;  // handed to each output before it opens
    std::atomic<bool> criticalError_{false};
    std::atomic<std::uint32_t> lastErrorCode_{0};

    // Guards output_ (the pointer and its calls), inFlight_, submittedSamples_, the anchor and
    // the stall watch.
    std::mutex mutex_;
    std::unique_ptr<platform::AudioOutput> output_;
    std::vector<PcmBuffer> inFlight_;  // oldest first; capacity reserved, so steady play allocates nothing
    std::int32_t nextBufferId_ = 1;
    std::uint64_t submittedSamples_ = 0;
    std::int64_t anchorPtsUs_ = -1;
    std::uint64_t anchorSamples_ = 0;
    bool stallWatchArmed_ = false;
    std::uint64_t stallSamples_ = 0;
    std::int64_t stallSinceMs_ = 0;

    std::atomic<std::uint64_t> playerDropTotal_{0};
    std::atomic<std::uint64_t> timeCapDrop_{0};
    std::atomic<std::uint64_t> bufferCapDrop_{0};
    std::atomic<std::uint64_t> submitError_{0};
    std::atomic<std::uint64_t> submittedBuffers_{0};
    std::uint64_t timeCapDropLastPendingUs_ = 0;  // under mutex_
    std::atomic<std::uint64_t> timeCapDropMaxPendingUs_{0};
    std::uint32_t timeCapDropBuffersQueued_ = 0;  // under mutex_
};

}  // namespace koc
