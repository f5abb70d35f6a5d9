// AudioFeature: the intake, the audio worker, the player's life and the mute. The contract and
// the locks are written in the header.
#include "controller/audio/audio_feature.h"

#include "base/log.h"
#include "controller/context/controller_context.h"
#include "media/audio_decoder_state.h"
#include "media/audio_device_monitor.h"
#include "media/audio_player.h"
#include "session/framing.h"
#include "platform/thread_start.h"

#include <optional>

namespace {

// A frame is dropped once it has waited longer than this for the worker: taken in at 1000, it is
// still decoded at 1120 and dropped at 1121.
constexpr std::int64_t kAudioQueueAgeMs = 120;
constexpr std::int64_t kAudioRetryMs = 2'000;

// Lock-free maximum. A failed exchange reloads `seen`, so the loop ends either when the candidate
// is stored or when another thread has already stored one at least as large.
void raise(std::atomic<std::uint64_t>& value, std::uint64_t candidate) {
    std::uint64_t seen = value.load();
    while (seen < candidate && !value.compare_exchange_weak(seen, candidate)) {
    }
}

}  // namespace

namespace koc::controller {

// LockedClock hands the gate's values on unchanged, so the "not set" value must be the same on
// both sides.
static_assert(AvClock::kUnaligned == AvSyncGate::kUnset);

// What readAvClock hands out: the player and the gate, under playerMutex_.
class AudioFeature::LockedClock final : public AvClock {
public:
    // Keeps plain references, so an instance must not outlive the playerMutex_ hold it was made
    // under.
    LockedClock(AudioPlayer& player, const AvSyncGate& gate) : player_(player), gate_(gate) {}
    std::int64_t playedPtsUs() override { return player_.playedPtsUs(); }
    std::int64_t epochOffsetUs() const override { return gate_.epochOffsetUs(); }
    std::int64_t baselineUs() const override { return gate_.baselineUs(); }

private:
    AudioPlayer& player_;
    const AvSyncGate& gate_;
};

AudioFeature::AudioFeature(const ControllerContext& ctx) : ctx_(ctx) {}

AudioFeature::~AudioFeature() {
    stopDeviceMonitor();
    stopWorker();
}

void AudioFeature::start() {
    monitor_ = std::make_unique<AudioDeviceMonitor>();
    // The monitor's event thread: only atomics, a wake-up and a log line.
    monitor_->start([this](bool present) {
        retryNotBeforeMs_.store(0);
        queueWake_.notify_all();
        appLogVerbose(stderr, "[Audio] output device %s\n", present ? "appeared" : "disappeared");
    });
    // Set before the thread exists, because workerLoop returns at once when it finds the flag
    // false.
    running_.store(true);
    worker_ = platform::startThread([this] { workerLoop(); });
}

void AudioFeature::stopDeviceMonitor() {
    // Stopped but not destroyed: the worker may still be running and reads monitor_ without a
    // lock.
    if (monitor_) monitor_->stop();
}

void AudioFeature::stopWorker() {
    {
        // The flag is atomic, yet it changes under the queue's mutex. Otherwise the worker could
        // test its wait condition, miss the notification before falling asleep, and leave the join
        // below hanging.
        std::lock_guard<std::mutex> lock(queueMutex_);
        running_.store(false);
    }
    queueWake_.notify_all();
    if (worker_.joinable()) worker_.join();
    std::unique_ptr<AudioPlayer> player;
    {
        std::lock_guard<std::mutex> lock(playerMutex_);
        // Moved out under the lock and destroyed after it, so nobody who needs playerMutex_ waits
        // for the output's event thread to end.
        player = std::move(player_);
    }
    player.reset();  // stops it, waiting for its output's event thread
    // No lock guards decoder_, which belongs to the worker; it may be touched here only because
    // the join has finished.
    decoder_.reset();
}

void AudioFeature::enqueueFrame(const session::BinaryFrame& frame) {
    if (!supported_.load()) return;
    const std::int64_t now = ControllerContext::steadyNowMs();
    const auto pts = static_cast<std::int64_t>(frame.pts);
    lastRxMs_.store(now);
    ++rx_;
    latestPtsUs_.store(pts);
    AudioIntakeQueue::Result result;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        // The generation is read under the same mutex that reset() holds while it clears and
        // counts up, so a queued frame is either cleared by a reset or carries the new number.
        result = queue_.push(frame, generation_.load(), now);
        if (result.queued) raise(pendingMax_, queue_.size());
    }
    if (result.duplicate) ++dedupeDrop_;
    ageDrop_ += result.ageDrops;
    softwareDrop_ += result.overflowDrops;
    if (!result.queued) return;
    queueWake_.notify_one();
}

void AudioFeature::reset() {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queue_.clear();
        // Clearing cannot reach an entry the worker has already popped. With the count going from
        // 4 to 5, processEntry refuses an entry still marked 4, and onDecoded discards blocks from
        // a decoder made under 4.
        generation_.fetch_add(1);
    }
    queueWake_.notify_all();
    lastRxMs_.store(-1);
    lastAudibleMs_.store(-1);
}

// Worker.
void AudioFeature::workerLoop() {
    if (!running_.load()) return;
    for (;;) {
        std::optional<AudioIntakeQueue::Entry> entry;
        {
            std::unique_lock<std::mutex> lock(queueMutex_);
            queueWake_.wait(lock, [this] { return !running_.load() || !queue_.empty(); });
            // When stopping with frames still queued, this yields one more entry; the check after
            // processEntry then ends the loop and the rest stay undecoded.
            entry = queue_.pop();
        }
        if (!entry) return;  // stopping, nothing left
        processEntry(*entry);
        if (!running_.load()) return;
    }
}

// Returns whether there was a player to end. With `resetSync` the gate is reset even when there
// was none.
bool AudioFeature::tearDownPlayer(bool resetSync) {
    std::unique_ptr<AudioPlayer> player;
    {
        std::lock_guard<std::mutex> lock(playerMutex_);
        player = std::move(player_);
        // A new player's clock starts elsewhere: the picture must be aligned afresh.
        if (resetSync) gate_.reset();
    }
    if (!player) return false;
    player->flushQueued();
    player->stop();
    return true;
}

bool AudioFeature::ensureDecoder(std::int64_t nowMs) {
    if (decoder_) return true;
    // The callback keeps the generation current at creation, so a decoder's output is accepted
    // only until the next reset.
    const std::uint64_t generation = generation_.load();
    decoder_ = AudioDecoderState::create(
        [this, generation](const AudioPcmFrame& block) { onDecoded(block, generation); });
    if (decoder_) return true;
    appLog(stderr, "[Audio] AAC decoder init failed, audio disabled\n");
    tearDownPlayer(false);
    retryNotBeforeMs_.store(nowMs + kAudioRetryMs);
    return false;
}

bool AudioFeature::ensurePlayer(std::int64_t nowMs) {
    {
        std::lock_guard<std::mutex> lock(playerMutex_);
        if (player_) return true;
    }
    // Built and started outside the lock; other threads see the player only once it has started.
    // Only the worker installs one, so the check above still holds at the exchange below.
    auto player = std::make_unique<AudioPlayer>();
    // A mute changed in the desktop's mixer becomes the controller's, on the GUI thread. The
    // player (and its output's event thread) ends before this object does.
    player->setMuteObserver([this](bool muted) {
        // Queued with this object as context, so the call runs on the object's own thread and is
        // discarded if the object is gone by then.
        QMetaObject::invokeMethod(
            this,
            [this, muted] {
                if (!ctx_.destroying.load()) setMuted(muted);
            },
            Qt::QueuedConnection);
    });
    if (!player->start()) {
        appLog(stderr, "[Audio] XAudio2 start failed, audio disabled\n");
        decoder_.reset();
        tearDownPlayer(false);
        retryNotBeforeMs_.store(nowMs + kAudioRetryMs);
        return false;
    }
    // setMuted reaches only an installed player, so a new one has to be given the stored value.
    player->setMuted(muted_.load());
    std::unique_ptr<AudioPlayer> previous;
    {
        std::lock_guard<std::mutex> lock(playerMutex_);
        previous = std::move(player_);
        player_ = std::move(player);
    }
    previous.reset();
    retryNotBeforeMs_.store(0);
    return true;
}

void AudioFeature::processEntry(AudioIntakeQueue::Entry& entry) {
    const std::int64_t now = ControllerContext::steadyNowMs();
    if (now - entry.intakeMs > kAudioQueueAgeMs) {
        ++ageDrop_;
        return;
    }
    if (entry.generation != generation_.load()) return;

    // No default output device: nothing to play on; free what plays on the old one, once.
    if (monitor_ && !monitor_->devicePresent()) {
        if (!deviceGone_) {
            // Latched so that the teardown runs once per absence; later frames are just discarded
            // until a device is present again.
            deviceGone_ = true;
            const bool hadDecoder = decoder_ != nullptr;
            decoder_.reset();
            const bool hadPlayer = tearDownPlayer(true);
            if (hadDecoder || hadPlayer)
                appLog(stderr, "[Audio] output device unavailable, decoder/player torn down\n");
        }
        return;
    }
    deviceGone_ = false;

    // First frame of a new generation: the old decoder's callback still holds the old number, so
    // everything it produced would be discarded.
    if (entry.generation != decoderGeneration_.load()) {
        decoder_.reset();
        tearDownPlayer(true);
        decoderGeneration_.store(entry.generation);
    }

    const std::uint64_t changes = monitor_ ? monitor_->changeCount() : 0;
    const char* reason = nullptr;
    {
        std::lock_guard<std::mutex> lock(playerMutex_);
        if (player_ && player_->criticalError()) reason = "engine_stall_or_error";
        else if (changes != lastDeviceChangeCount_) reason = "default_device_changed";
    }
    // Stored on every pass, so several changes between two frames, say from 3 to 5, cause a single
    // rebuild.
    lastDeviceChangeCount_ = changes;
    if (reason) {
        if (tearDownPlayer(true)) appLog(stderr, "[Audio] rebuilding XAudio2Player (reason=%s)\n", reason);
        retryNotBeforeMs_.store(0);
    }

    // After a failure at 10000 the frames up to 11999 are discarded and the one at 12000 tries
    // again; 0 means no delay.
    if (now < retryNotBeforeMs_.load()) return;
    if (!ensureDecoder(now)) return;
    if (!ensurePlayer(now)) return;

    // Decoded blocks arrive in onDecoded during this call, and it locks playerMutex_, so that
    // mutex must not be held here.
    const int result = decoder_->decode(entry.payload.data(), entry.payload.size(), entry.pts);
    if (result < 0) ++decodeFail_;

    if (++framesProcessed_ % 100 == 0) {
        std::lock_guard<std::mutex> lock(playerMutex_);
        appLogVerbose(stderr, "[Audio] rx=%llu decRet=%d adtsBytes=%zu ptsUs=%lld playerStarted=%d\n",
                           static_cast<unsigned long long>(framesProcessed_), result, entry.payload.size(),
                           static_cast<long long>(entry.pts), player_ && player_->started() ? 1 : 0);
    }
}

// Worker, inside the decoder's drain.
void AudioFeature::onDecoded(const AudioPcmFrame& block, std::uint64_t generation) {
    if (generation != generation_.load()) return;
    ++decodeOut_;
    if (pcmAudible(block)) lastAudibleMs_.store(ControllerContext::steadyNowMs());
    std::lock_guard<std::mutex> lock(playerMutex_);
    // Checked again because a reset may have come while this thread waited for the lock.
    if (generation != generation_.load() || !player_ || block.sampleCount <= 0) return;
    if (player_->started() && !player_->criticalError()) player_->submit(block);
}

// `read` runs with playerMutex_ held: it must not call members that lock it, such as setMuted or
// playerSnapshot, nor keep the pointer. It gets null when there is no player.
void AudioFeature::readAvClock(const std::function<void(AvClock* clock)>& read) {
    std::lock_guard<std::mutex> lock(playerMutex_);
    if (!player_) {
        read(nullptr);
        return;
    }
    LockedClock clock(*player_, gate_);
    read(&clock);
}

AudioPlayer::Snapshot AudioFeature::playerSnapshot() {
    std::lock_guard<std::mutex> lock(playerMutex_);
    return player_ ? player_->snapshot() : AudioPlayer::Snapshot{};
}

// Each counter is read and zeroed in one atomic step, so no count is lost, but the set is not one
// instant: a frame arriving midway may be split between two windows.
AudioWindowCounters AudioFeature::takeWindowCounters() {
    AudioWindowCounters c;
    c.rx = rx_.exchange(0);
    c.decodeOut = decodeOut_.exchange(0);
    c.decodeFail = decodeFail_.exchange(0);
    c.pendingMax = pendingMax_.exchange(0);
    c.softwareDrop = softwareDrop_.exchange(0);
    c.dedupeDrop = dedupeDrop_.exchange(0);
    c.ageDrop = ageDrop_.exchange(0);
    return c;
}

// Returns true only when a value changed.
bool AudioFeature::storePlaybackStats(bool audioOn, int avDriftMs, bool avDriftValid) {
    if (audioOn == audioOn_ && avDriftMs == avDriftMs_ && avDriftValid == avDriftValid_) return false;
    audioOn_ = audioOn;
    avDriftMs_ = avDriftMs;
    avDriftValid_ = avDriftValid;
    return true;
}

// Without a player there is no audio position to align with, so the picture is admitted.
bool AudioFeature::admitPicture(std::int64_t videoPtsUs) {
    std::lock_guard<std::mutex> lock(playerMutex_);
    if (!player_) return true;
    const std::int64_t audioPos = player_->playedPtsUs();
    // A player whose clock does not run yet reports -1: admitted without asking the gate.
    if (audioPos == -1) return true;
    return gate_.admit(videoPtsUs, audioPos);
}

void AudioFeature::setMuted(bool value) {
    // Ends the echo: a mute passed to the player may come back through its observer, and then
    // finds the value already stored.
    if (value == muted_.load()) return;
    muted_.store(value);
    {
        std::lock_guard<std::mutex> lock(playerMutex_);
        if (player_) player_->setMuted(value);
    }
    // Emitted after the lock is released, so a directly connected slot may call back into this
    // object.
    emit mutedChanged();
}

void AudioFeature::toggleMute() { setMuted(!muted_.load()); }

}  // namespace koc::controller
