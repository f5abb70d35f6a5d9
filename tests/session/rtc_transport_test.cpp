// The RTC transport over a real data channel of our stack, on loopback through the test
// relay: the far side is a peer connection of ours that answers the staged offer.
#include <gtest/gtest.h>
#include <mbedtls/sha256.h>

#include <random>
#include <stdexcept>

#include "rtc_transport_fixture.h"
#include "session/session_transport.h"
#include "support/captured_stderr.h"

namespace koc::crossnet {
namespace {

using namespace rtctest;

TEST(RtcTransport, WithoutAStagedOfferConnectFailsAtOnce) {
    RtcTransport t(loopbackOptions());
    EXPECT_EQ(t.kind(), 3);
    EXPECT_EQ(t.connect("ignored", 1), -1);
    EXPECT_FALSE(t.isConnected());
    std::uint8_t byte = 1;
    EXPECT_EQ(t.send(&byte, 1, true), -1);
    EXPECT_EQ(t.state()->epoch, 1u);  // nothing changed
}

TEST(RtcTransport, AnAttemptNamesOnlyBuiltInStunServers) {
    RtcTransport t;  // the built-in list
    auto builtIn = builtInStunServers();
    StunServerEntry first = builtIn[0];
    struct Case {
        const char* what;
        std::uint64_t generation;
        std::vector<StunServerEntry> servers;
    } cases[] = {
        {"generation 0", 0, {}},
        {"five servers", 1, {first, first, first, first, first}},
        {"a server that is not built in", 1, {{"stun.example.org", 3478}}},
        {"an empty host with port 0", 1, {{"", 0}}},
        {"a built-in host with port 0", 1, {{first.host, 0}}},
        {"a built-in host with another built-in port", 1, {{builtIn[1].host, builtIn[0].port}}},
    };
    for (auto& c : cases) {
        EXPECT_FALSE(t.beginOffer(c.generation, c.servers)) << c.what;
        EXPECT_EQ(t.state()->epoch, 1u) << c.what;  // the current attempt was not closed
    }
    EXPECT_TRUE(t.isBuiltInStunServer("", 0));
    EXPECT_TRUE(t.isBuiltInStunServer(first.host, first.port));
}

// The stack may throw while it makes the attempt's peer connection or its data channel: the
// attempt ends as a failed connection, and nothing escapes connect.
TEST(RtcTransport, AStackThatCannotMakeThePeerOrTheChannelFailsTheAttempt) {
    struct Case {
        const char* what;
        std::function<std::shared_ptr<rtc::PeerConnection>(const rtc::Configuration&)> make;
    } cases[] = {
        {"the peer connection throws",
         [](const rtc::Configuration&) -> std::shared_ptr<rtc::PeerConnection> {
             throw std::runtime_error("Certificate generation failed");
         }},
        // A peer connection that is already closed refuses to make a data channel.
        {"the data channel throws",
         [](const rtc::Configuration& config) {
             auto pc = std::make_shared<rtc::PeerConnection>(config);
             pc->close();
             return pc;
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::CapturedStderr err;
        auto options = loopbackOptions();
        options.makePeerConnection = c.make;
        RtcTransport t(options);
        StateLog states;
        PhaseLog phases;
        states.install(t);
        phases.install(t);
        stageOffer(t, 9, [](std::uint64_t, const std::string&, const std::string&) {});
        EXPECT_EQ(t.connect("", 0), -1);
        EXPECT_TRUE(states.lost.wait());
        EXPECT_EQ(states.all(), std::vector<ConnState>{ConnState::Lost});
        EXPECT_TRUE(phases.has("peer_failed"));
        EXPECT_FALSE(t.isConnected());
        EXPECT_FALSE(attemptPeer(t));
        EXPECT_FALSE(attemptChannel(t));
        EXPECT_TRUE(err.text().contains("[RTC] phase generation=9 name=peer_failed\n"));
    }
}

TEST(RtcTransport, CarriesBytesInChunksWithPhasesAndDiagnosticLines) {
    test::CapturedStderr err;
    installRtcLogFilter();
    rtc::test::UdpRelay relay;
    Far far;
    StateLog states;
    PhaseLog phases;
    RtcTransport t(loopbackOptions());
    states.install(t);
    stageAndAnswer(t, far, relay, 7);
    phases.install(t);
    ASSERT_EQ(t.connect("", 0), 0);
    EXPECT_TRUE(t.isConnected());
    EXPECT_TRUE(states.connected.wait());
    std::vector<std::uint8_t> data(40000, 0x42);
    EXPECT_EQ(t.send(data.data(), data.size(), true), 40000);
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard lock(far.mutex);
            if (far.bytes >= 40000)
                break;
        }
        std::this_thread::sleep_for(10ms);
    }
    {
        std::lock_guard lock(far.mutex);
        EXPECT_EQ(far.sizes, (std::vector<std::size_t>{16384, 16384, 7232}));
    }
    EXPECT_TRUE(phases.has("peer_connected_waiting_for_channel"));
    EXPECT_TRUE(phases.has("ice_checking"));
    t.close();
    EXPECT_FALSE(t.isConnected());
    std::string text;
    for (int i = 0; i < 500; ++i) {  // the pair line is written just after the channel opened
        text = err.text().toStdString();
        if (text.find("[RTC] selected_pair generation=7") != std::string::npos)
            break;
        std::this_thread::sleep_for(10ms);
    }
    // Through the relay the far side sees us at the relay's address: the pair's local end is
    // peer-reflexive, not our host candidate.
    for (const char* line : {"[RTC] phase generation=7 name=gather_complete\n",
                             "[RTC] candidate generation=7 side=local type=host endpoint=loopback:",
                             "[RTC] selected_pair generation=7 available=1 localType=prflx local=loopback:",
                             "[RTC] active_generation=7 phase name=handshake_complete\n",
                             "[RTC] active_generation=7 phase name=association_complete\n",
                             "[RTC] active_generation=7 sctp_handshake_summary id="})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_EQ(text.find("127.0.0.1"), std::string::npos);  // no address outside verbose mode
}

TEST(RtcTransport, SixtyFourMebibytesArriveIntact) {
    rtc::test::UdpRelay relay;
    Far far;
    RtcTransport t(loopbackOptions());
    ASSERT_TRUE(openTo(t, far, relay, 8));
    mbedtls_sha256_context sent, got;
    mbedtls_sha256_init(&sent);
    mbedtls_sha256_init(&got);
    mbedtls_sha256_starts_ret(&sent, 0);
    mbedtls_sha256_starts_ret(&got, 0);
    far.channel->onMessage([&](rtc::message_variant m) {
        auto& b = std::get<rtc::binary>(m);
        mbedtls_sha256_update_ret(&got, reinterpret_cast<const unsigned char*>(b.data()), b.size());
        std::lock_guard lock(far.mutex);
        far.bytes += b.size();
    });
    constexpr std::size_t kTotal = 64u << 20;
    std::vector<std::uint8_t> block(1 << 20);
    std::mt19937 random(5);
    for (std::size_t done = 0; done < kTotal; done += block.size()) {
        for (auto& b : block)
            b = std::uint8_t(random());
        ASSERT_EQ(t.send(block.data(), block.size(), true), int(block.size()));
        mbedtls_sha256_update_ret(&sent, block.data(), block.size());
    }
    for (int i = 0; i < 3000; ++i) {
        {
            std::lock_guard lock(far.mutex);
            if (far.bytes >= kTotal)
                break;
        }
        std::this_thread::sleep_for(10ms);
    }
    unsigned char a[32], b[32];
    mbedtls_sha256_finish_ret(&sent, a);
    mbedtls_sha256_finish_ret(&got, b);
    EXPECT_EQ(far.bytes, kTotal);
    EXPECT_EQ(std::memcmp(a, b, 32), 0);
    t.close();
    mbedtls_sha256_free(&sent);
    mbedtls_sha256_free(&got);
}

TEST(RtcTransport, ACutAfterOpenReportsLostOnce) {
    rtc::test::UdpRelay relay;
    Far far;
    StateLog states;
    RtcTransport t(loopbackOptions());
    states.install(t);
    stageAndAnswer(t, far, relay, 9);
    ASSERT_EQ(t.connect("", 0), 0);
    relay.cut = true;
    EXPECT_TRUE(states.lost.wait(15s));
    EXPECT_FALSE(t.isConnected());
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(states.count(ConnState::Lost), 1);
    std::uint8_t byte = 1;
    EXPECT_EQ(t.send(&byte, 1, true), -1);
}

TEST(RtcTransport, CloseFromInsideTheDataCallbackDoesNotWaitForItself) {
    rtc::test::UdpRelay relay;
    Far far;
    far.echo = true;
    Latch inside;
    RtcTransport t(loopbackOptions());
    t.setOnData([&](const std::uint8_t*, std::size_t) {
        t.close();  // on the event thread
        inside.set();
    });
    stageAndAnswer(t, far, relay, 10);
    ASSERT_EQ(t.connect("", 0), 0);
    std::uint8_t ping[4] = {'p', 'i', 'n', 'g'};
    ASSERT_EQ(t.send(ping, sizeof ping, true), 4);
    EXPECT_TRUE(inside.wait());
    EXPECT_FALSE(t.isConnected());
}

// The owner may drop the transport from inside its own callback: the destructor then runs on
// the event thread, which it must leave to end by itself rather than join.
TEST(RtcTransport, DestroyedFromInsideItsDataCallbackItLetsTheEventThreadEndAlone) {
    rtc::test::UdpRelay relay;
    Far far;
    far.echo = true;
    Latch destroyed;
    auto t = std::make_unique<RtcTransport>(loopbackOptions());
    std::weak_ptr<RtcTransport::State> state = t->state();
    t->setOnData([&](const std::uint8_t*, std::size_t) {
        t.reset();
        destroyed.set();
    });
    ASSERT_TRUE(openTo(*t, far, relay, 11));
    std::uint8_t ping[4] = {'p', 'i', 'n', 'g'};
    ASSERT_EQ(t->send(ping, sizeof ping, true), 4);
    ASSERT_TRUE(destroyed.wait());
    // The event thread holds the state until it has seen the shutdown, then lets it go.
    EXPECT_TRUE(eventually([&] { return state.expired(); }));
}

TEST(RtcTransport, TheSessionTransportStartsAndStopsItCleanly) {
    for (int i = 0; i < 20; ++i) {
        SessionTransport session;
        EXPECT_EQ(session.rtc().kind(), 3);
        EXPECT_FALSE(session.rtc().isConnected());
        EXPECT_EQ(session.rtc().connect("", 0), -1);  // nothing stages an offer in this version
    }
}

}  // namespace
}  // namespace koc::crossnet
