#pragma once
// AudioFeature: the session's sound. It owns the intake queue and the audio worker, the AAC
// decoder state, the player, the output-device monitor, the A/V gate and the mute.
//
// The intake runs on the receive threads and only copies a frame into a short queue (dropping
// duplicates from both transports and frames that fell too far behind); the audio worker
// decodes, converts and plays, and owns the decoder's and the player's life: built on a
// stream's first frame, rebuilt when the default output device changes or the player fails,
// torn down when the device goes or a new stream begins, with a 2-second pause after a failed
// creation. The values the statistics tick measures (audioOn, the A/V drift) are stored here
// and published by the tick's statsChanged; audioSupported is written by the facade's
// SERVER_INFO handling, which emits serverInfoChanged.
//
// Threads:
// - enqueueFrame: the control session's receive thread and the UDP channel's receive thread,
//   possibly at once; it touches only the queue (under queueMutex_) and atomics.
// - setAudioSupported: the receive thread (SERVER_INFO, before the message is posted) and the
//   GUI thread.
// - reset: the GUI thread or the disconnect worker.
// - the audio worker: the decoder, the device-check words and the player's life.
// - the device monitor's event thread: only atomics, a wake-up and a log line.
// - admitPicture: the pipeline's decode worker, under the pipeline's decoder lock.
// - everything else (start, the stops, setMuted, toggleMute, the getters, the statistics'
//   readings): the GUI thread.
// Locks: queueMutex_ guards the intake queue (with its duplicate ring) and wakes the worker
// through queueWake_. playerMutex_ guards the player pointer and the A/V gate; the player's
// own lock is taken inside it. Nothing that waits for the sound server (starting or stopping a
// player) runs under playerMutex_.
//
// Start, stop, teardown (the facade calls them in this order):
// 1. start(), once, from the facade's construction: the device monitor, then the worker. It
//    throws when the worker's thread cannot start; stopWorker() must then still be called.
// 2. enqueueFrame/reset while a connection lives.
// 3. stopDeviceMonitor(), first in the facade's destructor: its callback wakes the worker.
// 4. stopWorker(), once every receive thread that calls enqueueFrame has been silenced: wakes
//    and joins the worker, then stops the player (waiting for its output's event thread) and
//    frees the decoder. After it, enqueueFrame only queues, reset and the readings stay safe,
//    and admitPicture admits everything. Both stops may be repeated; the destructor does them.

#include "controller/audio/av_sync_gate.h"
#include "controller/audio/interface.h"
#include "media/audio_intake_queue.h"

#include <QObject>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace koc {
class AudioDecoderState;
class AudioDeviceMonitor;
class AudioPlayer;
struct AudioPcmFrame;
namespace session {
struct BinaryFrame;
}
}  // namespace koc

namespace koc::controller {

class ControllerContext;

class AudioFeature final : public QObject, public IAudioFeature {
    Q_OBJECT

public:
    explicit AudioFeature(const ControllerContext& ctx);
    ~AudioFeature() override;  // stopDeviceMonitor(), stopWorker()
    AudioFeature(const AudioFeature&) = delete;
    AudioFeature& operator=(const AudioFeature&) = delete;

    void start();
    void stopDeviceMonitor();
    void stopWorker();

    // One audio frame as it arrived; dropped unless the device announced audio.
    void enqueueFrame(const session::BinaryFrame& frame);
    // Forgets what is queued and begins a new stream generation (a connection ended).
    void reset();
    void setAudioSupported(bool supported) { supported_.store(supported); }

    // GUI thread; mutedChanged only on a change.
    void setMuted(bool value);
    void toggleMute();

    bool audioOn() const { return audioOn_; }
    int avDriftMs() const { return avDriftMs_; }
    bool avDriftValid() const { return avDriftValid_; }

    // IAudioFeature.
    bool audioSupported() const override { return supported_.load(); }
    bool muted() const override { return muted_.load(); }
    std::int64_t lastAudioRxMs() const override { return lastRxMs_.load(); }
    std::int64_t lastAudibleMs() const override { return lastAudibleMs_.load(); }
    std::int64_t latestPtsUs() const override { return latestPtsUs_.load(); }
    void readAvClock(const std::function<void(AvClock* clock)>& read) override;
    AudioPlayer::Snapshot playerSnapshot() override;
    AudioWindowCounters takeWindowCounters() override;
    std::uint64_t avDroppedFrames() const override { return gate_.droppedFrames(); }
    bool storePlaybackStats(bool audioOn, int avDriftMs, bool avDriftValid) override;
    bool admitPicture(std::int64_t videoPtsUs) override;

signals:
    void mutedChanged();

private:
    class LockedClock;

    void workerLoop();
    // Worker: one queued frame through the device checks, rebuilds, decoder and player.
    void processEntry(AudioIntakeQueue::Entry& entry);
    bool ensureDecoder(std::int64_t nowMs);
    bool ensurePlayer(std::int64_t nowMs);
    // Worker, inside the decoder's drain.
    void onDecoded(const AudioPcmFrame& block, std::uint64_t generation);
    // Takes the player out under the lock (and forgets the gate's alignment when asked) and
    // stops it outside; false when there was none.
    bool tearDownPlayer(bool resetSync);

    const ControllerContext& ctx_;

    // Facts of the connection and the user (the worker reads them).
    std::atomic<bool> supported_{false};
    std::atomic<bool> muted_{false};
    // What the statistics tick measured (GUI thread).
    int avDriftMs_ = 0;
    bool avDriftValid_ = false;
    bool audioOn_ = false;

    std::thread worker_;
    std::mutex queueMutex_;  // guards queue_
    std::condition_variable queueWake_;
    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> generation_{0};  // advanced by every reset
    AudioIntakeQueue queue_;
    std::mutex playerMutex_;  // guards player_ and gate_
    AvSyncGate gate_;
    // Worker only.
    std::unique_ptr<AudioDecoderState> decoder_;
    std::uint64_t lastDeviceChangeCount_ = 0;
    bool deviceGone_ = false;
    std::uint64_t framesProcessed_ = 0;
    std::atomic<std::uint64_t> decoderGeneration_{0};
    // Under playerMutex_.
    std::unique_ptr<AudioPlayer> player_;
    // Started by start(), stopped first by the facade's destructor.
    std::unique_ptr<AudioDeviceMonitor> monitor_;
    std::atomic<std::int64_t> retryNotBeforeMs_{0};
    std::atomic<std::int64_t> lastRxMs_{-1};
    std::atomic<std::int64_t> lastAudibleMs_{-1};
    std::atomic<std::int64_t> latestPtsUs_{0};
    // Read and cleared by takeWindowCounters.
    std::atomic<std::uint64_t> rx_{0};
    std::atomic<std::uint64_t> decodeOut_{0};
    std::atomic<std::uint64_t> decodeFail_{0};
    std::atomic<std::uint64_t> softwareDrop_{0};
    std::atomic<std::uint64_t> dedupeDrop_{0};
    std::atomic<std::uint64_t> ageDrop_{0};
    std::atomic<std::uint64_t> pendingMax_{0};
};

}  // namespace koc::controller
