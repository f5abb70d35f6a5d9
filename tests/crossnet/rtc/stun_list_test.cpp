// The agent's STUN server list: what creation accepts and copies, how the ICE transport
// fills it from a configuration, and the diagnostic lines of resolution and of the servers'
// answers against real STUN servers on loopback addresses.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "crossnet/rtc/ice_agent.h"
#include "crossnet/rtc/ice_transport.h"
#include "crossnet/rtc/support/rtc_support.h"

namespace koc::rtc::test {
namespace {

using namespace std::chrono_literals;

// The configuration only points into `list`, so a non-empty list has to live until
// IceAgent::create has copied it. Tests therefore keep theirs in a named variable; passing a
// temporary {} works because it leaves a null pointer and a count of 0.
AgentConfig agentConfig(const std::vector<StunServer>& list, Resolver resolver = {}) {
    AgentConfig c;
    c.stunServers = list.empty() ? nullptr : list.data();
    c.stunServersCount = list.size();
    c.bindAddress = "127.0.0.1";
    c.resolver = std::move(resolver);
    c.timing = loopbackConfig().iceTiming;
    // A short keepalive lets tests see several rounds within their waits. Tests that count answers
    // exactly must raise it.
    c.timing.serverKeepaliveMs = 300;
    return c;
}

// Resolves every name through a table; unknown names give nothing.
Resolver tableResolver(std::map<std::string, std::vector<std::string>> table, std::uint16_t port) {
    // The closure owns the table, so it may outlive the call that built it. The second argument is
    // ignored: each address gets the fixed `port`, whatever port the server entry names.
    return [table = std::move(table), port](const std::string& host, const std::string&) {
        std::vector<Address> out;
        auto it = table.find(host);
        if (it != table.end())
            for (const auto& a : it->second)
                out.push_back(*Address::fromNumeric(a, port));
        return out;
    };
}

// Log lines show a loopback address as the word "loopback", for IPv4 and IPv6 alike. Two servers
// on the same port therefore have the same endpoint text, and tests that use both must tell them
// apart by index or count.
std::string ep(std::uint16_t port) { return "loopback:" + std::to_string(port); }

// Gathers with `config` and waits for gathering to end; the agent stays alive for the caller.
std::unique_ptr<IceAgent> gather(AgentConfig config, Latch& done) {
    // The callback keeps a reference to the caller's latch, so the latch must be declared before
    // the agent and outlive it.
    config.onGatheringDone = [&done] { done.set(); };
    // A refused configuration gives null. Gathering never starts then and `done` stays unset, so a
    // caller waiting on it would run into its time-out.
    auto agent = IceAgent::create(config);
    if (agent)
        agent->gatherCandidates();
    return agent;
}

TEST(StunList, CreationValidatesAndCopiesTheList) {
    LogCapture logs;
    // 255 characters is the longest host accepted, 256 the first one refused.
    std::string host255(255, 'h'), host256(256, 'h');
    StunServer five[5] = {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}};
    // The four-server case reuses the array of five with a smaller count, so the two cases differ
    // by nothing but the limit.
    struct Case {
        const char* what;
        const StunServer* list;
        std::size_t count;
        const char* failure;  // null: created
    } cases[] = {
        {"five servers", five, 5, "Invalid STUN server list size"},
        {"a count without a list", nullptr, 1, "Invalid STUN server list size"},
        {"a host of 256 characters", nullptr, 0, "Memory allocation for configuration copy failed"},
        {"four servers", five, 4, nullptr},
        {"no server", nullptr, 0, nullptr},
    };
    StunServer long256{host256.c_str(), 1};
    for (auto& c : cases) {
        AgentConfig config = agentConfig({});
        config.stunServers = c.list;
        config.stunServersCount = c.count;
        // The row is recognised by its text. If `what` is reworded here or in the table but not in
        // both, the row runs with a null list and a count of 0, is created, and fails the test.
        if (std::string(c.what) == "a host of 256 characters") {
            config.stunServers = &long256;
            config.stunServersCount = 1;
        }
        auto agent = IceAgent::create(config);
        EXPECT_EQ(agent == nullptr, c.failure != nullptr) << c.what;
        if (c.failure) {
            EXPECT_FALSE(logs.matching(c.failure).empty()) << c.what;
        }
    }
    // One entry for each edge: the longest host with port 0, a null host, and an ordinary server.
    // All three keep their positions, and the null host becomes an empty optional.
    StunServer kept[3] = {{host255.c_str(), 0}, {nullptr, 9}, {"x", 3478}};
    auto config = agentConfig({});
    config.stunServers = kept;
    config.stunServersCount = 3;
    auto agent = IceAgent::create(config);
    ASSERT_TRUE(agent);
    host255[0] = 'X';  // the copy is the agent's own
    ASSERT_EQ(agent->serverList().size(), 3u);
    EXPECT_EQ(agent->serverList()[0].host, std::string(255, 'h'));
    EXPECT_EQ(agent->serverList()[0].port, 0);  // 0 stays 0 in the copy
    EXPECT_FALSE(agent->serverList()[1].host);
    EXPECT_EQ(agent->serverList()[2].port, 3478);
}

TEST(StunList, TheIceTransportTakesFourStunServersAndPortZeroAs3478) {
    LogCapture logs;
    Configuration config = loopbackConfig();
    // Five STUN servers compete for four places, so one of them is left out on every run. The TURN
    // entry must not take a place.
    config.iceServers = {{"s0", 0}, {"s1", 1}, {"s2", 2}, {"s3", 3}, {"s4", 4},
                         IceServer("turn", 3478, IceServer::Type::Turn), {"", 7}};
    // Names resolve to nothing, so the test sends no lookup and no request to a server.
    config.resolver = [](const std::string&, const std::string&) { return std::vector<Address>{}; };
    IceTransport transport(config, AgentConfig{});
    EXPECT_EQ(transport.agent().serverList().size(), 4u);
    auto using_ = logs.matching("Using STUN server ");
    ASSERT_EQ(using_.size(), 4u);
    // The number in the line is the position in the list handed to the agent, not the index in
    // iceServers, because the order has been shuffled by then.
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_NE(using_[i].find("Using STUN server " + std::to_string(i) + " on UDP port "), std::string::npos);
    bool port0 = false;
    for (const auto& s : transport.agent().serverList()) {
        EXPECT_NE(s.host.value_or(""), "turn");
        port0 = port0 || (s.host == "s0" && s.port == 3478);
    }
    // s0 (port 0) is among the four unless the shuffle left it out.
    bool s0Taken = std::any_of(transport.agent().serverList().begin(), transport.agent().serverList().end(),
                               [](const auto& s) { return s.host == "s0"; });
    // Both flags are false when s0 was left out and both true when it was taken with port 3478.
    // Had it kept port 0, only s0Taken would be true.
    EXPECT_EQ(port0, s0Taken);
    for (const auto& l : using_)
        EXPECT_EQ(l.find("s0"), std::string::npos);  // no host name in the line
}

TEST(StunResolution, ResolvesDeduplicatesAndReportsEveryStep) {
    TestStunServer server("127.0.0.2");
    LogCapture logs;
    std::uint16_t p = server.port();
    std::vector<StunServer> list = {{"same-a", p}, {"", 1}, {"three", p}, {"missing", 0}};
    Latch done;
    auto config = agentConfig(list, tableResolver({{"same-a", {"127.0.0.2"}},
                                                   {"three", {"127.0.0.2", "127.0.0.3", "127.0.0.4"}}},
                                                  p));
    config.timing.serverKeepaliveMs = 60000;  // one answer per server in this test
    auto agent = gather(config, done);
    ASSERT_TRUE(agent);
    ASSERT_TRUE(done.wait());
    // Only the resolution lines are compared as a sequence. Answers and time-outs depend on the
    // network and may fall anywhere between them, so they are filtered out here and counted
    // separately below.
    std::vector<std::string> safe;
    for (auto& l : logs.lines())
        if (auto at = l.find("KO_SAFE_STUN_"); at != std::string::npos && l.find("RESPONSE") == std::string::npos &&
                                               l.find("MAPPED") == std::string::npos && l.find("TIMEOUT") == std::string::npos)
            safe.push_back(l.substr(at));
    std::vector<std::string> expected = {
        "KO_SAFE_STUN_RESOLVE_BEGIN index=0 port=" + std::to_string(p),
        "KO_SAFE_STUN_TARGET_RESOLVED index=0 endpoint=" + ep(p),
        "KO_SAFE_STUN_CONFIG_INVALID index=1",
        "KO_SAFE_STUN_RESOLVE_BEGIN index=2 port=" + std::to_string(p),
        "KO_SAFE_STUN_TARGET_DUPLICATE index=2 endpoint=" + ep(p),
        "KO_SAFE_STUN_TARGET_RESOLVED index=2 endpoint=" + ep(p),  // 127.0.0.3; the third address is not used
        "KO_SAFE_STUN_RESOLVE_BEGIN index=3 port=3478",
        "KO_SAFE_STUN_RESOLVE_FAILED index=3",
    };
    EXPECT_EQ(safe, expected);
    // 127.0.0.2 answered: a response, a mapping and a server-reflexive candidate; 127.0.0.3
    // has no server and times out.
    EXPECT_EQ(logs.matching("KO_SAFE_STUN_RESPONSE endpoint=" + ep(p)).size(), 1u);
    EXPECT_EQ(logs.matching("KO_SAFE_STUN_MAPPED server=" + ep(p) + " mapped=loopback:").size(), 1u);
    EXPECT_EQ(logs.matching("KO_SAFE_STUN_TIMEOUT endpoint=" + ep(p)).size(), 1u);
    auto candidates = agent->localCandidates();
    EXPECT_TRUE(std::any_of(candidates.begin(), candidates.end(),
                            [](const Candidate& c) { return c.type() == Candidate::Type::ServerReflexive; }));
    for (auto& l : logs.matching("KO_SAFE_"))
        EXPECT_EQ(l.find("127.0.0."), std::string::npos) << l;  // no address outside verbose mode
}

TEST(StunResolution, KeepaliveAnswersRepeatTheMappingAsADuplicate) {
    TestStunServer server("127.0.0.2");
    LogCapture logs;
    Latch done;
    std::vector<StunServer> list = {{"127.0.0.2", server.port()}};
    // The server is given as a numeric address and no resolver is passed, so no table is needed.
    auto agent = gather(agentConfig(list), done);
    ASSERT_TRUE(done.wait());
    // The first answer reports the mapping as new. The answer to the keepalive about 300 ms later
    // brings the same address, which is what writes this line.
    ASSERT_TRUE(logs.waitFor("KO_SAFE_STUN_MAPPING_DUPLICATE endpoint=loopback:", 5s));
    // Keepalives go on while the test reads the log, so these are lower bounds and not exact
    // counts.
    EXPECT_GE(logs.matching("KO_SAFE_STUN_RESPONSE").size(), 2u);
    EXPECT_GE(server.requests.load(), 2);
}

// A server's time-out goes back to the first one with every answer, keepalive answers
// included, and doubles (up to the cap) only for keepalives whose predecessor went unanswered.
TEST(StunResolution, AnsweredKeepalivesResetTheTimeoutAndOnlyUnansweredOnesBackOff) {
    TestStunServer server("127.0.0.2");
    server.answerFirst = 3;  // the first request and two keepalives
    LogCapture logs;
    Latch done;
    std::vector<StunServer> list = {{"127.0.0.2", server.port()}};
    const AgentConfig config = agentConfig(list);
    const int minRto = config.timing.minRtoMs, maxRto = config.timing.maxRtoMs;
    // The step table relies on this ratio: doubling from the first time-out gives 1, 2 and 4 times
    // minRto, so the cap is reached at request 6 and request 7 shows that it holds.
    ASSERT_EQ(maxRto, 4 * minRto);
    auto agent = gather(config, done);
    ASSERT_TRUE(done.wait());
    // The third answer is the last one the server gives. Waiting for it fixes the starting point,
    // with the time-out back at its first value and the next request being the fourth.
    ASSERT_TRUE(logs.waitFor("KO_SAFE_STUN_RESPONSE", 5s, 3));
    EXPECT_EQ(agent->serverTimeoutsMs(), std::vector<int>{minRto});
    // A time-out belongs to the request just sent and reflects whether the one before it was
    // answered. Request 4 goes unanswered but follows an answer, so the doubling first shows at
    // request 5.
    struct Step {
        int requests;  // the server has seen this many
        int rtoMs;     // the time-out the agent holds until its next keepalive
    } steps[] = {
        {4, minRto},      // sent after an answer: no back-off
        {5, 2 * minRto},  // the fourth went unanswered
        {6, maxRto},
        {7, maxRto},      // capped
    };
    for (const auto& step : steps) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // Each value holds only until the next keepalive, 300 ms later. Polling every 5 ms catches
        // that window; a much slower poll could skip a request and fail the exact comparison
        // below.
        while (server.requests.load() < step.requests && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(server.requests.load(), step.requests);
        EXPECT_EQ(agent->serverTimeoutsMs(), std::vector<int>{step.rtoMs}) << "after request " << step.requests;
    }
}

TEST(StunResolution, AnIpv6ServerAnswers) {
    TestStunServer server("::1");
    LogCapture logs;
    Latch done;
    std::vector<StunServer> list = {{"::1", server.port()}};
    auto config = agentConfig(list);
    config.bindAddress = "::1";
    auto agent = gather(config, done);
    ASSERT_TRUE(agent);
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(logs.matching("KO_SAFE_STUN_TARGET_RESOLVED index=0 endpoint=" + ep(server.port())).size(), 1u);
    EXPECT_EQ(logs.matching("KO_SAFE_STUN_RESPONSE endpoint=" + ep(server.port())).size(), 1u);
}

TEST(StunResolution, ErrorsAndSilenceEndTheServerWithTheirLines) {
    // `line` is a format whose %s takes the endpoint, since the server's port is known only once
    // it runs. `libraryWarning` tells whether the general error line is written too: it is for 420
    // and not for 599.
    struct Case {
        TestStunServer::Mode mode;
        unsigned code;
        const char* line;
        bool libraryWarning;
    } cases[] = {
        {TestStunServer::Mode::Error, 420, "KO_SAFE_STUN_ERROR endpoint=%s code=420", true},
        {TestStunServer::Mode::Error, 599, "KO_SAFE_STUN_ERROR endpoint=%s code=599", false},
        {TestStunServer::Mode::Silent, 0, "KO_SAFE_STUN_TIMEOUT endpoint=%s", false},
    };
    for (auto& c : cases) {
        TestStunServer server("127.0.0.3", c.mode, c.code);
        LogCapture logs;
        Latch done;
        std::vector<StunServer> list = {{"127.0.0.3", server.port()}};
        auto agent = gather(agentConfig(list), done);
        // Gathering has to end for a silent server as well, once its requests have timed out.
        ASSERT_TRUE(done.wait()) << c.line;
        char expected[128];
        std::snprintf(expected, sizeof expected, c.line, ep(server.port()).c_str());
        EXPECT_EQ(logs.matching(expected).size(), 1u) << expected;
        // The log capture is created anew for each case, so a warning from the 420 case cannot be
        // seen by the 599 case.
        EXPECT_EQ(!logs.matching("Got STUN Binding error response").empty(), c.libraryWarning) << expected;
        auto candidates = agent->localCandidates();
        EXPECT_EQ(candidates.size(), 1u);  // the host candidate alone
    }
}

TEST(StunResolution, FourServersOfTwoAddressesFillEightEntriesWithoutACapacityLine) {
    LogCapture logs;
    Latch done;
    std::vector<StunServer> list = {{"a", 9}, {"b", 9}, {"c", 9}, {"d", 9}};
    // This is the largest load a list can bring: creation allows four servers, and resolution
    // takes two addresses from each. All eight addresses differ, so no duplicate frees a place.
    auto config = agentConfig(list, tableResolver({{"a", {"127.0.0.11", "127.0.0.12"}},
                                                   {"b", {"127.0.0.13", "127.0.0.14"}},
                                                   {"c", {"127.0.0.15", "127.0.0.16"}},
                                                   {"d", {"127.0.0.17", "127.0.0.18"}}},
                                                  9));
    auto agent = gather(config, done);
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(logs.matching("KO_SAFE_STUN_TARGET_RESOLVED").size(), 8u);
    // Filling the last entry is not reported as reaching the capacity.
    EXPECT_TRUE(logs.matching("KO_SAFE_STUN_CAPACITY_REACHED").empty());
}

TEST(StunResolution, ASingleServerWithAnEmptyListWritesIndexZeroOnly) {
    TestStunServer server("127.0.0.2");
    LogCapture logs;
    Latch done;
    auto config = agentConfig({});
    // With no list, the agent falls back to the single host and port. The server is still reported
    // as index 0, but without the begin line that list entries get.
    config.stunServerHost = "127.0.0.2";
    config.stunServerPort = server.port();
    auto agent = gather(config, done);
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(logs.matching("KO_SAFE_STUN_TARGET_RESOLVED index=0 endpoint=" + ep(server.port())).size(), 1u);
    EXPECT_TRUE(logs.matching("KO_SAFE_STUN_TARGET_DUPLICATE").empty());
    EXPECT_TRUE(logs.matching("KO_SAFE_STUN_RESOLVE_BEGIN").empty());
}

}  // namespace
}  // namespace koc::rtc::test
