// VideoPipeline: key-frame requests (gate, back-off, request pump) and the performance and
// diagnostic windows.
#include <algorithm>
#include <cmath>
#include <string>

#include "base/log.h"
#include "media/video_pipeline.h"

namespace koc {
namespace {

constexpr std::int64_t kRecentArrivalMs = 3000;
// Damage count that lets a request through even when no data has arrived within kRecentArrivalMs.
constexpr std::int32_t kDamageForRequest = 120;
constexpr std::int64_t kCandidateRequestSpacingMs = 1500;
constexpr std::int32_t kMaxBackoffMs = 2000;
constexpr std::int64_t kPerfWindowMs = 1000;
constexpr std::int64_t kDiagWindowMs = 5000;

// Upper bounds are inclusive: 10 ms lands in bucket 0, 11 ms in bucket 1, 100 ms in bucket 3 and
// 101 ms in bucket 4. The result indexes wakeBuckets_, so a new step here needs another slot
// there.
std::size_t wakeBucket(std::int64_t ms) {
    if (ms <= 10) return 0;
    if (ms <= 25) return 1;
    if (ms <= 50) return 2;
    if (ms <= 100) return 3;
    return 4;
}

double perSecond(std::uint64_t count, double seconds) {
    return seconds > 0 ? static_cast<double>(count) / seconds : 0.0;
}

}  // namespace

// Records the request before sending it, so that a status coming back at once already finds its id
// in currentRequest_. The epoch is read once, which gives the request, lastAnswered_ and awaited_
// the same value even if epoch_ moves meanwhile. An id of 0 leaves the recovery state as it was.
std::uint32_t VideoPipeline::openRequest() {
    const std::uint32_t id = requestChannel_->nextRequestId();
    const std::int64_t now = nowMs();
    const std::uint64_t epoch = epoch_;
    if (id != 0) {
        std::lock_guard<std::mutex> recovery(recoveryMutex_);
        currentRequest_ = CurrentRequest{};
        currentRequest_.id = id;
        currentRequest_.epoch = epoch;
        currentRequest_.requestMs = now;
        // A recovery candidate still being checked survives a new request. Without one, the old
        // candidate data and the last answer are wiped, so onRecoveryStatus cannot match them
        // against the new id.
        if (!recoveryCandidate_) {
            candidate_ = Candidate{};
            lastAnswered_ = RequestRef{0, epoch};
        }
        awaited_ = AwaitedRequest{true, id, epoch, 0};
    }
    appLogVerbose(stderr, "[DIAG:Recovery] request id=%u epoch=%llu atMs=%lld\n", id,
                  static_cast<unsigned long long>(epoch), static_cast<long long>(now));
    requestChannel_->sendKeyFrameRequest(id);
    return id;
}

// Goes past the gate: no liveness, spacing or back-off check, and no change to lastRequestMs_,
// backoffMs_ or the request counters.
std::uint32_t VideoPipeline::requestKeyFrameNow() { return openRequest(); }

// Gated request; returns true only if one was sent. requestMutex_ is held throughout, so two
// callers cannot both pass the spacing test. openRequest takes recoveryMutex_ inside it, so the
// lock order is request, then recovery.
bool VideoPipeline::requestKeyFrame() {
    std::lock_guard<std::mutex> request(requestMutex_);
    const std::int64_t now = nowMs();
    const std::int64_t arrival = lastArrivalMs_;
    // A negative arrival time means nothing has arrived yet. An idle stream still qualifies while
    // an IDR is awaited or enough damage has piled up.
    const bool streamLive = (arrival >= 0 && now - arrival < kRecentArrivalMs) || waitIdr_ ||
                            damageSinceDecode_ >= kDamageForRequest;
    if (!streamLive) return false;
    // This spacing holds for forced requests too. It is tested before the force flag is consumed,
    // so a refusal here leaves the flag set for a later call.
    if (recoveryCandidate_ && now - lastRequestMs_ < kCandidateRequestSpacingMs) return false;
    // The exchange uses up the force flag, which skips the back-off for one request.
    if (!forceNextRequest_.exchange(false) && now - lastRequestMs_ < backoffMs_) return false;

    lastRequestMs_ = now;
    (void)openRequest();
    // Taking the time and storing 0 lets the next damage start a new measurement. A refused
    // request returns before this point, so its waiting time stays in the figure: damage at 1000
    // and a send at 1030 count as 30 ms, bucket 2.
    const std::int64_t firstDamage = firstDamageMs_.exchange(0);
    if (firstDamage > 0) {
        const std::int64_t waited = std::max<std::int64_t>(0, now - firstDamage);
        ++wakeBuckets_[wakeBucket(waited)];
        std::uint64_t seen = wakeMaxMs_;
        const auto w = static_cast<std::uint64_t>(waited);
        // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once
        // w is stored or another thread has stored something at least as large.
        while (w > seen && !wakeMaxMs_.compare_exchange_weak(seen, w)) {
        }
    }
    ++keyFrameRequests_;
    lastRequestSentMs_ = now;
    // -1 stands for no open request, so only the first of a run of unanswered requests sets the
    // time.
    std::int64_t unanswered = -1;
    firstUnansweredRequestMs_.compare_exchange_strong(unanswered, now);
    bool escalate = false;
    {
        std::lock_guard<std::mutex> recovery(recoveryMutex_);
        // Equality makes the escalation fire once per run: the third request triggers it, and the
        // fourth brings the count to 4 and does not.
        escalate = ++requestsWithoutKeyFrame_ == 3;
        if (escalate) escalationRequired_ = true;
    }
    if (escalate)
        appLogVerbose(stderr, "[DIAG:Recovery] 3 IDR requests without IRAP; encoder escalation required\n");
    // Each sent request doubles the wait up to the cap, so 600 becomes 1200, then 2000 instead of
    // 2400.
    const std::int32_t backoff = std::min(backoffMs_ * 2, kMaxBackoffMs);
    backoffMs_ = backoff;
    appLogVerbose(stderr, "[QtFrame] IDRREQ sent (backoff=%dms)\n", backoff);
    return true;
}

// Applies a server status to the current request and tells the caller whether to retry or
// escalate; it sends nothing itself.
VideoPipeline::RecoveryVerdict VideoPipeline::onRecoveryStatus(std::uint32_t requestId, std::string_view state) {
    struct Word {
        std::string_view text;
        int rank;
    };
    // The rank orders the states so that a late or repeated word cannot move a request backwards.
    // An unlisted word keeps rank 0 and is treated as stale.
    static constexpr Word kWords[] = {{"accepted", 1}, {"produced", 2},  {"retry", 3},     {"rebuildRequired", 4},
                                      {"delivered", 5}, {"rejected", 6}, {"superseded", 6}};
    int rank = 0;
    for (const Word& w : kWords)
        if (w.text == state) rank = w.rank;
    const bool retry = state == "retry";
    const bool rebuild = state == "rebuildRequired";

    RecoveryVerdict verdict;
    std::uint64_t requestEpoch = 0;
    {
        std::lock_guard<std::mutex> recovery(recoveryMutex_);
        const std::int64_t now = nowMs();
        const std::uint64_t epoch = epoch_;
        requestEpoch = currentRequest_.epoch;
        verdict.stale = requestId != currentRequest_.id || currentRequest_.epoch != epoch || rank == 0;
        if (!verdict.stale && (retry || rebuild)) {
            // Too late: the recovery frame of this request is shown or being verified.
            const bool answered = lastAnswered_.id == requestId && lastAnswered_.epoch == epoch;
            const bool pending = recoveryCandidate_ && candidate_.requestId == requestId && candidate_.epoch == epoch;
            // A repeated retry is stale because 3 >= 3, and so is a retry after rebuildRequired (4
            // >= 3). A rebuildRequired after a retry still gets through, as 3 is below 4.
            verdict.stale = answered || pending || currentRequest_.statusLevel >= rank;
            if (!verdict.stale) {
                currentRequest_.statusLevel = rank;
                // Puts the decoder side back into waiting for a key frame. Clearing the unanswered
                // time lets the next gated request start a new wait.
                waitIdr_ = true;
                refBroken_ = true;
                firstUnansweredRequestMs_ = -1;
                // Only a retry discards the candidate, which must happen under recoveryMutex_; a
                // rebuild leaves it in place and raises the escalation instead.
                if (retry) {
                    dropCandidateLocked();
                    verdict.retryNow = true;
                } else {
                    escalationRequired_ = true;
                    verdict.escalate = true;
                }
            }
        } else if (!verdict.stale && rank > currentRequest_.statusLevel) {
            // Progress only moves up: an accepted that arrives after produced (1 against 2)
            // changes neither the level nor acceptedMs, though it is not reported as stale.
            currentRequest_.statusLevel = rank;
            if (state == "accepted") currentRequest_.acceptedMs = now;
            else if (state == "produced") currentRequest_.producedMs = now;
            else if (state == "delivered") currentRequest_.deliveredMs = now;
        }
    }
    // A string_view need not end in a null character, which %s requires, hence the copy.
    const std::string word(state);
    if (verdict.stale) {
        appLogVerbose(stderr, "[DIAG:Recovery] stale status ignored request=%u state=%s\n", requestId, word.c_str());
    } else {
        appLogVerbose(stderr, "[DIAG:Recovery] request=%u epoch=%llu server status=%s\n", requestId,
                      static_cast<unsigned long long>(requestEpoch), word.c_str());
        if (verdict.escalate)
            appLogVerbose(stderr, "[DIAG:Recovery] server reports rebuildRequired; request another recovery frame\n");
    }
    return verdict;
}

// Notes damage and posts at most one pump run at a time: ten events before the pump runs lead to
// one post.
void VideoPipeline::scheduleKeyFrameRequest() {
    if (stopping_) return;
    ++damageEvents_;
    std::int64_t none = 0;
    // Keeps the time of the earliest damage only. The floor of 1 keeps a clock reading of 0 from
    // looking like the empty value.
    firstDamageMs_.compare_exchange_strong(none, std::max<std::int64_t>(nowMs(), 1));
    if (!pumpPosted_.exchange(true) && postRequestPump_) postRequestPump_();
}

// The caller must hold recoveryMutex_. A candidate left from an earlier epoch does not count, so
// it cannot hold back a request.
bool VideoPipeline::hasCurrentEpochCandidateLocked() const {
    return recoveryCandidate_ && candidate_.epoch == epoch_;
}

void VideoPipeline::runRequestPump() {
    const std::uint64_t epoch = epoch_;
    // Read before any decision, so that damage arriving during the run shows up as a difference at
    // the end.
    const std::uint64_t events = damageEvents_;
    bool candidate = false;
    {
        // The lock is released before requestKeyFrame, which takes the same non-recursive mutex
        // through openRequest and would otherwise deadlock.
        std::lock_guard<std::mutex> recovery(recoveryMutex_);
        candidate = hasCurrentEpochCandidateLocked();
    }
    const bool wanted = waitIdr_ || refBroken_ || skipping_ || requestPending_;
    if (!stopping_ && canRequestKeyFrame_ && canRequestKeyFrame_() && epoch == epoch_ && !candidate &&
        wanted) {
        (void)requestKeyFrame();
    } else {
        // No request is due, so the damage clock is reset; otherwise a later request would report
        // a wait that includes this time.
        firstDamageMs_ = 0;
    }
    // Damage during the run found the flag set and posted nothing, so the count is compared after
    // clearing it. Damage after the clearing may post by itself; the exchange lets only one side
    // do so.
    pumpPosted_ = false;
    if (!stopping_ && damageEvents_ != events && !pumpPosted_.exchange(true) && postRequestPump_)
        postRequestPump_();
}

void VideoPipeline::logPerfWindow() {
    const std::int64_t now = nowMs();
    std::int64_t start = perfStartMs_;
    // 0 means no window yet: the first call only starts the clock.
    if (start == 0) {
        perfStartMs_.compare_exchange_strong(start, std::max<std::int64_t>(now, 1));
        return;
    }
    if (now - start < kPerfWindowMs) return;
    // Exactly one caller closes a window: the one whose exchange of the start time wins.
    if (!perfStartMs_.compare_exchange_strong(start, now)) return;
    const double seconds = static_cast<double>(now - start) / 1000.0;
    // Each exchange reads and resets in one step, so counts added meanwhile go to the next window.
    // With 60 pictures in 1200 ms the rate is 50 fps. dropped_ is not reset, so drop= in the log
    // is a running total.
    const std::uint64_t calls = perfDecodeCalls_.exchange(0);
    const std::uint64_t pictures = perfDelivered_.exchange(0);
    const std::uint64_t callUs = perfCallUs_.exchange(0);
    const std::uint64_t gapSum = perfPtsGapSum_.exchange(0);
    const std::uint64_t gapCount = perfPtsGapCount_.exchange(0);
    std::size_t depth = 0;
    {
        std::lock_guard<std::mutex> queue(queueMutex_);
        depth = queue_.size();
    }
    appLogVerbose(stderr, "[QtPerf] rx=%.1ffps dec=%.1ffps drop=%llu q=%d frameMs=%.2f ptsGap=%.1fms waitIDR=%d\n",
                  perSecond(calls, seconds), perSecond(pictures, seconds),
                  static_cast<unsigned long long>(dropped_.load()), static_cast<int>(depth),
                  calls ? static_cast<double>(callUs) / 1000.0 / static_cast<double>(calls) : 0.0,
                  gapCount ? static_cast<double>(gapSum) / static_cast<double>(gapCount) / 1000.0 : 0.0,
                  waitIdr_ ? 1 : 0);
    decodeFps_ = static_cast<std::int32_t>(std::lround(perSecond(pictures, seconds)));
}

// Decode worker, under the decoder lock.
void VideoPipeline::runDiagWindow(std::int64_t now) {
    if (diag_.startMs == 0) {
        // The first frame starts the window; its bytes and key count stay in it.
        diag_.startMs = std::max<std::int64_t>(now, 1);
        diag_.received = received_;
        diag_.decoded = decoded_;
        diag_.dropped = dropped_;
        return;
    }
    // The window closes on the first call after the limit, so it can run longer than the 5s in the
    // text; the rates use the measured length.
    if (now - diag_.startMs < kDiagWindowMs) return;
    const double seconds = static_cast<double>(now - diag_.startMs) / 1000.0;
    // A count of 0 is raised to 1 to avoid dividing by zero.
    auto meanMs = [](std::uint64_t sumUs, std::uint64_t count) {
        return static_cast<double>(sumUs) / 1000.0 / static_cast<double>(std::max<std::uint64_t>(count, 1));
    };
    const TimingAccumulators& t = timing_;
    appLogVerbose(stderr,
                  "[DIAG:Timing] 5s: in=%llu reasmN=%llu reasmAvgMs=%.2f queueAvgMs=%.2f decodeN=%llu "
                  "decodeAvgMs=%.2f decodeMaxMs=%.2f deliveryWaitMaxMs=%llu presentN=%llu "
                  "presentAvgMs=%.2f deliverToPresentMaxMs=%.2f\n",
                  static_cast<unsigned long long>(t.picturesOut),
                  static_cast<unsigned long long>(t.reassemblyCount), meanMs(t.reassemblySumUs, t.reassemblyCount),
                  meanMs(t.queueSumUs, t.queueCount), static_cast<unsigned long long>(t.decodeCount),
                  meanMs(t.decodeSumUs, t.decodeCount), static_cast<double>(t.decodeMaxUs) / 1000.0,
                  static_cast<unsigned long long>(t.deliveryWaitMaxMs),
                  static_cast<unsigned long long>(t.sinkCount), meanMs(t.sinkSumUs, t.sinkCount),
                  static_cast<double>(t.reassemblyToSinkMaxUs) / 1000.0);
    clearTimingAccumulators();

    // These three are running totals, so the window's share is the difference from its start: 1300
    // now against 1000 then gives 300. The other counters are emptied by exchange as they are
    // printed.
    const std::uint64_t received = received_ - diag_.received;
    const std::uint64_t decoded = decoded_ - diag_.decoded;
    const std::uint64_t dropped = dropped_ - diag_.dropped;
    appLogVerbose(stderr,
                  "[DIAG:Pipe] 5s: recv=%lld(%.1ffps %lldKB) idr=%lld idrReq=%lld skipped=%lld queueDrop=%lld "
                  "dec=%lld(%.1ffps) skipping=%d refBroken=%d waitIdr=%d recoveryCandidate=%d healthy=%u "
                  "candidate=%lld verified=%lld failed=%lld burstWiden=%lld\n",
                  static_cast<long long>(received), perSecond(received, seconds),
                  static_cast<long long>(diag_.bytes / 1024), static_cast<long long>(diag_.keyFrames),
                  static_cast<long long>(keyFrameRequests_.exchange(0)), static_cast<long long>(dropped),
                  static_cast<long long>(queueDrops_.exchange(0)), static_cast<long long>(decoded),
                  perSecond(decoded, seconds), skipping_ ? 1 : 0, refBroken_ ? 1 : 0, waitIdr_ ? 1 : 0,
                  recoveryCandidate_ ? 1 : 0, healthyFrames_.load(),
                  static_cast<long long>(candidates_.exchange(0)), static_cast<long long>(verified_.exchange(0)),
                  static_cast<long long>(failed_.exchange(0)), static_cast<long long>(burstWidenings_.exchange(0)));
    // The next window starts at this call's time, not at the old start plus 5000, so a late close
    // does not shorten it.
    diag_ = DiagWindow{now, received_, decoded_, dropped_, 0, 0};
}

}  // namespace koc
