// The channel's watch over its own path: heartbeats and receiver reports (heartbeat thread),
// round-trip samples from the echoes (receive thread), the loss estimate over the last two
// seconds, the link-health answers, and the 5-second diagnostic lines.
#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <tuple>

#include "base/log.h"
#include "udp/udp_media_channel.h"

namespace koc {

namespace {

// The heartbeat loop is the clock of the monitor: each pass sends one heartbeat, every 20th pass
// also tries a receiver report, and every fourth pass evaluates loss. Echoes handled by
// onHeartbeatEcho supply the round-trip time that later heartbeats and reports carry, and the echo
// count that evaluateLoss compares with the heartbeats sent. isLinkHealthy combines the age of the
// last echo with the streak of high-loss evaluations. The threads meet only through members of the
// channel, with cryptoMutex_ guarding the token, session and sealing state used here.
constexpr auto kHeartbeatPeriod = std::chrono::milliseconds(50);
constexpr int kHeartbeatsPerReport = 20;
constexpr std::int64_t kHealthyEchoAgeMs = 4000;
// At one evaluation per four 50 ms passes, eight in a row mean about 1.6 seconds of high loss.
constexpr std::int32_t kHighLossEvaluations = 8;

}  // namespace

void UdpMediaChannel::heartbeatLoop() {
    int heartbeats = 0, loops = 0;
    while (running_) {
        {
            std::unique_lock lock(heartbeatWakeMutex_);
            // Acts as the loop's timer, but a notification after running_ turns false ends the
            // wait early, so stopping need not wait out the period.
            heartbeatWake_.wait_for(lock, kHeartbeatPeriod, [this] { return !running_.load(); });
        }
        if (!running_) return;
        std::optional<std::vector<std::uint8_t>> datagram;
        std::uint64_t seq = 0;  // the number the heartbeat consumed, also when sealing failed
        {
            // Token, session id and sequence number must belong together, so building and sealing
            // share one lock; it is released before the socket call. A missing crypto_ ends the
            // thread, and with it the reports and loss evaluations.
            std::lock_guard lock(cryptoMutex_);
            if (!crypto_) return;
            const auto payload = udp::buildHeartbeat(token_, std::uint64_t(clock_()),
                                                     lastFinishedVideoFrameId_, srttMs_);
            datagram = udp::sealDatagram(*crypto_, sequence_, std::uint8_t(udp::UdpPacketType::Heartbeat), sessionId_,
                                         payload.data(), payload.size(), &seq);
        }
        if (!datagram)
            appLog(stderr, "[UdpMedia] hb seq=%llu encrypt failed\n", static_cast<unsigned long long>(seq));
        else if (!sendDatagram(*datagram))
            appLog(stderr, "[UdpMedia] hb seq=%llu sendto failed\n", static_cast<unsigned long long>(seq));
        // Counts failed attempts too, so a heartbeat that could not be sealed or sent shows up in
        // evaluateLoss as one without an echo.
        ++heartbeatsSent_;
        if (++heartbeats == kHeartbeatsPerReport) {
            heartbeats = 0;
            udp::ReceiverReportCounts c;
            const auto& h = handler_.counters();
            c.framesDelivered = h.videoFramesDelivered;
            c.gapDrops = gapDrops_;
            c.timeoutDrops = timeoutDrops_;
            c.evictDrops = evictDrops_;
            c.integrityDrops = integrityDrops_;
            c.fecRecovered = fecRecovered_;
            c.repairRequestsSent = repairRequestsSent_;
            c.srttMs = srttMs_;
            c.rttVarMs = rttVarMs_;
            std::uint64_t sessionId;
            udp::UdpToken token;
            {
                // Session id and token are copied together so the report cannot mix two sessions,
                // and the lock is dropped before sealAndSend.
                std::lock_guard lock(cryptoMutex_);
                sessionId = sessionId_;
                token = token_;
            }
            if (active_ && sessionId != 0) {
                // The number advances even if sending fails, while reportsSent_ rises only on
                // success.
                c.reportSeq = ++reportSeq_;
                const auto payload = udp::buildReceiverReport(token, c);
                if (sealAndSend(udp::UdpPacketType::ReceiverReport, payload.data(), payload.size(), sessionId))
                    ++reportsSent_;
            }
        }
        // True on the fourth pass, so loss is evaluated about every 200 ms.
        if (loops == 3) {
            evaluateLoss();
            loops = 0;
        } else {
            ++loops;
        }
    }
}

// sentMs must come from the same clock as now. The first sample sets the smoothed value alone;
// later ones weigh 3 parts in 10, with 5 added to round. From 50, a sample of 80 gives (350 + 240
// + 5) / 10 = 59, and the variation starts at 30.
void UdpMediaChannel::onHeartbeatEcho(std::uint64_t sentMs, std::int64_t now) {
    const std::int64_t sample = now - static_cast<std::int64_t>(sentMs);
    // Negative samples and those of an hour or more are ignored, which also keeps the 32-bit
    // arithmetic below from overflowing. Such an echo still counts as a sign of life.
    if (sample >= 0 && sample <= 3'599'999) {
        const std::int32_t s = static_cast<std::int32_t>(sample);
        const std::int32_t srtt = srttMs_;
        if (srtt < 0) {
            srttMs_ = s;
        } else {
            const std::int32_t d = std::abs(s - srtt);
            const std::int32_t var = rttVarMs_;
            rttVarMs_ = var < 0 ? d : (3 * d + 7 * var + 5) / 10;
            srttMs_ = (7 * srtt + 3 * s + 5) / 10;
        }
    }
    lastEchoMs_ = now;
    ++echoesReceived_;
}

void UdpMediaChannel::evaluateLoss() {
    const auto& h = handler_.counters();
    const LossSlot now{heartbeatsSent_.load(), echoesReceived_.load(), h.videoFramesDelivered.load(),
                       gapDrops_.load() + timeoutDrops_.load()};
    lossHistory_[lossIndex_] = now;
    // After the step the index points at the oldest slot, which is both the start of the window
    // and the next one to be overwritten.
    lossIndex_ = (lossIndex_ + 1) % lossHistory_.size();
    const LossSlot& then = lossHistory_[lossIndex_];
    const std::uint64_t lost = now.lost - then.lost;
    const std::uint64_t expected = (now.delivered - then.delivered) + lost;
    double loss;
    // Video frames are the preferred measure: 5 lost and 15 delivered give 0.25. With fewer than 8
    // expected, heartbeats against echoes decide instead, and with fewer than 6 of those the
    // result is reset to no loss.
    if (expected >= 8) {
        loss = double(lost) / double(expected);
    } else {
        const std::uint64_t hb = now.heartbeats - then.heartbeats;
        if (hb < 6) {
            lossRatio_ = 0;
            highLossStreak_ = 0;
            return;
        }
        loss = 1.0 - double(now.echoes - then.echoes) / double(hb);
    }
    // Late or duplicated echoes can answer more heartbeats than the window sent.
    loss = std::clamp(loss, 0.0, 1.0);
    lossRatio_ = loss;
    // The streak counts consecutive evaluations; a single one at 0.4 or below clears it.
    highLossStreak_ = loss > 0.4 ? highLossStreak_ + 1 : 0;
}

bool UdpMediaChannel::isLinkHealthy() const {
    if (!active_) return false;
    const std::int64_t now = clock_();
    const std::int64_t echo = lastEchoMs_;
    // Before the first echo the age runs from activation, so a new channel gets the same 4 seconds
    // to receive one.
    const std::int64_t age = now - (echo >= 0 ? echo : activationMs_.load());
    return age <= kHealthyEchoAgeMs && highLossStreak_ < kHighLossEvaluations;
}

std::int64_t UdpMediaChannel::msSinceLastEcho() const {
    const std::int64_t echo = lastEchoMs_;
    return echo < 0 ? -1 : clock_() - echo;
}

// The fields are read one after another while other threads may update them, so they need not all
// describe the same instant. Ages are -1 when nothing has arrived yet.
UdpLinkStatus UdpMediaChannel::linkStatus() const {
    const std::int64_t now = clock_();
    const std::int64_t echo = lastEchoMs_, auth = lastAuthenticatedMs_;
    UdpLinkStatus s;
    s.active = active_;
    s.msSinceLastEcho = echo < 0 ? -1 : now - echo;
    s.msSinceLastAuthenticated = auth < 0 ? -1 : now - auth;
    s.videoFramesDelivered = handler_.counters().videoFramesDelivered;
    s.lastFinishedVideoFrameId = lastFinishedVideoFrameId_;
    s.gapDrops = gapDrops_;
    s.timeoutDrops = timeoutDrops_;
    return s;
}

void UdpMediaChannel::logIntervalStats(std::int64_t now) {
    if (!verboseLoggingEnabled()) return;
    const auto& v = handler_.videoStore().counters();
    const auto& h = handler_.counters();
    // The order is fixed by the indices used in the two log calls below; inserting a value means
    // renumbering those and resizing intervalBase_ and the two local arrays.
    const std::uint64_t values[] = {h.videoFramesDelivered, timeoutDrops_,     v.fullyLost,       v.fecRec,
                                    v.lateChunks,           v.marker,          v.gapTO,           v.partTO,
                                    v.evict,                h.decryptFailures, h.replayRejected,  h.wrongSession,
                                    repairRequestsSent_,    statusAttempted_,  statusSent_,       v.reassembled,
                                    v.late,                 v.failed + statusSendFailed_, v.partialOK, v.partialFail,
                                    v.lateSettled,          v.lateTimeout,     v.lateMarker,      v.lateRepair};
    static_assert(std::size(values) == std::tuple_size_v<decltype(intervalBase_)>);
    auto store = [&] {
        for (std::size_t i = 0; i < std::size(values); ++i) intervalBase_[i] = values[i];
        lastIntervalMs_ = now;
    };
    // Zero marks that no interval has started, so the first call only records the base values.
    if (lastIntervalMs_ == 0) {
        store();
        return;
    }
    if (now - lastIntervalMs_ < 5000) return;
    unsigned long long t[24], d[24];
    for (std::size_t i = 0; i < 24; ++i) {
        t[i] = values[i];
        // A counter below its base was reset during the interval, so its whole value is the
        // increase: base 100 and value 7 give +7.
        d[i] = values[i] >= intervalBase_[i] ? values[i] - intervalBase_[i] : values[i];
    }
    // The figure printed as hbLoss is lossRatio_, which comes from video frames whenever
    // evaluateLoss had enough of them.
    appLogVerbose(stderr,
                  "[DIAG:Udp] +5s: rx=%llu(+%llu) partialDropped=%llu(+%llu) fullyLost=%llu(+%llu) fecRec=%llu(+%llu) "
                  "lateChunks=%llu(+%llu) marker=%llu(+%llu) gapTO=%llu(+%llu) partTO=%llu(+%llu) evict=%llu(+%llu) "
                  "decryptFail=%llu(+%llu) replayRej=%llu(+%llu) wrongSession=%llu(+%llu) nackSent=%llu(+%llu) "
                  "hbLoss=%d%% rtt=%dms deliveryWaits=%lld deliveryWaitMaxMs=%lld\n",
                  t[0], d[0], t[1], d[1], t[2], d[2], t[3], d[3], t[4], d[4], t[5], d[5], t[6], d[6], t[7], d[7], t[8],
                  d[8], t[9], d[9], t[10], d[10], t[11], d[11], t[12], d[12], int(lossRatio_ * 100), int(srttMs_),
                  static_cast<long long>(v.deliveryWaits), static_cast<long long>(v.deliveryWaitMaxMs));
    appLogVerbose(stderr,
                  "[DIAG:UdpRepair] requested=%llu(+%llu) sent=%llu(+%llu) reassembled=%llu(+%llu) late=%llu(+%llu) "
                  "failed=%llu(+%llu) partialOK=%llu(+%llu) partialFail=%llu(+%llu) lateSettled=%llu(+%llu) "
                  "lateTimeout=%llu(+%llu) lateMarker=%llu(+%llu) lateRepair=%llu(+%llu)\n",
                  t[13], d[13], t[14], d[14], t[15], d[15], t[16], d[16], t[17], d[17], t[18], d[18], t[19], d[19],
                  t[20], d[20], t[21], d[21], t[22], d[22], t[23], d[23]);
    std::fflush(stderr);
    // Stored only after printing, so the next differences start from the totals just shown.
    store();
}

}  // namespace koc
