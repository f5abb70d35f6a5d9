// Two agents of ours on loopback that have selected a nominated pair, one of them with a real
// STUN server: once their timers are all in the future, the connection loop must sleep until
// the next one, whether the agent stays completed or fails after its far side went away. A
// timer that is due but never handled would make it wake at once, over and over.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "crossnet/rtc/ice_agent.h"
#include "crossnet/rtc/support/rtc_support.h"

namespace koc::rtc::test {
namespace {

using namespace std::chrono_literals;

struct IdleCase {
    const char* name;
    bool withServer;     // the observed agent keeps a STUN server entry alive until selection
    bool farSideStops;   // the far side goes away after selection, so the agent fails
};

void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }

class IceIdle : public ::testing::TestWithParam<IdleCase> {};

AgentConfig idleConfig(Latch* completed, Latch* failed) {
    AgentConfig c;
    c.bindAddress = "127.0.0.1";
    c.timing = loopbackConfig().iceTiming;
    c.timing.serverKeepaliveMs = 100;  // due early in the stretch below
    c.timing.disconnectedAfterMs = 300;
    c.timing.failedAfterMs = 600;
    c.onStateChanged = [completed, failed](AgentState s) {
        if (s == AgentState::Completed)
            completed->set();
        else if (s == AgentState::Failed)
            failed->set();
    };
    return c;
}

TEST_P(IceIdle, TheLoopSleepsOnceAPairIsSelected) {
    const IdleCase& c = GetParam();
    TestStunServer server("127.0.0.2");
    LogCapture logs;
    Latch completed[2], failed[2], gathered[2];
    std::vector<StunServer> list = {{"127.0.0.2", server.port()}};
    AgentConfig observedConfig = idleConfig(&completed[0], &failed[0]);
    if (c.withServer) {
        observedConfig.stunServers = list.data();
        observedConfig.stunServersCount = list.size();
    }
    observedConfig.onGatheringDone = [&] { gathered[0].set(); };
    AgentConfig farConfig = idleConfig(&completed[1], &failed[1]);
    farConfig.onGatheringDone = [&] { gathered[1].set(); };
    auto observed = IceAgent::create(observedConfig);
    auto far = IceAgent::create(farConfig);
    ASSERT_TRUE(observed && far);
    observed->setControlling(true);
    far->setControlling(false);
    ASSERT_TRUE(observed->gatherCandidates() && far->gatherCandidates());
    ASSERT_TRUE(gathered[0].wait() && gathered[1].wait());
    if (c.withServer) {
        ASSERT_EQ(logs.matching("KO_SAFE_STUN_RESPONSE").size(), 1u);  // its entry is kept alive
    }
    observed->setRemoteCredentials(far->localUfrag(), far->localPassword());
    far->setRemoteCredentials(observed->localUfrag(), observed->localPassword());
    for (const auto& candidate : far->localCandidates())
        observed->addRemoteCandidate(candidate);
    for (const auto& candidate : observed->localCandidates())
        far->addRemoteCandidate(candidate);
    ASSERT_TRUE(completed[0].wait() && completed[1].wait());
    if (c.farSideStops) {
        far.reset();
        ASSERT_TRUE(failed[0].wait());
    }
    // Over this stretch the loop wakes for the consent checks, their answers and the server
    // entry's timer, a few dozen times; a loop that never sleeps passes hundreds of thousands
    // of times.
    const std::uint64_t before = observed->loopPasses();
    const int requestsBefore = server.requests;
    std::this_thread::sleep_for(1s);
    const std::uint64_t passes = observed->loopPasses() - before;
    EXPECT_LT(passes, 200u);
    // Selection ends the server's keepalive (one request may have been in flight at selection).
    EXPECT_LE(server.requests - requestsBefore, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Agents, IceIdle,
    ::testing::Values(IdleCase{"CompletedWithAServer", true, false}, IdleCase{"FailedWithAServer", true, true},
                      IdleCase{"FailedWithoutAServer", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace koc::rtc::test
