#pragma once
// The health rule of the UDP media path, checked once a second while media flows over UDP:
// a dead heartbeat path, stalled authenticated reception, or frames that keep arriving
// damaged for 4 s (more than 40 % of a second's frames bad, with no 1.5 s gap without damage)
// make the runtime fall back to the control session.
//
// Pure: the caller passes the link's status, the counters and the clock, and keeps the state
// (the damage window and the counter baselines) between ticks. GUI thread of the controller.

#include <cstdint>

#include "udp/udp_media_channel.h"

namespace koc {

// Cumulative counters the damage check compares from tick to tick.
struct UdpHealthCounters {
    std::uint64_t channelFrames = 0;   // video frames the channel delivered
    std::uint64_t gapDrops = 0;
    std::uint64_t timeoutDrops = 0;
    std::uint64_t markerDrops = 0;     // frames the controller's UDP callback refused
    std::uint64_t pipelineDelivered = 0;
    std::uint64_t avDropped = 0;       // pictures the A/V gate dropped
};

struct UdpHealthState {
    std::int64_t damageStartMs = 0;  // 0: no damage window
    std::int64_t lastDamageMs = 0;
    UdpHealthCounters baseline;
};

enum class UdpHealthVerdict { Healthy, HeartbeatDead, AuthenticatedStalled, SustainedDamage };

// One tick. `sinceChangeMs`: time since the media channel last changed (at least 0).
UdpHealthVerdict checkUdpHealth(UdpHealthState& state, const UdpLinkStatus& link, const UdpHealthCounters& now,
                                std::int64_t nowMs, std::int64_t sinceChangeMs);

// The fallback reason the runtime is given for a verdict other than Healthy.
const char* udpFallbackReason(UdpHealthVerdict verdict);

}  // namespace koc
