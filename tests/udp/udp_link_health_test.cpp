// The UDP link-health estimate on a fake clock, driven one echo and one loss evaluation at a
// time without the channel's threads: round-trip smoothing, the loss over the last ten
// evaluations, the high-loss streak and the echo age that make the link unhealthy. The probe's
// 3-of-5 rule runs against the simulated device's endpoint.
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <utility>
#include <vector>

#include "device-sim/udp/sim_udp_endpoint.h"
#include "udp/udp_adapters.h"
#include "udp/udp_media_channel.h"

namespace koc {

struct UdpLinkMonitorAccess {
    static void echo(UdpMediaChannel& c, std::uint64_t sentMs, std::int64_t nowMs) { c.onHeartbeatEcho(sentMs, nowMs); }
    static void evaluate(UdpMediaChannel& c) { c.evaluateLoss(); }
    static void addHeartbeats(UdpMediaChannel& c, std::uint64_t n) { c.heartbeatsSent_ += n; }
    static void addGapDrops(UdpMediaChannel& c, std::uint64_t n) { c.gapDrops_ += n; }
    // Marks the channel active since `atMs` as activate() does, without its socket and threads.
    static void activeSince(UdpMediaChannel& c, std::int64_t atMs) {
        c.active_ = true;
        c.activationMs_ = atMs;
    }
};

namespace {

using Access = UdpLinkMonitorAccess;

struct FakeClockChannel : ::testing::Test {
    std::atomic<std::int64_t> now{5'000'000};
    UdpMediaChannel channel{[this] { return now.load(); }};
};

struct RttRow {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::int64_t>> echoes;  // sent, received
    std::int32_t srtt, rttVar;
};

void PrintTo(const RttRow& row, std::ostream* os) { *os << row.name; }

struct RttSmoothing : FakeClockChannel, ::testing::WithParamInterface<RttRow> {};

TEST_P(RttSmoothing, SamplesGiveTheSmoothedTimeAndVariation) {
    const RttRow& row = GetParam();
    for (const auto& [sent, received] : row.echoes) Access::echo(channel, sent, received);
    EXPECT_EQ(channel.smoothedRttMs(), row.srtt);
    EXPECT_EQ(channel.counters().rttVarMs, row.rttVar);
    // Every echo counts and is the last one heard, also one whose sample is thrown away.
    EXPECT_EQ(channel.counters().echoesReceived, row.echoes.size());
    now = row.echoes.back().second + 25;
    EXPECT_EQ(channel.msSinceLastEcho(), 25);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, RttSmoothing,
    ::testing::Values(
        RttRow{"first sample is taken whole, variation stays unknown", {{1000, 1100}}, 100, -1},
        RttRow{"second sets the variation to the difference", {{1000, 1100}, {2000, 2130}}, 109, 30},
        RttRow{"third weighs the variation 3 to 7", {{1000, 1100}, {2000, 2130}, {3000, 3050}}, 91, 39},
        RttRow{"averages round to the nearest", {{0, 10}, {100, 115}}, 12, 5},
        RttRow{"an echo from the future is no sample", {{2000, 1990}, {3000, 3040}}, 40, -1},
        RttRow{"one hour minus a millisecond is still a sample", {{0, 3'599'999}}, 3'599'999, -1},
        RttRow{"one hour is not", {{0, 3'600'000}, {4'000'000, 4'000'020}}, 20, -1}));

// One 200 ms evaluation: heartbeats sent and echoes heard since the previous one, and frames lost.
struct Round {
    std::uint64_t heartbeats, echoes, gapDrops;
};

std::vector<Round> times(int n, Round r) { return std::vector<Round>(static_cast<std::size_t>(n), r); }
std::vector<Round> operator+(std::vector<Round> a, const std::vector<Round>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct LossRow {
    const char* name;
    std::vector<Round> rounds;
    double loss;
    bool healthy;
};

void PrintTo(const LossRow& row, std::ostream* os) { *os << row.name; }

struct LossStreak : FakeClockChannel, ::testing::WithParamInterface<LossRow> {};

TEST_P(LossStreak, EvaluationsDecideLossAndHealth) {
    const LossRow& row = GetParam();
    Access::activeSince(channel, now);
    for (const Round& r : row.rounds) {
        now += 200;
        Access::addHeartbeats(channel, r.heartbeats);
        for (std::uint64_t i = 0; i < r.echoes; ++i) Access::echo(channel, std::uint64_t(now - 5), now);
        Access::addGapDrops(channel, r.gapDrops);
        Access::evaluate(channel);
    }
    EXPECT_NEAR(channel.lossRatio(), row.loss, 1e-9);
    EXPECT_EQ(channel.isLinkHealthy(), row.healthy);
}

INSTANTIATE_TEST_SUITE_P(
    Evaluations, LossStreak,
    ::testing::Values(
        LossRow{"seven evaluations above 40 percent: still healthy", times(7, {6, 0, 0}), 1.0, true},
        LossRow{"the eighth makes the link unhealthy", times(8, {6, 0, 0}), 1.0, false},
        LossRow{"a good window ends the streak", times(8, {6, 0, 0}) + times(1, {6, 45, 0}), 1.0 - 45.0 / 54.0, true},
        LossRow{"exactly 40 percent is not high loss", times(8, {10, 6, 0}), 0.4, true},
        LossRow{"under six heartbeats in the window give no estimate", times(1, {5, 0, 0}), 0.0, true},
        LossRow{"seven lost frames are too few to judge by", times(1, {6, 6, 7}), 0.0, true},
        LossRow{"eight lost frames are judged by frames", times(1, {6, 6, 8}), 1.0, true},
        LossRow{"the window forgets the evaluation ten back", times(1, {10, 0, 0}) + times(10, {4, 4, 0}), 0.0,
                true}));

TEST_F(FakeClockChannel, EchoAgeLimitsHealth) {
    EXPECT_FALSE(channel.isLinkHealthy());  // never activated
    const std::int64_t activated = now;
    Access::activeSince(channel, activated);
    // Before the first echo the age counts from the activation.
    now = activated + 4000;
    EXPECT_TRUE(channel.isLinkHealthy());
    EXPECT_EQ(channel.linkStatus().msSinceLastEcho, -1);
    now = activated + 4001;
    EXPECT_FALSE(channel.isLinkHealthy());
    Access::echo(channel, std::uint64_t(now - 10), now);
    const std::int64_t echoed = now;
    now = echoed + 4000;
    EXPECT_TRUE(channel.isLinkHealthy());
    EXPECT_EQ(channel.linkStatus().msSinceLastEcho, 4000);
    now = echoed + 4001;
    EXPECT_FALSE(channel.isLinkHealthy());
}

// The probe counts as passed with three answers of five, and its round-trip time is the
// average of the answered ones.
struct ProbeRow {
    const char* name;
    unsigned answered;  // bit i-1: probe i gets its reply
    bool ok;
};

void PrintTo(const ProbeRow& row, std::ostream* os) { *os << row.name; }

struct ProbeThreshold : ::testing::TestWithParam<ProbeRow> {};

TEST_P(ProbeThreshold, ThreeOfFiveAnswersPass) {
    constexpr int kReplyDelayMs = 30;
    sim::SimUdpEndpoint device;
    ASSERT_TRUE(device.start());
    sim::SimUdpFaults faults;
    faults.probeIndexMask = GetParam().answered;
    faults.probeDelayMs = kReplyDelayMs;
    device.setFaults(faults);
    const auto result = probeUdpEndpoint("127.0.0.1", device.port(), nullptr, 0);
    EXPECT_EQ(result.ok, GetParam().ok);
    EXPECT_EQ(device.probesAnswered(), static_cast<std::uint64_t>(__builtin_popcount(GetParam().answered)));
    // Each answered probe waited at least the device's delay, so their average did too.
    EXPECT_GE(result.rttMs, kReplyDelayMs);
    EXPECT_LT(result.rttMs, 500);
}

INSTANTIATE_TEST_SUITE_P(Answers, ProbeThreshold,
                         ::testing::Values(ProbeRow{"probes 1, 3 and 5 answered", 0b10101, true},
                                           ProbeRow{"probes 2 and 4 answered", 0b01010, false}));

}  // namespace
}  // namespace koc
