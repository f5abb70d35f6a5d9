#pragma once
// VideoPipeline carries the device's encoded video from the transports to the sink: a small
// bounded queue of frame copies, one decode worker, parameter-set caching, lazy decoder
// creation through the factory, and the stream's key-frame recovery (loss detection,
// skipping to a key frame, gated and backed-off key-frame requests, candidate and verified
// recovery, software fallback).
//
// Threads: submit() from any transport thread; the decode step, the picture callback, the
// A/V gate and the sink on the decode worker; runRequestPump(), requestKeyFrameNow() and
// statsSnapshot() on the GUI thread; reset()/flushForTransportSwitch() on the disconnect
// worker or the GUI thread; requestKeyFrame() and the loss reports from any thread.
//
// Lock order when nested: decoderMutex_ (recursive; held for a whole decode step) ->
// paramMutex_ -> requestMutex_ -> recoveryMutex_ -> queueMutex_. submit() takes only the
// recovery and queue locks, so it never waits for a decode step. Nothing calls
// requestKeyFrame() while holding the recovery or queue lock.
//
// Life: construct, start(), ... ; the destructor stops and joins the worker, then releases
// the decoder and the hardware device. No operation throws.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "media/nal_scanner.h"
#include "media/pipeline_interfaces.h"
#include "session/framing.h"

namespace koc {

class VideoPipeline {
public:
    using Config = VideoPipelineConfig;

    // Limits of the frame queue.
    static constexpr std::size_t kStartupDepth = 96;   // until the stream has settled
    static constexpr std::size_t kWidenedDepth = 24;   // during a burst or a recovery
    static constexpr std::size_t kTightDepth = 2;      // steady state
    static constexpr std::size_t kMaxQueuedBytes = 8 * 1024 * 1024;

    // Time from the first damage report to the request that answered it, filed by
    // requestKeyFrame: buckets up to 10, 25, 50, 100 ms and above.
    struct RequestWakeHistogram {
        std::array<std::uint64_t, 5> buckets{};
        std::uint64_t maxMs = 0;
        std::int64_t firstDamageMs = 0;
    };

    explicit VideoPipeline(const Config& config);
    ~VideoPipeline();
    VideoPipeline(const VideoPipeline&) = delete;
    VideoPipeline& operator=(const VideoPipeline&) = delete;

    // Starts the decode worker (once).
    void start();

    // Queues a copy of the frame. Any thread; never blocks on decoding.
    void submit(const session::BinaryFrame& frame);

    // Codec change or display change (control session's receive thread): the decoder is
    // re-created at the next safe point, the queue and parameter-set caches are emptied and
    // the stream skips to a key frame. The epoch stays.
    void restartStream();
    // A new stream: new epoch, empty queue and caches, wait for a key frame; with
    // recreateDecoder the decoder is re-created at the next safe point.
    void reset(bool recreateDecoder);
    // Media moved between transports: empty the queue and restart recovery, keeping the
    // epoch, the decoder and the parameter-set caches.
    void flushForTransportSwitch();

    // Ungated request (once after authentication); returns the request id (0 = none sent).
    std::uint32_t requestKeyFrameNow();
    // Gated, backed-off request; true when a request was sent.
    bool requestKeyFrame();
    // Notes a damage event and has the request pump run on the GUI thread. Any thread.
    void scheduleKeyFrameRequest();
    // The request pump; GUI thread, through Config::postRequestPump.
    void runRequestPump();
    // The stream lost references (UDP drop events with true, repair failures with false).
    void markReferenceLoss(bool skipToKeyFrame);

    // What a device's recovery-status report means for the current key-frame request.
    struct RecoveryVerdict {
        bool stale = false;     // not about the current recovery; ignored
        bool retryNow = false;  // ask for a key frame again at once
        bool escalate = false;  // the device must rebuild its recovery frame; ask again
    };
    // Applies a RECOVERY_STATUS report ("accepted", "produced", "retry", "rebuildRequired",
    // "delivered", "rejected", "superseded") for a request. GUI thread; the caller sends
    // the next request when the verdict asks for one.
    RecoveryVerdict onRecoveryStatus(std::uint32_t requestId, std::string_view state);

    // Damage reported by the UDP channel (lost frames) since the last decode step.
    void addDamage(int frames);
    // The controller forgets the outstanding request wait (repair status) or the damage
    // start and the rate (disconnect, connection lost).
    void clearFirstUnansweredRequest();
    void clearFirstDamage();
    void clearDecodeFps();
    // Codec of the negotiated stream (kCodecHevc or H.264); the controller may change it
    // before calling restartStream().
    void setCodec(int codec);

    VideoPipelineStats statsSnapshot() const;
    // Reads and clears the request-wake histogram, its maximum and the first damage time.
    RequestWakeHistogram takeRequestWakeHistogram();
    // The one-second performance window; decode worker and statistics timer.
    void logPerfWindow();

private:
    struct RequestRef {
        std::uint32_t id = 0;
        std::uint64_t epoch = 0;
    };
    struct CurrentRequest {
        std::uint32_t id = 0;
        std::uint64_t epoch = 0;
        int statusLevel = 0;          // highest device report so far (onRecoveryStatus)
        std::int64_t requestMs = 0;
        std::int64_t acceptedMs = 0;
        std::int64_t producedMs = 0;
        std::int64_t deliveredMs = 0;
    };
    struct Candidate {
        std::uint32_t requestId = 0;
        std::uint64_t epoch = 0;
        std::int64_t timeMs = 0;
    };
    struct AwaitedRequest {
        bool active = false;
        std::uint32_t id = 0;
        std::uint64_t epoch = 0;
        std::uint32_t nonKeyVclFrames = 0;
    };
    // Timing accumulators; guarded by decoderMutex_ (written inside decode steps, cleared
    // by reset and the transport switch under the same lock).
    struct TimingAccumulators {
        std::uint64_t picturesOut = 0;
        std::uint64_t reassemblySumUs = 0, reassemblyCount = 0;
        std::uint64_t queueSumUs = 0, queueCount = 0;
        std::uint64_t decodeCount = 0, decodeSumUs = 0, decodeMaxUs = 0;
        std::uint64_t sinkSumUs = 0, sinkCount = 0;
        std::uint64_t deliveryWaitMaxMs = 0;
        std::uint64_t reassemblyToSinkMaxUs = 0;
    };
    // Five-second diagnostic window; guarded by decoderMutex_.
    struct DiagWindow {
        std::int64_t startMs = 0;  // 0 = not started
        std::uint64_t received = 0, decoded = 0, dropped = 0;
        std::uint64_t bytes = 0, keyFrames = 0;
    };

    // A queued frame with the scan made of it on the submitting thread, which had its bytes in
    // its cache: the decode worker need not read the whole frame before the decoder does.
    struct QueuedFrame {
        session::BinaryFrame frame;
        NalScanResult scan;
        bool hevc = false;  // the rules the scan used; the codec may change before decoding
    };

    void workerLoop();
    void decodeStep(QueuedFrame& queued);
    // The parts of the decode step, in order; each returns false when the step ends.
    void noteKeyFrameProgress(bool key, bool hasVcl);
    void acceptCandidateIfKey(bool key, std::int64_t now);
    bool ensureDecoder();
    bool createDecoder(bool hardware);
    void onPicture(const DecodedFrame& frame, std::uint64_t callbackEpoch);
    void advanceRecovery(std::uint64_t callbackEpoch, std::int64_t now);
    void countDecodeResult(const session::BinaryFrame& frame, const NalScanResult& scan, int result,
                           std::int64_t callUs);
    void failureEvent();
    void runDiagWindow(std::int64_t now);

    // Recovery helpers (callers hold recoveryMutex_).
    void dropCandidateLocked();
    // Opens a request (both request operations). Takes recoveryMutex_ itself.
    std::uint32_t openRequest();
    bool hasCurrentEpochCandidateLocked() const;
    void clearQueueLocked();
    // Caller holds queueMutex_: index of the newest queued key frame, or the queue's size.
    std::size_t newestQueuedKeyLocked() const;
    void clearTimingAccumulators();

    std::int64_t nowMs() const { return clock_->nowMs(); }

    // Configuration (copied at construction).
    IPipelineClock* clock_;
    IDecoderFactory* factory_;
    IDecodedFrameSink* sink_;
    IKeyFrameRequestChannel* requestChannel_;
    IAvGate* avGate_;
    std::function<void()> postRequestPump_;
    std::function<bool()> canRequestKeyFrame_;
    std::atomic<bool> isHevc_;

    // Queue group.
    mutable std::mutex queueMutex_;  // guards queue_, queuedBytes_, queueNonEmptySinceMs_
    std::condition_variable queueCv_;
    std::deque<QueuedFrame> queue_;
    std::size_t queuedBytes_ = 0;
    std::atomic<std::int64_t> queueNonEmptySinceMs_{0};

    // Worker.
    std::thread worker_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};

    // Decoder group.
    std::recursive_mutex decoderMutex_;  // guards decoder_, the run counters, timing, diag
    std::unique_ptr<IVideoDecoder> decoder_;
    std::atomic<bool> recreatePending_{false};
    std::atomic<bool> firstFrameDecoded_{false};
    std::atomic<std::int64_t> tightenAfterMs_{0};
    std::uint32_t outputlessVclRun_ = 0;
    std::uint32_t failureEvents_ = 0;
    TimingAccumulators timing_;
    DiagWindow diag_;
    std::int64_t lastVclPts_ = -1;
    // The cached parameter sets a frame lacks, joined, to go in front of it (decode worker only).
    std::vector<std::uint8_t> setsInFront_;

    // Parameter-set group.
    std::mutex paramMutex_;  // guards the three caches and failureEventRun_
    std::vector<std::uint8_t> sps_, pps_, vps_;
    std::uint32_t failureEventRun_ = 0;
    std::atomic<bool> softwareSwitched_{false};
    std::atomic<bool> softwareForced_{false};

    // Recovery group. The flags are atomics so that statsSnapshot and the fast paths read
    // them without the lock; they are written under recoveryMutex_.
    mutable std::mutex recoveryMutex_;  // guards the request/candidate records below
    std::atomic<bool> waitIdr_{false};
    std::atomic<bool> skipping_{false};
    std::atomic<bool> refBroken_{false};
    std::atomic<bool> requestPending_{false};
    std::atomic<bool> recoveryCandidate_{false};
    std::atomic<std::uint32_t> healthyFrames_{0};
    std::atomic<std::int64_t> widenUntilMs_{0};
    CurrentRequest currentRequest_;
    Candidate candidate_;
    RequestRef lastAnswered_;  // last provisional or verified request
    AwaitedRequest awaited_;
    std::uint32_t requestsWithoutKeyFrame_ = 0;
    std::atomic<bool> forceNextRequest_{false};
    std::atomic<bool> escalationRequired_{false};
    std::atomic<std::int64_t> lastRequestSentMs_{-1};
    std::atomic<std::int64_t> firstUnansweredRequestMs_{-1};
    std::atomic<std::uint64_t> candidates_{0}, verified_{0}, failed_{0};

    // Request group.
    std::mutex requestMutex_;  // guards lastRequestMs_ and the gate's decision
    std::int64_t lastRequestMs_ = 0;
    std::atomic<std::int32_t> backoffMs_{200};

    // Lock-free state.
    std::atomic<std::uint64_t> epoch_{0};
    std::atomic<std::int64_t> lastArrivalMs_{-1};
    std::atomic<std::int32_t> damageSinceDecode_{0};
    std::atomic<bool> pumpPosted_{false};
    std::atomic<std::uint64_t> damageEvents_{0};
    std::atomic<std::int64_t> firstDamageMs_{0};
    std::array<std::atomic<std::uint64_t>, 5> wakeBuckets_{};
    std::atomic<std::uint64_t> wakeMaxMs_{0};
    std::atomic<std::uint64_t> received_{0}, decoded_{0}, dropped_{0}, delivered_{0};
    std::atomic<bool> decodingActive_{false};
    std::atomic<bool> frameInfoReported_{false};
    std::atomic<std::int64_t> lastOutputMs_{-1};
    std::atomic<std::int64_t> lastDeliveredPts_{-1};
    std::atomic<std::int64_t> lastDeliveredMs_{-1};
    std::atomic<std::uint64_t> queueDrops_{0}, burstWidenings_{0}, keyFrameRequests_{0};
    std::atomic<std::int32_t> decodeFps_{0};

    // One-second performance window (decode worker and statistics timer; closed by the one
    // caller that exchanges the start time).
    std::atomic<std::int64_t> perfStartMs_{0};
    std::atomic<std::uint64_t> perfDecodeCalls_{0}, perfDelivered_{0}, perfCallUs_{0};
    std::atomic<std::uint64_t> perfPtsGapSum_{0}, perfPtsGapCount_{0};
};

}  // namespace koc
