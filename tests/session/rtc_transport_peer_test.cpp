// The RTC transport against far sides that misbehave or are not ours: an independent WebRTC
// implementation under node, answers that do not parse or name another certificate, a far
// side that never lets the channel open, and one that closes while a message is being sent.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "crossnet/rtc/support/node_peer.h"
#include "rtc_transport_fixture.h"
#include "support/captured_stderr.h"

namespace koc::crossnet {
namespace {

using namespace rtctest;

constexpr std::size_t kMiB = 1024 * 1024;

TEST(RtcTransportPeer, AgainstAnIndependentPeerItOpensEchoesAndCloses) {
    rtc::test::NodePeer node;
    ASSERT_TRUE(node.start()) << "node and the locked test peer are installed by scripts/install-deps.sh";
    StateLog states;
    Inbox inbox;
    std::mutex mutex;
    std::string offer;
    Latch offered;
    RtcTransport t(loopbackOptions());
    states.install(t);
    inbox.install(t);
    stageOffer(t, 71, [&](std::uint64_t, const std::string&, const std::string& sdp) {
        std::lock_guard lock(mutex);
        offer = sdp;
        offered.set();
    });
    std::atomic<int> connected{1};
    std::thread connector([&] { connected = t.connect("", 0); });
    ASSERT_TRUE(offered.wait(20s));
    std::string answerText;
    {
        std::lock_guard lock(mutex);
        answerText = node.answer(rtc::test::rewriteCandidates(offer));
    }
    auto answer = rtc::Description::parse(answerText, rtc::Description::Type::Answer);
    if (answer) {
        for (const auto& c : answer->candidates())
            EXPECT_EQ(c.hostText(), "127.0.0.1");  // nothing but loopback may be tried
        attemptPeer(t)->setRemoteDescription(*answer);
    } else {
        t.close();  // ends the connect
    }
    connector.join();
    ASSERT_TRUE(answer) << answerText;
    ASSERT_EQ(connected, 0);
    EXPECT_TRUE(states.connected.wait());
    EXPECT_TRUE(t.isConnected());

    // Every message comes back as sent: three chunks of a 40000-byte send, then 4 MiB.
    std::vector<std::uint8_t> sent(40000);
    std::mt19937 random(7);
    for (auto& b : sent)
        b = std::uint8_t(random());
    ASSERT_EQ(t.send(sent.data(), sent.size(), true), int(sent.size()));
    ASSERT_TRUE(eventually([&] { return inbox.size() == sent.size(); }, 20s));
    {
        std::lock_guard lock(inbox.mutex);
        EXPECT_EQ(inbox.pieces, (std::vector<std::size_t>{16384, 16384, 7232}));
        EXPECT_EQ(inbox.bytes, sent);
        inbox.bytes.clear();
    }
    std::vector<std::uint8_t> more(4 * kMiB);
    for (auto& b : more)
        b = std::uint8_t(random());
    ASSERT_EQ(t.send(more.data(), more.size(), true), int(more.size()));
    ASSERT_TRUE(eventually([&] { return inbox.size() == more.size(); }, 60s));
    {
        std::lock_guard lock(inbox.mutex);
        EXPECT_TRUE(inbox.bytes == more);
    }

    t.close();
    EXPECT_FALSE(t.isConnected());
    EXPECT_EQ(node.readLine(10s), "closed");
    EXPECT_EQ(states.all(), (std::vector<ConnState>{ConnState::Connected}));  // our own close is not reported
}

// A fingerprint that differs from the answerer's real one in its last hex digit.
std::string otherFingerprint(std::string sdp) {
    auto at = sdp.find("a=fingerprint:sha-256 ");
    if (at == std::string::npos)
        return sdp;
    auto end = sdp.find('\r', at);
    char& last = sdp[end - 1];
    last = last == '0' ? '1' : '0';
    return sdp;
}

std::string withoutFingerprint(std::string sdp) {
    auto at = sdp.find("a=fingerprint:");
    if (at != std::string::npos)
        sdp.erase(at, sdp.find('\n', at) + 1 - at);
    return sdp;
}

// Each bad answer ends its attempt with -1 and no state for the owner, says why through the
// phase hook and the log where our side can tell, and leaves the transport ready for a good
// attempt that hears nothing of the bad one.
TEST(RtcTransportPeer, BadAnswersEndTheAttemptAndLeaveTheNextOneClean) {
    installRtcLogFilter();
    struct Case {
        const char* what;
        std::function<std::string(std::string)> mangle;
        std::chrono::milliseconds connectWait;
        const char* phase;  // the word the owner's phase hook must be given, if any
        const char* line;   // a line the program log must hold, if any
    } cases[] = {
        {"an answer that does not parse", [](std::string) { return std::string("v=0\r\nnot a description\r\n"); },
         1500ms, nullptr, nullptr},
        {"an answer without a fingerprint", withoutFingerprint, 1500ms, nullptr, nullptr},
        {"an answer naming another fingerprint", otherFingerprint, 60s, "peer_failed",
         "phase name=dtls_verify code="},
    };
    std::uint64_t generation = 80;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::CapturedStderr err;
        auto options = loopbackOptions();
        options.connectWait = c.connectWait;
        StateLog states;
        Inbox inbox;
        PhaseLog phases;
        RtcTransport t(options);
        states.install(t);
        inbox.install(t);
        {
            rtc::test::UdpRelay relay;
            Far far;
            stageAndAnswer(t, far, relay, ++generation, c.mangle);
            phases.install(t);
            EXPECT_EQ(t.connect("", 0), -1);
            EXPECT_FALSE(t.isConnected());
            if (c.phase) {
                EXPECT_TRUE(phases.has(c.phase));
            }
            EXPECT_FALSE(phases.has("peer_connected_waiting_for_channel"));
            if (c.line) {
                EXPECT_TRUE(eventually([&] { return err.text().contains(c.line); }));
            }
            EXPECT_FALSE(far.opened.isSet());
            t.close();
        }
        rtc::test::UdpRelay relay;
        Far far;
        // The log says which phase a good attempt that does not open stopped in.
        ASSERT_TRUE(openTo(t, far, relay, ++generation)) << err.text().toStdString();
        ASSERT_TRUE(far.send(2, 9));
        ASSERT_TRUE(eventually([&] { return inbox.size() == 2; }));
        EXPECT_EQ(states.all(), (std::vector<ConnState>{ConnState::Connected}));
        t.close();
    }
}

TEST(RtcTransportPeer, AFarSideThatNeverLetsTheChannelOpenFailsTheConnectOnIce) {
    test::CapturedStderr err;
    rtc::test::UdpRelay relay;
    relay.cut = true;  // no check ever comes back
    Far far;
    auto options = loopbackOptions();
    options.connectWait = 60s;  // ICE gives up first
    StateLog states;
    PhaseLog phases;
    RtcTransport t(options);
    states.install(t);
    stageAndAnswer(t, far, relay, 91);
    phases.install(t);
    EXPECT_EQ(t.connect("", 0), -1);
    EXPECT_FALSE(t.isConnected());
    EXPECT_TRUE(phases.has("ice_checking"));
    EXPECT_TRUE(phases.has("ice_failed"));
    EXPECT_TRUE(err.text().contains("[RTC] phase generation=91 name=ice_failed\n"));
    EXPECT_TRUE(states.all().empty());  // the channel never opened: nothing to report
}

TEST(RtcTransportPeer, AFarSideThatClosesWhileAMessageIsBeingSentEndsTheSendCleanly) {
    rtc::test::UdpRelay relay;
    Far far;
    StateLog states;
    RtcTransport t(loopbackOptions());
    states.install(t);
    ASSERT_TRUE(openTo(t, far, relay, 95));
    std::vector<std::uint8_t> data(32 * kMiB, 0x55);
    std::atomic<int> result{0};
    std::thread sender([&] { result = t.send(data.data(), data.size(), true); });
    ASSERT_TRUE(eventually([&] { return far.received() >= kMiB; }, 20s));
    far.channel->close();
    sender.join();
    EXPECT_EQ(result, -1);
    EXPECT_LT(far.received(), data.size());
    EXPECT_TRUE(states.closed.wait());
    EXPECT_FALSE(t.isConnected());
    std::uint8_t byte = 1;
    EXPECT_EQ(t.send(&byte, 1, true), -1);
    EXPECT_EQ(states.all(), (std::vector<ConnState>{ConnState::Connected, ConnState::Closed}));
}

}  // namespace
}  // namespace koc::crossnet
