// The UDP path's health rule on a fake clock: dead heartbeats, stalled authenticated reception
// and sustained frame damage, each from the link status and counters of one-second ticks.
#include <gtest/gtest.h>

#include "controller/presentation/udp_health.h"

namespace {

using koc::UdpHealthVerdict;

koc::UdpLinkStatus liveLink() {
    koc::UdpLinkStatus link;
    link.active = true;
    link.msSinceLastEcho = 20;
    link.msSinceLastAuthenticated = 20;
    return link;
}

struct LinkCase {
    const char* name;
    bool active;
    std::int64_t sinceReceive, sinceAuth, sinceChange;
    UdpHealthVerdict verdict;
};

class UdpHealthLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(UdpHealthLink, Verdict) {
    const LinkCase& c = GetParam();
    koc::UdpHealthState state;
    state.damageStartMs = 1;  // any damage window is closed by a fallback
    state.lastDamageMs = 1;
    koc::UdpLinkStatus link;
    link.active = c.active;
    link.msSinceLastEcho = c.sinceReceive;
    link.msSinceLastAuthenticated = c.sinceAuth;
    EXPECT_EQ(koc::checkUdpHealth(state, link, {}, 100'000, c.sinceChange), c.verdict);
    if (c.verdict != UdpHealthVerdict::Healthy) {
        EXPECT_EQ(state.damageStartMs, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Link, UdpHealthLink,
    ::testing::Values(LinkCase{"Fresh", true, 100, 100, 60'000, UdpHealthVerdict::Healthy},
                      LinkCase{"Inactive", false, 100, 100, 60'000, UdpHealthVerdict::HeartbeatDead},
                      LinkCase{"Silent4000", true, 4000, 100, 60'000, UdpHealthVerdict::Healthy},
                      LinkCase{"Silent4100", true, 4100, 4100, 60'000, UdpHealthVerdict::HeartbeatDead},
                      // Right after the switch nothing has arrived yet: the switch's age counts.
                      LinkCase{"NothingYet4000AfterSwitch", true, -1, -1, 4000, UdpHealthVerdict::Healthy},
                      LinkCase{"NothingYet4100AfterSwitch", true, -1, -1, 4100, UdpHealthVerdict::HeartbeatDead},
                      LinkCase{"AuthStalled5100", true, 100, 5100, 60'000, UdpHealthVerdict::AuthenticatedStalled},
                      LinkCase{"AuthNeverAfter5100", true, 100, -1, 5100, UdpHealthVerdict::AuthenticatedStalled},
                      LinkCase{"AuthNeverAfter5000", true, 100, -1, 5000, UdpHealthVerdict::Healthy}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UdpHealthReasons, AreTheRuntimesWords) {
    EXPECT_STREQ(koc::udpFallbackReason(UdpHealthVerdict::HeartbeatDead), "UDP heartbeat path dead");
    EXPECT_STREQ(koc::udpFallbackReason(UdpHealthVerdict::AuthenticatedStalled), "UDP authenticated receive stalled");
    EXPECT_STREQ(koc::udpFallbackReason(UdpHealthVerdict::SustainedDamage), "sustained UDP frame damage");
}

// One tick's traffic: frames the channel delivered, pictures produced, frames lost.
struct Tick {
    std::uint64_t frames, produced, lost;
};

// Feeds the ticks one second apart from t = 10 s and returns the tick (1-based) that fell
// back for damage, or 0.
int firstDamageFallback(const std::vector<Tick>& ticks) {
    koc::UdpHealthState state;
    koc::UdpHealthCounters counters;
    std::int64_t now = 10'000;
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        counters.channelFrames += ticks[i].frames;
        counters.pipelineDelivered += ticks[i].produced;
        counters.gapDrops += ticks[i].lost;
        if (koc::checkUdpHealth(state, liveLink(), counters, now, 60'000) == UdpHealthVerdict::SustainedDamage)
            return static_cast<int>(i) + 1;
        now += 1000;
    }
    return 0;
}

struct DamageCase {
    const char* name;
    std::vector<Tick> ticks;
    int fallbackAt;
};

class UdpHealthDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(UdpHealthDamage, FallsBackOnlyForSustainedDamage) {
    EXPECT_EQ(firstDamageFallback(GetParam().ticks), GetParam().fallbackAt);
}

const Tick kBad{30, 10, 10};    // 10 good of 40: damaged
const Tick kGood{30, 30, 0};
const Tick kQuiet{2, 2, 0};     // too few frames to count as healthy
const Tick kMild{30, 28, 2};    // 28 good of 32: healthy despite a loss

INSTANTIATE_TEST_SUITE_P(
    Damage, UdpHealthDamage,
    ::testing::Values(
        // The window opens at the first bad tick; four seconds later it falls back.
        DamageCase{"FiveBadTicks", {kBad, kBad, kBad, kBad, kBad}, 5},
        DamageCase{"FourBadTicksAreNotEnough", {kBad, kBad, kBad, kBad, kGood}, 0},
        // A healthy tick closes the window: the four seconds start again.
        DamageCase{"HealthyTickRestarts", {kBad, kBad, kBad, kGood, kBad, kBad, kBad, kBad, kBad}, 9},
        // A tick without damage leaves 2 s since the last one: more than 1.5 s, so the next
        // damage starts the four seconds again.
        DamageCase{"QuietTickRestartsTheWindow", {kBad, kBad, kQuiet, kBad, kBad, kBad, kBad, kBad}, 8},
        DamageCase{"MildLossIsHealthy", {kMild, kMild, kMild, kMild, kMild, kMild}, 0},
        DamageCase{"LowRateWithoutDamage", {kQuiet, kQuiet, kQuiet, kQuiet, kQuiet, kQuiet}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UdpHealthCounters, ACounterThatWentDownCountsWithItsOwnValue) {
    koc::UdpHealthState state;
    koc::UdpHealthCounters c;
    c.channelFrames = 1000;
    c.pipelineDelivered = 1000;
    koc::checkUdpHealth(state, liveLink(), c, 1000, 60'000);
    // The channel's counter restarted: 30 frames since, all of them shown. Read as a wrap it
    // would be an enormous number of frames that never became pictures.
    c.channelFrames = 30;
    c.pipelineDelivered = 1030;
    EXPECT_EQ(koc::checkUdpHealth(state, liveLink(), c, 2000, 60'000), UdpHealthVerdict::Healthy);
    EXPECT_EQ(state.damageStartMs, 0);
}

}  // namespace
