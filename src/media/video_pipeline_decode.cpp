// VideoPipeline: the decode step (decode worker only), decoder creation, the decoded-picture
// hand-off and the recovery that pictures advance.
#include <algorithm>

#include "base/log.h"
#include "media/steady_time.h"
#include "media/video_pipeline.h"

namespace koc {
namespace {

constexpr std::uint32_t kOutputlessRunForFailure = 8;
constexpr std::uint32_t kFailureEventsForRecreate = 3;
// Counted in failure events. A decode call that is not a failure restarts the count, so the events
// have to follow one another directly.
constexpr std::uint32_t kFailureEventsForSoftware = 240;
constexpr std::int64_t kTightenAfterFirstPictureMs = 400;
constexpr std::int64_t kWidenAfterRecoveryMs = 400;
constexpr std::size_t kKeptSetsBytes = 64u << 10;

void append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& unit) {
    out.insert(out.end(), unit.begin(), unit.end());
}

void storeUnit(std::vector<std::uint8_t>& cache, const std::uint8_t* base, const NalSpan& span) {
    cache.assign(base + span.offset, base + span.offset + span.length);
}

}  // namespace

// The order of the steps matters. Recovery state is updated first, so that the request and skip
// decisions already know of a key frame in this very frame. Parameter sets are cached before the
// wait check, so they are kept even from a frame that is then turned away. Holding decoderMutex_
// throughout makes reset and the transport switch wait for the end of the step.
void VideoPipeline::decodeStep(QueuedFrame& queued) {
    session::BinaryFrame& frame = queued.frame;
    std::lock_guard<std::recursive_mutex> decoderLock(decoderMutex_);

    // Safe point: between frames, nothing of the old decoder is in use.
    if (recreatePending_.exchange(false)) {
        firstFrameDecoded_ = false;
        decoder_.reset();
        sink_->onDecoderEvent(IDecodedFrameSink::kDecoderRecreating);
        appLogVerbose(stderr, "[QtFrame] recreating decoder at worker safe point\n");
    }

    const bool hevc = isHevc_;
    const std::uint8_t* data = frame.payload.data();
    const std::size_t size = frame.payload.size();
    // A codec change after queueing makes the stored scan useless, because H.264 and HEVC lay out
    // the NAL header differently.
    const NalScanResult scan = queued.hevc == hevc ? queued.scan : scanNalUnits(data, size, hevc);
    const bool key = isKeyFrame(scan, hevc);
    std::int64_t now = nowMs();

    noteKeyFrameProgress(key, scan.hasVcl);
    lastArrivalMs_ = now;
    damageSinceDecode_ = 0;
    // Runs before the pending request is looked at: an accepted key frame clears requestPending_,
    // so nothing is asked for that has just arrived.
    acceptCandidateIfKey(key, now);

    // The flag is taken first and put back when no request was sent, so the next frame tries
    // again. It is not put back once a candidate is being tested or nothing is broken any more.
    if (requestPending_.exchange(false) && !requestKeyFrame()) {
        std::lock_guard<std::mutex> recovery(recoveryMutex_);
        if (!recoveryCandidate_ && (waitIdr_ || refBroken_ || skipping_)) requestPending_ = true;
    }

    // Catches frames that were queued before skipping began, which submit let through.
    if (skipping_ && !(scan.hasSps || scan.hasPps || scan.hasVps || key)) {
        ++dropped_;
        return;
    }

    const std::uint64_t received = ++received_;
    if (received % 60 == 0) {
        appLogVerbose(stderr, "[QtFrame] received=%llu decoded=%llu readback=%llu bytes=%zu\n",
                      static_cast<unsigned long long>(received),
                      static_cast<unsigned long long>(decoded_.load()),
                      static_cast<unsigned long long>(sink_->readbackCount()), size);
    }
    if (key) ++diag_.keyFrames;
    diag_.bytes += size;
    runDiagWindow(now);

    {
        std::lock_guard<std::mutex> params(paramMutex_);
        if (scan.hasSps) storeUnit(sps_, data, scan.sps);
        if (scan.hasPps) storeUnit(pps_, data, scan.pps);
        if (scan.hasVps) storeUnit(vps_, data, scan.vps);
    }

    // waitIdr_ stays set after a key frame is accepted, until a delivered picture confirms it. In
    // between, the frames that follow the key frame must be decoded, hence the test of
    // recoveryCandidate_. Frames without picture data pass in either case.
    if (waitIdr_) {
        if (key) {
            if (decoder_) decoder_->flush();
            appLogVerbose(stderr, "[QtFrame] recovery candidate accepted by decoder\n");
        } else if (scan.hasVcl && !recoveryCandidate_) {
            (void)requestKeyFrame();
            return;
        }
    }

    // Creation waits until a frame gets this far, past the wait for a key frame. When it fails,
    // this frame is lost and the next one to get here tries again.
    if (!decoder_ && !ensureDecoder()) {
        sink_->onDecoderEvent(IDecodedFrameSink::kDecoderCreateFailed);
        return;
    }

    // Frames that lost their parameter sets are decoded with the cached ones in front; the
    // decoder is given the two apart, so that the frame is copied once, into its packet.
    const bool lacksSets = !scan.hasSps || !scan.hasPps || (hevc && !scan.hasVps);
    setsInFront_.clear();  // keeps its capacity: no allocation per frame
    if (lacksSets) {
        std::lock_guard<std::mutex> params(paramMutex_);
        // The cached sets are used only when the group is complete, and only the missing ones are
        // added: an H.264 frame with an SPS but no PPS gets just the cached PPS. The order VPS,
        // SPS, PPS matters because each set refers to the one before.
        if (!sps_.empty() && !pps_.empty() && (!hevc || !vps_.empty())) {
            if (hevc && !scan.hasVps) append(setsInFront_, vps_);
            if (!scan.hasSps) append(setsInFront_, sps_);
            if (!scan.hasPps) append(setsInFront_, pps_);
        }
    }

    if (!frameInfoReported_.exchange(true)) sink_->reportFrameInfo(static_cast<int>(size));

    decoder_->setFrameTiming(frame.timing);
    const std::uint64_t callStartUs = media::steadyNowUs();
    const int result = setsInFront_.empty()
                           ? decoder_->decode(data, size, frame.pts)
                           : decoder_->decodeWithSets(setsInFront_.data(), setsInFront_.size(), data, size, frame.pts);
    const std::uint64_t callUs = media::steadyNowUs() - callStartUs;
    // Oversized sets must not keep their buffer for the rest of the session.
    if (setsInFront_.capacity() > kKeptSetsBytes) std::vector<std::uint8_t>().swap(setsInFront_);
    countDecodeResult(frame, scan, result, static_cast<std::int64_t>(callUs));
}

// Counts picture frames that are not key frames while a request is awaited. With request 7 open,
// the first raises the count to 1 and returns; the second makes it 2 and leads to a retry. That
// request is made outside recoveryMutex_, which openRequest takes itself.
void VideoPipeline::noteKeyFrameProgress(bool key, bool hasVcl) {
    std::uint32_t nonKeyFrames = 0;
    {
        std::lock_guard<std::mutex> recovery(recoveryMutex_);
        const std::uint64_t epoch = epoch_;
        if (key) {
            if (awaited_.active && awaited_.epoch == epoch) awaited_ = AwaitedRequest{};
            requestsWithoutKeyFrame_ = 0;
            forceNextRequest_ = false;
        } else if (hasVcl && awaited_.active && awaited_.id != 0 && awaited_.epoch == epoch) {
            nonKeyFrames = ++awaited_.nonKeyVclFrames;
        }
    }
    if (nonKeyFrames < 2) return;
    // The device answered the request with frames that are not key frames: ask again at
    // once, past the back-off.
    forceNextRequest_ = true;
    std::uint32_t id = 0;
    std::uint64_t epoch = 0;
    {
        std::lock_guard<std::mutex> recovery(recoveryMutex_);
        // The lock was released in between, so the wait is looked at again: it may have ended, or
        // a delivered picture may have answered this same request.
        const bool answered = awaited_.id == lastAnswered_.id && awaited_.epoch == lastAnswered_.epoch;
        if (!awaited_.active || answered) return;
        awaited_.nonKeyVclFrames = 0;
        id = awaited_.id;
        epoch = awaited_.epoch;
    }
    appLogVerbose(stderr, "[DIAG:Recovery] request id=%u epoch=%llu produced >=2 non-IRAP frames; retrying\n",
                  id, static_cast<unsigned long long>(epoch));
    (void)requestKeyFrame();
}

// A key frame in a healthy stream changes nothing here. In a broken one it becomes the candidate,
// while waitIdr_ and refBroken_ stay as they are, because delivered pictures have to prove the
// recovery in advanceRecovery.
void VideoPipeline::acceptCandidateIfKey(bool key, std::int64_t now) {
    std::lock_guard<std::mutex> recovery(recoveryMutex_);
    if (key && (waitIdr_ || refBroken_ || skipping_)) {
        recoveryCandidate_ = true;
        candidate_ = Candidate{currentRequest_.id, epoch_, now};
        healthyFrames_ = 0;
        ++candidates_;
        requestPending_ = false;
        backoffMs_ = 200;
        if (awaited_.active && awaited_.id == candidate_.requestId && awaited_.epoch == candidate_.epoch)
            awaited_ = AwaitedRequest{};
        skipping_ = false;
    } else if (refBroken_ && !recoveryCandidate_) {
        requestPending_ = true;
    }
}

// Tries hardware, then software. softwareForced_ is tested first, so the device is not touched
// when software is required. After a failed hardware attempt the device is released before the
// second try; false means the software decoder failed too.
bool VideoPipeline::ensureDecoder() {
    const bool hardware = !softwareForced_ && factory_->ensureHardwareDevice();
    if (!hardware) appLog(stderr, "[HW] hardware unavailable; software decoder fallback\n");
    if (createDecoder(hardware)) return true;
    if (!hardware) return false;
    factory_->releaseHardwareDevice();
    return createDecoder(false);
}

bool VideoPipeline::createDecoder(bool hardware) {
    firstFrameDecoded_ = false;
    tightenAfterMs_ = 0;
    decoder_ = factory_->createDecoder(hardware, isHevc_ ? kCodecHevc : kCodecH264);
    if (!decoder_) {
        appLog(stderr, "[HW] decoder init failed%s\n", hardware ? ", retry as software" : "");
        return false;
    }
    if (hardware) appLog(stderr, "[HW] D3D11VA hardware decoder enabled\n");
    // A new decoder gets a fresh epoch, captured by value in its callback, so that a late picture
    // from a predecessor is refused in onPicture.
    const std::uint64_t epoch = ++epoch_;
    decoder_->setFrameCallback([this, epoch](const DecodedFrame& f) { onPicture(f, epoch); });
    return true;
}

// The order decides what counts. The output time is noted even for a picture the gate refuses,
// whereas the counters, the delivery time and the recovery advance only once the sink took the
// picture. One that was not delivered therefore proves no recovery.
void VideoPipeline::onPicture(const DecodedFrame& frame, std::uint64_t callbackEpoch) {
    if (stopping_ || !running_ || callbackEpoch != epoch_) return;
    const std::int64_t now = nowMs();
    lastOutputMs_ = now;
    if (avGate_ != nullptr && !avGate_->admitFrame(frame)) return;

    DecodedFrame copy = frame;
    copy.timing.sinkEntryUs = media::steadyNowUs();
    if (!sink_->deliverFrame(copy, callbackEpoch)) return;

    const media::FrameTiming& t = copy.timing;
    // A zero stamp is treated as not taken. The comparison guards the unsigned subtraction: a
    // start of 700 and an end of 500 would wrap to a huge duration.
    if (t.decodeStartUs != 0 && t.decodeDoneUs != 0 && t.decodeDoneUs >= t.decodeStartUs) {
        const std::uint64_t us = t.decodeDoneUs - t.decodeStartUs;
        timing_.decodeSumUs += us;
        timing_.decodeMaxUs = std::max(timing_.decodeMaxUs, us);
        ++timing_.decodeCount;
    }
    if (t.outputUs != 0 && t.outputUs <= t.sinkEntryUs) {
        timing_.sinkSumUs += t.sinkEntryUs - t.outputUs;
        ++timing_.sinkCount;
    }
    if (t.reassembledUs != 0 && t.reassembledUs <= t.sinkEntryUs)
        timing_.reassemblyToSinkMaxUs = std::max(timing_.reassemblyToSinkMaxUs, t.sinkEntryUs - t.reassembledUs);

    ++decoded_;
    ++perfDelivered_;
    ++delivered_;
    decodingActive_ = true;
    // Only the first picture starts the settling time: delivered at 10000 ms, it keeps submit at
    // the startup depth until 10400.
    if (!firstFrameDecoded_.exchange(true)) tightenAfterMs_ = now + kTightenAfterFirstPictureMs;
    lastDeliveredPts_ = static_cast<std::int64_t>(frame.pts);
    lastDeliveredMs_ = now;
    advanceRecovery(callbackEpoch, now);
}

// Recovery takes two delivered pictures. The first makes it provisional: waitIdr_ and skipping_
// end, but refBroken_ stays. The second verifies it and clears the rest. A loss between them drops
// the candidate and sets healthyFrames_ back to 0, so the count starts over with the next key
// frame.
void VideoPipeline::advanceRecovery(std::uint64_t callbackEpoch, std::int64_t now) {
    std::lock_guard<std::mutex> recovery(recoveryMutex_);
    if (callbackEpoch != epoch_ || !recoveryCandidate_ || candidate_.epoch != callbackEpoch) return;
    const bool sameRequest = candidate_.requestId == currentRequest_.id &&
                             candidate_.epoch == currentRequest_.epoch && currentRequest_.requestMs > 0;
    const long long requestToPresent = sameRequest ? now - currentRequest_.requestMs : -1;
    const long long candidateToPresent = candidate_.timeMs > 0 ? now - candidate_.timeMs : -1;
    const std::uint32_t healthy = ++healthyFrames_;
    if (healthy == 1) {
        waitIdr_ = false;
        skipping_ = false;
        lastAnswered_ = RequestRef{candidate_.requestId, candidate_.epoch};
        if (awaited_.active && awaited_.id == candidate_.requestId && awaited_.epoch == candidate_.epoch)
            awaited_ = AwaitedRequest{};
        appLogVerbose(stderr,
                      "[DIAG:Recovery] request=%u epoch=%llu candidate->presentMs=%lld "
                      "request->presentMs=%lld stage=provisional\n",
                      candidate_.requestId, static_cast<unsigned long long>(candidate_.epoch),
                      candidateToPresent, requestToPresent);
        return;
    }
    recoveryCandidate_ = false;
    healthyFrames_ = 0;
    waitIdr_ = false;
    skipping_ = false;
    refBroken_ = false;
    escalationRequired_ = false;
    requestPending_ = false;
    backoffMs_ = 200;
    widenUntilMs_ = now + kWidenAfterRecoveryMs;
    ++verified_;
    lastAnswered_ = RequestRef{candidate_.requestId, candidate_.epoch};
    appLogVerbose(stderr,
                  "[DIAG:Recovery] request=%u epoch=%llu stage=verified candidate->presentMs=%lld "
                  "request->presentMs=%lld dependentFrames=%u\n",
                  candidate_.requestId, static_cast<unsigned long long>(candidate_.epoch),
                  candidateToPresent, requestToPresent, 1u);
    // Cleared only now, since lastAnswered_ and the log line above still read it.
    candidate_ = Candidate{};
    firstUnansweredRequestMs_ = -1;
}

void VideoPipeline::countDecodeResult(const session::BinaryFrame& frame, const NalScanResult& scan,
                                      int result, std::int64_t callUs) {
    ++perfDecodeCalls_;
    const auto pts = static_cast<std::int64_t>(frame.pts);
    if (scan.hasVcl) {
        // Only forward steps are summed: 100 then 133 adds 33. A repeated or earlier timestamp
        // adds nothing but still becomes the new reference.
        if (lastVclPts_ >= 0 && lastVclPts_ < pts) {
            perfPtsGapSum_ += static_cast<std::uint64_t>(pts - lastVclPts_);
            ++perfPtsGapCount_;
        }
        lastVclPts_ = pts;
    }
    perfCallUs_ += static_cast<std::uint64_t>(std::max<std::int64_t>(callUs, 0));
    if (result > 0) timing_.picturesOut += static_cast<std::uint64_t>(result);
    const media::FrameTiming& t = frame.timing;
    if (t.firstChunkUs != 0 && t.firstChunkUs <= t.reassembledUs) {
        timing_.reassemblySumUs += t.reassembledUs - t.firstChunkUs;
        ++timing_.reassemblyCount;
    }
    if (t.queuedUs != 0 && t.queuedUs <= t.dequeuedUs) {
        timing_.queueSumUs += t.dequeuedUs - t.queuedUs;
        ++timing_.queueCount;
    }
    timing_.deliveryWaitMaxMs = std::max<std::uint64_t>(timing_.deliveryWaitMaxMs, t.deliveryWaitMs);
    logPerfWindow();

    if (result >= 1) {
        outputlessVclRun_ = 0;
        failureEvents_ = 0;
    } else if (scan.hasVcl) {
        ++outputlessVclRun_;
    }
    // An error on a picture frame fails at once. Silence fails only at the eighth such frame, as a
    // decoder may hold pictures back before giving the first.
    const bool failure = scan.hasVcl && (result < 0 || outputlessVclRun_ >= kOutputlessRunForFailure);
    if (!failure) {
        std::lock_guard<std::mutex> params(paramMutex_);
        failureEventRun_ = 0;
        return;
    }
    failureEvent();
}

// Clearing the run means continued silence needs eight more frames for the next event.
// recoveryMutex_ is released before the request, which takes it again.
void VideoPipeline::failureEvent() {
    outputlessVclRun_ = 0;
    {
        std::lock_guard<std::mutex> recovery(recoveryMutex_);
        waitIdr_ = true;
        refBroken_ = true;
        {
            // The failed frame is older than everything queued. When a key frame is queued
            // behind it, the frames submitted from now on follow that key frame and depend on
            // it, not on the failed frame: skipping them at submit would break the recovered
            // stream's references. The non-key frames before the key frame are kept from the
            // decoder by waitIdr all the same.
            std::lock_guard<std::mutex> queue(queueMutex_);
            if (newestQueuedKeyLocked() == queue_.size()) skipping_ = true;
        }
        dropCandidateLocked();
    }
    (void)requestKeyFrame();

    // The third event without a picture in between asks for a new decoder. Only the flag is set;
    // the next decode step replaces the decoder before it touches its frame.
    if (++failureEvents_ >= kFailureEventsForRecreate) {
        failureEvents_ = 0;
        recreatePending_ = true;
    }
    bool switchToSoftware = false;
    {
        std::lock_guard<std::mutex> params(paramMutex_);
        // softwareSwitched_ allows the switch once, until reset clears it.
        if (++failureEventRun_ >= kFailureEventsForSoftware && !softwareSwitched_) {
            softwareSwitched_ = true;
            failureEventRun_ = 0;
            switchToSoftware = true;
        }
    }
    if (switchToSoftware) {
        appLog(stderr, "[HW] persistent decode failure; switching to software decoder\n");
        sink_->onDecoderEvent(IDecodedFrameSink::kSwitchedToSoftware);
        // Set before the creation below, so that ensureDecoder also stays with software if that
        // creation fails. The decode call has already returned, so the decoder can be dropped
        // within the step, and it goes before the device it was created on.
        softwareForced_ = true;
        firstFrameDecoded_ = false;
        decoder_.reset();
        factory_->releaseHardwareDevice();
        if (createDecoder(false)) {
            appLog(stderr, "[HW] persistent decode failure; switched to software decoder\n");
            std::lock_guard<std::mutex> recovery(recoveryMutex_);
            waitIdr_ = true;
        }
    }
    appLogVerbose(stderr, "[QtFrame] decoder desynchronized; waiting for IDR\n");
}

}  // namespace koc
