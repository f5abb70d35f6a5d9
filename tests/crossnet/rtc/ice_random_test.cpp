// The agent's secure random source failing: a source that keeps failing makes creation give
// up after a few tries instead of spinning for ever; one that fails a few times and recovers
// is ridden out.
#include <gtest/gtest.h>

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "crossnet/rtc/ice_agent.h"
#include "crossnet/rtc/support/rtc_support.h"

namespace koc::rtc::test {
namespace {

using namespace std::chrono_literals;

struct RandomCase {
    const char* name;
    int healthyCalls;   // calls answered before the source starts failing
    int failingCalls;   // failing calls after them; -1: it never recovers
    bool created;
};

class IceRandom : public ::testing::TestWithParam<RandomCase> {};

TEST_P(IceRandom, CreationGivesUpOnASourceThatKeepsFailing) {
    const RandomCase& c = GetParam();
    LogCapture logs;
    std::atomic<int> calls{0};
    std::atomic<bool> recovered{false};  // lets a spinning agent go if the test gives up on it
    AgentConfig config;
    config.bindAddress = "127.0.0.1";
    config.randomSource = [&](void* out, std::size_t n) -> long {
        const int call = calls++;
        const bool failing = call >= c.healthyCalls && (c.failingCalls < 0 || call < c.healthyCalls + c.failingCalls);
        if (failing && !recovered) {
            errno = EAGAIN;
            return -1;
        }
        return long(getrandom(out, n, 0));
    };
    auto creation = std::async(std::launch::async, [&] { return IceAgent::create(config); });
    const bool ended = creation.wait_for(5s) == std::future_status::ready;
    recovered = true;
    auto agent = creation.get();
    ASSERT_TRUE(ended) << "creation spun on the failing source";
    EXPECT_EQ(agent != nullptr, c.created);
    EXPECT_EQ(logs.matching("Secure random source failed").size(), c.created ? 0u : 1u);
    if (!c.created) {
        EXPECT_LE(calls.load(), c.healthyCalls + 8);  // a bounded number of tries
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, IceRandom,
    ::testing::Values(RandomCase{"FailsFromTheStart", 0, -1, false},
                      RandomCase{"FailsAtTheTiebreaker", 2, -1, false},
                      RandomCase{"FailsTwiceThenRecovers", 1, 2, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace koc::rtc::test
