// VideoPipeline: construction, the frame queue and its limits, the decode worker, stream
// restarts and the statistics snapshot.
#include "media/video_pipeline.h"

#include <algorithm>

#include "base/log.h"
#include "media/steady_time.h"
#include "platform/thread_start.h"

namespace koc {
namespace {

// A queue that has been occupied for less than this counts as a burst in submit; after that it is
// a backlog and the tight limit applies again.
constexpr std::int64_t kBurstWindowMs = 400;

}  // namespace

VideoPipeline::VideoPipeline(const Config& config)
    : clock_(config.clock),
      factory_(config.decoderFactory),
      sink_(config.sink),
      requestChannel_(config.requestChannel),
      avGate_(config.avGate),
      postRequestPump_(config.postRequestPump),
      canRequestKeyFrame_(config.canRequestKeyFrame),
      isHevc_(config.codec == kCodecHevc) {}

// Teardown has a fixed order: the flags stop new submissions and the loop, the join ends the last
// decode step, and only then do the queue, the decoder and the hardware device go. The picture
// callback captures this, so the decoder has to be destroyed while the members it uses still
// exist.
VideoPipeline::~VideoPipeline() {
    stopping_ = true;
    running_ = false;
    {
        // Taking the lock orders the flag change before the worker's predicate check, so
        // the notification cannot fall between its check and its wait.
        std::lock_guard<std::mutex> lock(queueMutex_);
    }
    queueCv_.notify_all();
    if (worker_.joinable()) worker_.join();
    frameInfoReported_ = false;
    {
        std::lock_guard<std::mutex> recovery(recoveryMutex_);
        std::lock_guard<std::mutex> queue(queueMutex_);
        clearQueueLocked();
        waitIdr_ = false;
        skipping_ = false;
        recoveryCandidate_ = false;
        healthyFrames_ = 0;
    }
    firstFrameDecoded_ = false;
    {
        std::lock_guard<std::recursive_mutex> decoder(decoderMutex_);
        decoder_.reset();
    }
    factory_->releaseHardwareDevice();
    std::lock_guard<std::mutex> params(paramMutex_);
    sps_.clear();
    pps_.clear();
    vps_.clear();
}

// The exchange lets one caller through, so a second start() cannot assign over a running thread,
// which would terminate the process. running_ is set before the thread exists because workerLoop
// leaves as soon as it reads false.
void VideoPipeline::start() {
    if (running_.exchange(true)) return;
    worker_ = koc::platform::startThread([this] { workerLoop(); });
}

// Caller holds queueMutex_. The byte count is the sum of the queued payloads, so the two are
// cleared together.
void VideoPipeline::clearQueueLocked() {
    queue_.clear();
    queuedBytes_ = 0;
}

void VideoPipeline::submit(const session::BinaryFrame& frame) {
    const bool hevc = isHevc_;
    const NalScanResult scan = scanNalUnits(frame.payload.data(), frame.payload.size(), hevc);
    const bool key = isKeyFrame(scan, hevc);
    // Frames with parameter sets pass even while skipping, as decodeStep caches the sets for later
    // frames that lack them.
    if (skipping_ && !(scan.hasSps || scan.hasPps || scan.hasVps || key)) {
        ++dropped_;
        return;
    }

    // The copy is made before the locks are taken: the decode worker takes both for every
    // frame and must not wait while a frame of tens of kilobytes is copied.
    QueuedFrame entry{frame, scan, hevc};
    session::BinaryFrame& copy = entry.frame;
    bool overflow = false;
    {
        std::lock_guard<std::mutex> recovery(recoveryMutex_);
        std::lock_guard<std::mutex> queue(queueMutex_);
        if (stopping_ || !running_) return;

        copy.timing.queuedUs = media::steadyNowUs();
        if (copy.timing.pts == 0) copy.timing.pts = frame.pts;
        copy.timing.frameId = frame.frameId;
        copy.timing.payloadBytes = static_cast<std::uint32_t>(frame.payload.size());
        const std::int64_t now = nowMs();

        const bool recovering =
            waitIdr_ || recoveryCandidate_ || refBroken_ || now < widenUntilMs_;
        const bool burst = firstFrameDecoded_ && !recovering && !queue_.empty() &&
                           now - queueNonEmptySinceMs_ < kBurstWindowMs;
        // The startup limit of 96 holds until a picture was delivered and its settling time has
        // passed; then 24 applies in a burst or recovery and 2 otherwise.
        std::size_t limit = kStartupDepth;
        if (firstFrameDecoded_ && now >= tightenAfterMs_)
            limit = (burst || recovering) ? kWidenedDepth : kTightDepth;

        // Capping the count keeps the unsigned subtraction below from wrapping. With 6 MiB queued,
        // a 3 MiB frame exceeds the 2 MiB left and overflows, whatever the depth.
        const std::size_t queued = std::min(queuedBytes_, kMaxQueuedBytes);
        overflow = queue_.size() >= limit || frame.payload.size() > kMaxQueuedBytes - queued;
        if (overflow) {
            // Keep the newest queued key frame and what follows it; without one nothing in
            // the queue is decodable and the stream skips to the next key frame.
            const std::size_t newestKey = newestQueuedKeyLocked();
            // With P, K, P queued, where K is the key frame, newestKey is 1: one frame goes and K,
            // P stay. With no key frame it equals the queue's size and the loop empties the queue.
            for (std::size_t i = 0; i < newestKey && !queue_.empty(); ++i) {
                queuedBytes_ -= queue_.front().frame.payload.size();
                queue_.pop_front();
            }
            // What is kept from the newest key frame on must still leave room for the new
            // frame, or the byte bound would not hold; then nothing queued can stay.
            if (!queue_.empty() && frame.payload.size() > kMaxQueuedBytes - std::min(queuedBytes_, kMaxQueuedBytes))
                clearQueueLocked();
            if (queue_.empty()) {
                // The new frame is still queued below. If it is no key frame, waitIdr_ keeps its
                // picture from the decoder, while parameter sets in it still reach the cache.
                if (!key) skipping_ = true;
            } else {
                skipping_ = false;
            }
            ++queueDrops_;
            ++dropped_;
            ++damageSinceDecode_;
            refBroken_ = true;
            requestPending_ = true;
            dropCandidateLocked();
            waitIdr_ = true;
        } else if (burst && queue_.size() >= 2) {
            ++burstWidenings_;
        }

        // Stamped only when the queue goes from empty to occupied, so before the push. Coming
        // after the overflow trimming, it also starts a new burst window for a queue emptied
        // there.
        if (queue_.empty()) queueNonEmptySinceMs_ = now;
        // copy refers into entry, so its size has to be read before entry is moved away.
        queuedBytes_ += copy.payload.size();
        queue_.push_back(std::move(entry));
        // Skipping may have been set since the unlocked look above (a decode failure on the
        // worker): a key frame queued now must still end it, or its successors are dropped.
        if (key) skipping_ = false;
    }
    if (overflow) appLog(stderr, "[QtFrame] queue overflow, jump to next IDR\n");
    queueCv_.notify_one();
}

// The search runs to the end so that the last match wins: K, P, K, P gives 2. A frame scanned
// under the other codec's rules is scanned again, since its stored result no longer tells whether
// it is a key frame.
std::size_t VideoPipeline::newestQueuedKeyLocked() const {
    const bool hevc = isHevc_;
    std::size_t newestKey = queue_.size();
    for (std::size_t i = 0; i < queue_.size(); ++i) {
        const QueuedFrame& q = queue_[i];
        const auto& p = q.frame.payload;
        const NalScanResult scan = q.hevc == hevc ? q.scan : scanNalUnits(p.data(), p.size(), hevc);
        if (isKeyFrame(scan, hevc)) newestKey = i;
    }
    return newestKey;
}

// Takes one frame at a time under queueMutex_ and decodes it after letting go, so submissions
// continue during a decode. On shutdown it returns with frames still queued, which the destructor
// clears.
void VideoPipeline::workerLoop() {
    // The decoder's own threads start on this one and take its name.
    koc::platform::nameThisThread("ko-decode");
    while (running_) {
        QueuedFrame queued;
        {
            std::unique_lock<std::mutex> lock(queueMutex_);
            queueCv_.wait(lock, [this] { return !running_ || !queue_.empty(); });
            if (!running_) return;
            queued = std::move(queue_.front());
            queue_.pop_front();
            queuedBytes_ -= queued.frame.payload.size();
        }
        queued.frame.timing.dequeuedUs = media::steadyNowUs();
        if (!stopping_) decodeStep(queued);
    }
}

// Caller holds recoveryMutex_.
void VideoPipeline::dropCandidateLocked() {
    // Only a candidate that really existed counts as failed, so repeated loss reports during one
    // outage do not inflate failed_.
    const bool hadCandidate = recoveryCandidate_.exchange(false);
    healthyFrames_ = 0;
    if (hadCandidate) {
        ++failed_;
        firstUnansweredRequestMs_ = -1;
    }
}

// Only records the loss; the next decode step turns requestPending_ into a request. With false,
// later frames are still queued, but waitIdr_ and the dropped candidate keep pictures that are not
// key frames from the decoder.
void VideoPipeline::markReferenceLoss(bool skipToKeyFrame) {
    std::lock_guard<std::mutex> recovery(recoveryMutex_);
    refBroken_ = true;
    requestPending_ = true;
    waitIdr_ = true;
    if (skipToKeyFrame) skipping_ = true;
    dropCandidateLocked();
}

// The locks are taken one after another, not nested. Taking decoderMutex_ waits for a running
// decode step; the decoder itself is dropped at the start of the next one. The caches are emptied
// so that the old stream's parameter sets are not put in front of new frames.
void VideoPipeline::restartStream() {
    {
        std::lock_guard<std::recursive_mutex> decoder(decoderMutex_);
        recreatePending_ = true;
    }
    {
        std::lock_guard<std::mutex> recovery(recoveryMutex_);
        waitIdr_ = true;
        skipping_ = true;
        recoveryCandidate_ = false;
        healthyFrames_ = 0;
    }
    {
        std::lock_guard<std::mutex> queue(queueMutex_);
        clearQueueLocked();
    }
    std::lock_guard<std::mutex> params(paramMutex_);
    sps_.clear();
    pps_.clear();
    vps_.clear();
}

void VideoPipeline::clearTimingAccumulators() { timing_ = TimingAccumulators{}; }

void VideoPipeline::reset(bool recreateDecoder) {
    // The decoder lock is held throughout, so no decode step sees half a reset.
    std::lock_guard<std::recursive_mutex> decoder(decoderMutex_);
    std::uint64_t newEpoch = 0;
    {
        std::lock_guard<std::mutex> recovery(recoveryMutex_);
        std::lock_guard<std::mutex> queue(queueMutex_);
        // Pictures still coming from a callback made under the old epoch fail the comparison in
        // onPicture and go no further.
        newEpoch = ++epoch_;
        frameInfoReported_ = false;
        firstDamageMs_ = 0;
        firstFrameDecoded_ = false;
        clearQueueLocked();
        clearTimingAccumulators();
        waitIdr_ = true;
        // Skipping stays off so that frames still reach decodeStep, where a picture that is no key
        // frame triggers a request.
        skipping_ = false;
        refBroken_ = false;
        requestPending_ = false;
        recoveryCandidate_ = false;
        healthyFrames_ = 0;
        currentRequest_ = CurrentRequest{};
        currentRequest_.epoch = newEpoch;
        candidate_ = Candidate{};
        awaited_ = AwaitedRequest{};
        backoffMs_ = 200;
        widenUntilMs_ = 0;
        tightenAfterMs_ = 0;
        queueNonEmptySinceMs_ = 0;
    }
    // A kept decoder's pictures must belong to the new epoch, or every picture it makes
    // from now on would be dropped as stale and the stream would never show again.
    if (decoder_ && !recreateDecoder) {
        decoder_->setFrameCallback([this, newEpoch](const DecodedFrame& f) { onPicture(f, newEpoch); });
    }
    decodingActive_ = false;
    softwareSwitched_ = false;
    softwareForced_ = false;
    outputlessVclRun_ = 0;
    failureEvents_ = 0;
    lastOutputMs_ = -1;
    lastRequestSentMs_ = -1;
    firstUnansweredRequestMs_ = -1;
    lastDeliveredMs_ = -1;
    lastDeliveredPts_ = -1;
    if (recreateDecoder) recreatePending_ = true;
    {
        std::lock_guard<std::mutex> request(requestMutex_);
        lastRequestMs_ = 0;
    }
    lastArrivalMs_ = -1;
    damageSinceDecode_ = 0;
    lastVclPts_ = -1;
    received_ = 0;
    decoded_ = 0;
    dropped_ = 0;
    delivered_ = 0;
    diag_ = DiagWindow{};
    std::lock_guard<std::mutex> params(paramMutex_);
    sps_.clear();
    pps_.clear();
    vps_.clear();
    failureEventRun_ = 0;
}

void VideoPipeline::flushForTransportSwitch() {
    std::lock_guard<std::recursive_mutex> decoder(decoderMutex_);
    {
        std::lock_guard<std::mutex> recovery(recoveryMutex_);
        std::lock_guard<std::mutex> queue(queueMutex_);
        clearQueueLocked();
        const std::uint64_t epoch = epoch_;
        waitIdr_ = true;
        skipping_ = false;
        recoveryCandidate_ = false;
        healthyFrames_ = 0;
        candidate_ = Candidate{};
        awaited_ = AwaitedRequest{};
        requestsWithoutKeyFrame_ = 0;
        forceNextRequest_ = false;
        requestPending_ = false;
        refBroken_ = false;
        currentRequest_ = CurrentRequest{};
        currentRequest_.epoch = epoch;
        lastAnswered_ = RequestRef{0, epoch};
        backoffMs_ = 200;
    }
    clearTimingAccumulators();
    damageSinceDecode_ = 0;
    {
        std::lock_guard<std::mutex> request(requestMutex_);
        lastRequestMs_ = 0;
        backoffMs_ = 200;
    }
    // The value -1 means no previous picture, so the timestamp jump between transports is not
    // counted as a gap.
    lastVclPts_ = -1;
}

void VideoPipeline::addDamage(int frames) {
    if (frames > 0) damageSinceDecode_ += frames;
}

void VideoPipeline::clearFirstUnansweredRequest() { firstUnansweredRequestMs_ = -1; }
void VideoPipeline::clearFirstDamage() { firstDamageMs_ = 0; }
void VideoPipeline::clearDecodeFps() { decodeFps_ = 0; }
void VideoPipeline::setCodec(int codec) { isHevc_ = codec == kCodecHevc; }

// Values are read one after another, so they may stem from slightly different moments.
// decoderMutex_ is left alone, which keeps the GUI thread from waiting for a decode step.
VideoPipelineStats VideoPipeline::statsSnapshot() const {
    VideoPipelineStats s;
    s.waitingForKeyFrame = waitIdr_;
    s.skipping = skipping_;
    s.referenceBroken = refBroken_;
    s.recoveryCandidate = recoveryCandidate_;
    s.healthyFrames = healthyFrames_;
    s.firstFrameDecoded = firstFrameDecoded_;
    s.recreatePending = recreatePending_;
    s.softwareForced = softwareForced_;
    s.backoffMs = backoffMs_;
    s.damageSinceDecode = damageSinceDecode_;
    s.epoch = epoch_;
    {
        std::lock_guard<std::mutex> recovery(recoveryMutex_);
        s.requestId = currentRequest_.id;
    }
    {
        std::lock_guard<std::mutex> queue(queueMutex_);
        s.queueDepth = queue_.size();
        s.queuedBytes = queuedBytes_;
    }
    s.queueNonEmptySinceMs = queueNonEmptySinceMs_;
    s.widenUntilMs = widenUntilMs_;
    s.lastArrivalMs = lastArrivalMs_;
    s.lastOutputMs = lastOutputMs_;
    s.lastRequestMs = lastRequestSentMs_;
    s.firstUnansweredRequestMs = firstUnansweredRequestMs_;
    s.lastDeliveredPts = lastDeliveredPts_;
    s.lastDeliveredMs = lastDeliveredMs_;
    s.delivered = delivered_;
    s.received = received_;
    s.decoded = decoded_;
    s.dropped = dropped_;
    s.decodingActive = decodingActive_;
    s.queueDrops = queueDrops_;
    s.burstWidenings = burstWidenings_;
    s.decodeFps = decodeFps_;
    return s;
}

// Each exchange reads and clears in one step, so a count added meanwhile lands in this reading or
// the next and is not lost. The values together are not one instant's picture.
VideoPipeline::RequestWakeHistogram VideoPipeline::takeRequestWakeHistogram() {
    RequestWakeHistogram h;
    for (std::size_t i = 0; i < h.buckets.size(); ++i) h.buckets[i] = wakeBuckets_[i].exchange(0);
    h.maxMs = wakeMaxMs_.exchange(0);
    h.firstDamageMs = firstDamageMs_.exchange(0);
    return h;
}

}  // namespace koc
