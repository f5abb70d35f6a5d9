/*
 * Turns link ages and cumulative counters into one verdict per tick, checking the link first and
 * frame damage only when the link passes. Damage is measured on the increase since the stored
 * baseline, and a window in the caller's state carries it across ticks. The same state must
 * therefore be passed each time, with a clock that does not run backwards.
 */
#include "controller/presentation/udp_health.h"

#include <algorithm>

namespace koc {
namespace {

constexpr std::int64_t kHeartbeatDeadMs = 4'000;
constexpr std::int64_t kAuthStalledMs = 5'000;
constexpr std::int64_t kDamageGapMs = 1'500;
constexpr std::int64_t kSustainedDamageMs = 4'000;
constexpr std::uint64_t kMinGoodFrames = 8;

// Increase since the baseline; a counter that went down (a reset) counts with its own value.
std::uint64_t delta(std::uint64_t now, std::uint64_t before) { return now >= before ? now - before : now; }

}  // namespace

UdpHealthVerdict checkUdpHealth(UdpHealthState& state, const UdpLinkStatus& link, const UdpHealthCounters& now,
                                std::int64_t nowMs, std::int64_t sinceChangeMs) {
    sinceChangeMs = std::max<std::int64_t>(0, sinceChangeMs);
    // A negative age means nothing was received yet, so the time since the channel change stands
    // in: a new path without an echo is still accepted at 4000 ms and dead at 4001.
    const std::int64_t sinceReceive = link.msSinceLastEcho >= 0 ? link.msSinceLastEcho : sinceChangeMs;
    const std::int64_t sinceAuth = link.msSinceLastAuthenticated >= 0 ? link.msSinceLastAuthenticated : sinceChangeMs;
    const bool heartbeatDead = !link.active || sinceReceive > kHeartbeatDeadMs;
    const bool authStalled = sinceAuth > kAuthStalledMs;
    if (heartbeatDead || authStalled) {
        state.damageStartMs = 0;
        state.lastDamageMs = 0;
        return heartbeatDead ? UdpHealthVerdict::HeartbeatDead : UdpHealthVerdict::AuthenticatedStalled;
    }

    const UdpHealthCounters& was = state.baseline;
    const std::uint64_t frames = delta(now.channelFrames, was.channelFrames);
    const std::uint64_t produced = delta(now.pipelineDelivered, was.pipelineDelivered) + delta(now.avDropped, was.avDropped);
    const std::uint64_t marker = delta(now.markerDrops, was.markerDrops);
    const std::uint64_t timeout = delta(now.timeoutDrops, was.timeoutDrops);
    const std::uint64_t gap = delta(now.gapDrops, was.gapDrops);
    // Capped at the frames that arrived, since pictures from an earlier tick can finish in this
    // one. Gate drops count as produced.
    const std::uint64_t good = std::min(produced, frames);
    const std::uint64_t bad = (frames - good) + marker + timeout + gap;
    const std::uint64_t total = frames + marker + timeout + gap;
    // With 30 frames, 20 produced and 10 gaps, good is 20 of 40, or 50 %, which is damaged.
    const bool damaged = link.active && bad != 0 && total != 0 && good * 100 < total * 60;
    // Fewer than 8 good frames prove nothing: such a tick leaves a recent damage window open.
    const bool healthy = good >= kMinGoodFrames && (bad == 0 || good * 100 >= total * 60);
    const bool lastDamageRecent = state.lastDamageMs != 0 && nowMs - state.lastDamageMs <= kDamageGapMs;

    UdpHealthVerdict verdict = UdpHealthVerdict::Healthy;
    if (damaged) {
        if (state.damageStartMs == 0 || !lastDamageRecent) state.damageStartMs = nowMs;
        state.lastDamageMs = nowMs;
    } else if (healthy || !lastDamageRecent) {
        state.damageStartMs = 0;
        state.lastDamageMs = 0;
    }
    // Damage at 10000, 11000, 12000, 13000 and 14000 ms gives the verdict on the fifth tick. The
    // window is then cleared, so another verdict needs a new 4 s.
    if (state.damageStartMs != 0 && nowMs - state.damageStartMs >= kSustainedDamageMs &&
        nowMs - state.lastDamageMs <= kDamageGapMs) {
        verdict = UdpHealthVerdict::SustainedDamage;
        state.damageStartMs = 0;
        state.lastDamageMs = 0;
    }
    state.baseline = now;
    return verdict;
}

const char* udpFallbackReason(UdpHealthVerdict verdict) {
    switch (verdict) {
    case UdpHealthVerdict::HeartbeatDead: return "UDP heartbeat path dead";
    case UdpHealthVerdict::AuthenticatedStalled: return "UDP authenticated receive stalled";
    case UdpHealthVerdict::SustainedDamage: return "sustained UDP frame damage";
    case UdpHealthVerdict::Healthy: break;
    }
    return "";
}

}  // namespace koc
