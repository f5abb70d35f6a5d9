/*
 * Feeds PCM blocks to a platform output and derives the audio clock from how many samples the
 * output says it has played. A block passes through submit, which retires finished buffers, looks
 * for a stall, applies the time and buffer caps and only then writes. playedPtsUs and snapshot run
 * the same retirement, so reading the clock also moves the queue and the anchor. Queue ends,
 * anchor and stall watch are all positions in one running sample count per output. An error stays
 * latched until start clears it, and start returns early on a started player, so recovery needs
 * stop first.
 */
#include "media/audio_player.h"

#include "base/log.h"
#include "media/audio_clock.h"
#include "media/steady_time.h"
#include "platform/audio_output.h"

#include <chrono>
#include <limits>
#include <string>

namespace koc {
namespace {

// Also the earliest age at which submit asks a running device for its latency to choose the limit.
constexpr std::int64_t kStallWithoutLatencyMs = 350;
constexpr std::int64_t kStallMs = 600;
// A stream the device has not begun to take is starting, not stalled: a sink that sleeps in
// blocks (an idle timer-scheduled sink sleeps up to two seconds) takes a new stream only when
// its current block ends. Only a stream that has not started after this long is stalled.
constexpr std::int64_t kStartUpMs = 3000;
constexpr std::uint64_t kSubmitFailuresBeforeError = 3;
constexpr auto kStartTimeout = std::chrono::milliseconds(2000);

// (queued + more) samples as microseconds at `rate`; the largest value when it overflows.
std::int64_t pendingUsOf(std::uint64_t queued, std::uint64_t more, std::int32_t rate) {
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Compares by subtraction because queued + more could wrap; queued itself must not exceed
    // kMax.
    if (more > kMax - queued) return std::numeric_limits<std::int64_t>::max();
    const std::uint64_t samples = queued + more;
    // Keeps the multiplication below in range. 960 samples at 48,000 Hz give 20,000 us.
    if (samples > kMax / 1'000'000u) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(samples * 1'000'000u / static_cast<std::uint64_t>(rate));
}

}  // namespace

AudioPlayer::AudioPlayer() { inFlight_.reserve(kMaxQueuedBuffers + 1); }

AudioPlayer::~AudioPlayer() { stop(); }

bool AudioPlayer::start() {
    if (started_.load()) return true;
    sampleRate_ = 48'000;
    channels_ = 2;
    // Stays local until it has opened, so a failed open leaves the members untouched and the
    // output is destroyed on return.
    std::unique_ptr<platform::AudioOutput> output = platform::createAudioOutput();
    output->setMuted(muted_.load());
    output->setMuteObserver([this](bool muted) {
        // The service's value becomes ours, so a rebuilt output starts with it.
        muted_.store(muted);
        if (muteObserver_) muteObserver_(muted);
    });
    std::string error;
    if (!output->open(sampleRate_, channels_, kStartTimeout, error)) {
        appLog(stderr, "[XAudio2Player] output open failed: %s\n", error.c_str());
        return false;
    }
    {
        // Sample positions belong to one output, so they restart with it; buffer ids and drop
        // counters carry on across restarts.
        std::lock_guard<std::mutex> lock(mutex_);
        output_ = std::move(output);
        inFlight_.clear();
        submittedSamples_ = 0;
        anchorPtsUs_ = -1;
        anchorSamples_ = 0;
        stallWatchArmed_ = false;
    }
    // Cleared before started_ is set, so a caller that sees the player started does not meet the
    // previous run's error.
    criticalError_.store(false);
    lastErrorCode_.store(0);
    started_.store(true);
    appLogVerbose(stderr, "[XAudio2Player] started: %dHz %dch S16\n", sampleRate_, channels_);
    return true;
}

void AudioPlayer::reportCriticalError(std::uint32_t code, const char* source) {
    lastErrorCode_.store(code);
    // Only the first report logs; later ones still replace the code. Takes no lock, as callers
    // already hold mutex_, which is not recursive.
    if (criticalError_.exchange(true)) return;
    appLog(stderr, "[XAudio2Player] %s critical error hr=0x%08lX, scheduling rebuild\n", source ? source : "unknown",
           static_cast<unsigned long>(code));
}

bool AudioPlayer::criticalError() {
    if (!criticalError_.load() && started_.load()) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (output_ && output_->failed()) reportCriticalError(kDeviceInvalidated, "engine");
    }
    return criticalError_.load();
}

// Needs output_ set. With buffers ending at 960, 1920 and 2880 and 2000 samples played, the first
// two go and the anchor moves to the third, at 1920.
std::uint64_t AudioPlayer::retireConsumedLocked() {
    const std::uint64_t played = output_->framesPlayed();
    std::size_t ended = 0;
    while (ended < inFlight_.size() && inFlight_[ended].endSample <= played) ++ended;
    if (ended > 0) {
        inFlight_.erase(inFlight_.begin(), inFlight_.begin() + static_cast<std::ptrdiff_t>(ended));
        // The clock stops with the last buffer; the next submission re-anchors it.
        if (inFlight_.empty()) anchorPtsUs_ = -1;
        else anchorAtLocked(inFlight_.front());
    }
    return played;
}

void AudioPlayer::anchorAtLocked(const PcmBuffer& buffer) {
    // A buffer without a time keeps counting from the anchor before it.
    if (buffer.ptsUs < 0) return;
    anchorPtsUs_ = buffer.ptsUs;
    // The end minus the length is the buffer's first sample: 2880 - 960 = 1920.
    anchorSamples_ = buffer.endSample - static_cast<std::uint64_t>(buffer.samples);
}

void AudioPlayer::submit(const AudioPcmFrame& block) {
    if (!started_.load() || criticalError_.load()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!output_) return;
    if (output_->failed()) {
        reportCriticalError(kDeviceInvalidated, "engine");
        return;
    }
    // Comes first so that the stall test and both caps judge the queue by one consumed count.
    const std::uint64_t played = retireConsumedLocked();
    const auto queuedBuffers = static_cast<std::uint32_t>(inFlight_.size());
    const std::int64_t nowMs = media::steadyNowMsMedia();

    // The device stopped taking audio although some is queued (or never began to take it:
    // the consumed count only moves from 0 once the stream has started).
    if (stallWatchArmed_ && played == stallSamples_ && queuedBuffers > 0) {
        const std::int64_t elapsed = nowMs - stallSinceMs_;
        const bool startingUp = played == 0;
        if (elapsed >= (startingUp ? kStartUpMs : kStallWithoutLatencyMs)) {
            const std::uint32_t latency = output_->latencyFrames();
            // At 400 ms without movement, a device reporting latency 0 has stalled, while one with
            // latency queued has until 600 ms. Below the limit the block still goes on to the
            // caps.
            const std::int64_t limit = startingUp ? kStartUpMs : latency == 0 ? kStallWithoutLatencyMs : kStallMs;
            if (elapsed >= limit) {
                if (!criticalError_.exchange(true)) {
                    appLog(stderr,
                           "[XAudio2Player] playback stalled for %lldms (buffersQueued=%u samplesPlayed=%llu "
                           "latencySamples=%u), scheduling rebuild\n",
                           static_cast<long long>(elapsed), queuedBuffers, static_cast<unsigned long long>(played),
                           latency);
                }
                return;
            }
        }
    } else {
        // Any movement or an empty queue restarts the watch, so gaps between blocks don't count as
        // a stall.
        stallWatchArmed_ = true;
        stallSamples_ = played;
        stallSinceMs_ = nowMs;
    }

    // The device's count can run past what was submitted; the queue is then empty, and a plain
    // subtraction would wrap.
    const std::uint64_t queued = submittedSamples_ > played ? submittedSamples_ - played : 0;
    const std::uint64_t samples = block.sampleCount > 0 ? static_cast<std::uint64_t>(block.sampleCount) : 0;
    const std::int64_t pendingUs = pendingUsOf(queued, samples, sampleRate_);
    // Exactly 150 ms still passes: 6,240 queued plus 960 is 7,200 samples, or 150,000 us.
    if (pendingUs > kMaxPendingUs) {
        ++playerDropTotal_;
        timeCapDropLastPendingUs_ = static_cast<std::uint64_t>(pendingUs);
        std::uint64_t seen = timeCapDropMaxPendingUs_.load();
        // Raises the maximum without a lock on the reader's side; a failed exchange reloads seen,
        // and the loop ends once the stored value is as large.
        while (seen < static_cast<std::uint64_t>(pendingUs) &&
               !timeCapDropMaxPendingUs_.compare_exchange_weak(seen, static_cast<std::uint64_t>(pendingUs))) {
        }
        timeCapDropBuffersQueued_ = queuedBuffers;
        ++timeCapDrop_;
        return;
    }
    // Matters for short blocks: eight of 480 samples hold only 80 ms, yet a ninth is dropped.
    if (queuedBuffers >= kMaxQueuedBuffers) {
        ++playerDropTotal_;
        ++bufferCapDrop_;
        return;
    }

    // Samples are per channel at two bytes each, so 960 stereo samples need 3,840 bytes. A shorter
    // block is skipped without being counted as a drop.
    const std::size_t bytes = samples * static_cast<std::size_t>(channels_) * 2;
    if (samples == 0 || block.pcm.size() < bytes) return;
    const int code = output_->write(block.pcm.data(), bytes);
    if (code != 0) {
        const std::uint64_t failures = ++submitError_;
        appLog(stderr, "[XAudio2Player] SubmitSourceBuffer failed 0x%08lX\n", static_cast<unsigned long>(code));
        if (output_->failed()) reportCriticalError(kDeviceInvalidated, "submit");
        else if (failures >= kSubmitFailuresBeforeError) reportCriticalError(static_cast<std::uint32_t>(code), "submit");
        return;
    }
    // If the device is ahead, the block starts at its count: submitted 4,800, played 5,000 and 960
    // new samples end at 5,960. Ending at 5,760 would retire it too early.
    submittedSamples_ = (submittedSamples_ > played ? submittedSamples_ : played) + samples;
    inFlight_.push_back(PcmBuffer{nextBufferId_++, submittedSamples_, block.ptsUs, static_cast<std::int64_t>(samples)});
    // Only starts a stopped clock; a running one moves when the device reaches the buffer. If this
    // buffer has no time, the next submission tries again.
    if (anchorPtsUs_ < 0) anchorAtLocked(inFlight_.back());
    ++submittedBuffers_;
}

void AudioPlayer::setMuted(bool muted) {
    muted_.store(muted);
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_.load() && output_) output_->setMuted(muted);
}

std::int64_t AudioPlayer::playedPtsUs() {
    if (!started_.load() || criticalError_.load()) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!output_) return -1;
    // Retiring first puts the anchor on the buffer now playing, or clears it when none is left.
    const std::uint64_t played = retireConsumedLocked();
    return audioClockUs(anchorPtsUs_, anchorSamples_, played, sampleRate_);
}

void AudioPlayer::flushQueued() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!output_) return;
    const std::uint64_t played = output_->framesPlayed();
    output_->flush();
    inFlight_.clear();
    // Puts the end of the queue at the consumed count, so nothing is pending and the next buffer's
    // end is counted from here.
    submittedSamples_ = played;
    anchorPtsUs_ = -1;
    anchorSamples_ = 0;
    stallWatchArmed_ = false;
    stallSamples_ = played;
}

AudioPlayer::Snapshot AudioPlayer::snapshot() {
    Snapshot s;
    s.sampleRate = sampleRate_;
    s.timeCapDrop = timeCapDrop_.load();
    s.timeCapDropMaxPendingUs = timeCapDropMaxPendingUs_.load();
    s.bufferCapDrop = bufferCapDrop_.load();
    s.submitError = submitError_.load();
    s.playerDropTotal = playerDropTotal_.load();
    s.submittedBuffers = submittedBuffers_.load();
    std::lock_guard<std::mutex> lock(mutex_);
    s.timeCapDropLastPendingUs = timeCapDropLastPendingUs_;
    s.timeCapDropBuffersQueued = timeCapDropBuffersQueued_;
    // Without an output the counters are still reported, and the live fields keep their defaults.
    if (!started_.load() || !output_) return s;
    s.hasVoice = true;
    s.samplesPlayed = retireConsumedLocked();
    s.buffersQueued = static_cast<std::uint32_t>(inFlight_.size());
    if (submittedSamples_ > s.samplesPlayed)
        s.pendingUs = pendingUsOf(submittedSamples_ - s.samplesPlayed, 0, sampleRate_);
    // Widened before multiplying: 2,400 frames at 48,000 Hz give 50,000 us.
    s.outputLatencyUs = static_cast<std::int64_t>(output_->latencyFrames()) * 1'000'000 / sampleRate_;
    s.anchorPtsUs = anchorPtsUs_;
    s.anchorSamples = anchorSamples_;
    return s;
}

void AudioPlayer::stop() {
    // The exchange lets one caller do the teardown, so the destructor's call after an explicit
    // stop does nothing.
    if (!started_.exchange(false)) return;
    std::unique_ptr<platform::AudioOutput> output;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Once moved out, calls that take mutex_ find no output and return, while this thread
        // alone owns the one being closed.
        output = std::move(output_);
        inFlight_.clear();
        anchorPtsUs_ = -1;
        stallWatchArmed_ = false;
    }
    // Waits for the output's event thread: never under mutex_.
    if (output) output->close();
    appLogVerbose(stderr, "[XAudio2Player] stopped\n");
}

}  // namespace koc
