// The RTC transport's queues over a real data channel through the test relay: the owner's
// event queue behind a blocked callback, the 8 MiB receive backlog, what a closed or
// superseded attempt may still deliver, the send buffer's marks, and the local offer's checks.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "rtc_transport_fixture.h"
#include "support/captured_stderr.h"

namespace koc::crossnet {
namespace {

using namespace rtctest;

constexpr std::size_t kMiB = 1024 * 1024;

// An owner whose data callback blocks on its first call until released: what arrives
// meanwhile waits in the transport's queue.
struct BlockedOwner {
    Latch entered, released;
    std::mutex mutex;
    std::vector<std::size_t> pieces;  // sizes given to onData, in order
    std::vector<std::pair<ConnState, std::size_t>> states;  // with the pieces seen before each
    void install(RtcTransport& t) {
        t.setOnData([this](const std::uint8_t*, std::size_t size) {
            bool first;
            {
                std::lock_guard lock(mutex);
                first = pieces.empty();
                pieces.push_back(size);
            }
            if (first) {
                entered.set();
                released.wait(60s);
            }
        });
        t.setOnState([this](ConnState s) {
            std::lock_guard lock(mutex);
            states.emplace_back(s, pieces.size());
        });
    }
    std::size_t delivered() {
        std::lock_guard lock(mutex);
        return pieces.size();
    }
};

std::size_t queued(RtcTransport& t) {
    auto s = t.state();
    std::lock_guard lock(s->mutex);
    return s->events.size();
}

// An open attempt whose owner is held in the callback of the far side's first message.
class RtcTransportBlockedOwner : public ::testing::Test {
protected:
    void SetUp() override {
        owner.install(t);
        ASSERT_TRUE(openTo(t, far, relay, 21));
        ASSERT_TRUE(far.send(1, 0));
        ASSERT_TRUE(owner.entered.wait());
    }
    // The transport goes first and waits for its callback, which must be let go by then.
    void TearDown() override { owner.released.set(); }

    rtc::test::UdpRelay relay;
    Far far;
    BlockedOwner owner;
    RtcTransport t{loopbackOptions()};
};

TEST_F(RtcTransportBlockedOwner, AFarCloseBehindTwentyQueuedMessagesIsReportedAfterThem) {
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(far.send(100 + i, std::uint8_t(i)));
    ASSERT_TRUE(eventually([&] { return queued(t) == 20; }));
    far.channel->close();
    // The close's state waits behind the twenty messages: it is never dropped for their sake.
    EXPECT_TRUE(eventually([&] { return queued(t) == 21; }));
    EXPECT_FALSE(t.isConnected());
    owner.released.set();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(owner.mutex);
        return owner.states.size() == 2;
    }));
    std::lock_guard lock(owner.mutex);
    EXPECT_EQ(owner.pieces.size(), 21u);
    for (std::size_t i = 1; i < owner.pieces.size(); ++i)
        EXPECT_EQ(owner.pieces[i], 99 + i);
    using S = std::pair<ConnState, std::size_t>;
    EXPECT_EQ(owner.states, (std::vector<S>{{ConnState::Connected, 0}, {ConnState::Closed, 21}}));
}

TEST_F(RtcTransportBlockedOwner, ABacklogPastEightMebibytesEndsTheAttemptAndTheNextAttemptHearsNothingOfIt) {
    auto s = t.state();
    auto pending = [&] {
        std::lock_guard lock(s->mutex);
        return s->pendingBytes;
    };
    for (int i = 0; i < 512; ++i)
        ASSERT_TRUE(far.send(16384, 0xA1));
    // Exactly 8 MiB waiting is still within bounds.
    ASSERT_TRUE(eventually([&] { return pending() == 8 * kMiB; }, 20s));
    EXPECT_TRUE(t.isConnected());
    ASSERT_TRUE(far.send(1, 0xA2));  // one byte more
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(s->mutex);
        return s->lostReported;
    }));
    EXPECT_FALSE(t.isConnected());
    EXPECT_EQ(pending(), 0u);
    far.send(16384, 0xA3);  // later messages of the attempt are dropped
    owner.released.set();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(owner.mutex);
        return owner.states.size() == 2;
    }));
    {
        std::lock_guard lock(owner.mutex);
        EXPECT_EQ(owner.pieces, (std::vector<std::size_t>{1}));  // none of the queued data
        using S = std::pair<ConnState, std::size_t>;
        EXPECT_EQ(owner.states, (std::vector<S>{{ConnState::Connected, 0}, {ConnState::Lost, 1}}));
    }

    // A later attempt: the old far side keeps talking, only the new one is heard.
    rtc::test::UdpRelay relay2;
    Far far2;
    ASSERT_TRUE(openTo(t, far2, relay2, 22));
    far.send(16384, 0xA4);
    ASSERT_TRUE(far2.send(3, 0xB0));
    ASSERT_TRUE(eventually([&] { return owner.delivered() == 2; }));
    std::this_thread::sleep_for(200ms);  // room for a stray delivery of the old attempt
    std::lock_guard lock(owner.mutex);
    EXPECT_EQ(owner.pieces, (std::vector<std::size_t>{1, 3}));
    using S = std::pair<ConnState, std::size_t>;
    EXPECT_EQ(owner.states,
              (std::vector<S>{{ConnState::Connected, 0}, {ConnState::Lost, 1}, {ConnState::Connected, 1}}));
}

TEST_F(RtcTransportBlockedOwner, NothingQueuedOrSentAfterCloseReachesTheOwner) {
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(far.send(10, 1));
    ASSERT_TRUE(eventually([&] { return queued(t) == 5; }));
    const std::uint64_t epoch = currentEpoch(t);
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        t.close();  // waits for the blocked callback
        closed = true;
    });
    EXPECT_TRUE(eventually([&] { return currentEpoch(t) != epoch; }));
    EXPECT_FALSE(closed);
    EXPECT_EQ(queued(t), 0u);
    owner.released.set();
    closer.join();
    far.send(10, 2);  // arrives, if at all, after close
    std::this_thread::sleep_for(300ms);
    std::lock_guard lock(owner.mutex);
    EXPECT_EQ(owner.pieces, (std::vector<std::size_t>{1}));
    using S = std::pair<ConnState, std::size_t>;
    EXPECT_EQ(owner.states, (std::vector<S>{{ConnState::Connected, 0}}));  // our own close is not reported
}

TEST(RtcTransportQueue, ASendWhoseBufferStaysFullFailsAfterTheWaitAndLeavesTheTransportOpen) {
    rtc::test::UdpRelay relay;
    Far far;
    auto options = loopbackOptions();
    options.sendWait = 300ms;
    RtcTransport t(options);
    ASSERT_TRUE(openTo(t, far, relay, 51));
    relay.cut = true;  // nothing is acknowledged, so the channel's buffer cannot drain
    std::vector<std::uint8_t> data(12 * kMiB, 0x33);
    EXPECT_EQ(t.send(data.data(), data.size(), true), -1);
    EXPECT_TRUE(t.isConnected());  // send does not close
    auto channel = attemptChannel(t);
    const std::size_t buffered = channel->bufferedAmount();
    EXPECT_GT(buffered, 4 * kMiB);
    EXPECT_LE(buffered, 8 * kMiB);
    relay.cut = false;
    // The pieces handed over before the failure still go, and the transport sends again.
    ASSERT_TRUE(eventually([&] { return channel->bufferedAmount() <= 4 * kMiB; }, 20s));
    EXPECT_EQ(t.send(data.data(), 16384, true), 16384);
    t.close();
}

// A sender between its look at the buffer and its wait holds the state lock; the low-buffer
// notification must not slip into that gap, so it is given under the same lock. The test
// plays that sender: while it holds the lock, the notification (on the attempt's worker
// thread) does not complete, which a second channel's message, delivered on the same thread
// after it, shows.
TEST(RtcTransportQueue, TheLowBufferNotificationWaitsForTheStateLock) {
    rtc::test::UdpRelay relay;
    Far far;
    auto options = loopbackOptions();
    options.sendWait = 10min;  // only the low-buffer notification can end a wait in time
    Latch probeHeard;
    RtcTransport t(options);
    ASSERT_TRUE(openTo(t, far, relay, 53));
    auto probe = attemptPeer(t)->createDataChannel("probe");
    probe->onMessage([&](rtc::message_variant) { probeHeard.set(); });
    ASSERT_TRUE(far.otherOpened.wait());
    auto channel = attemptChannel(t);

    relay.cut = true;
    std::vector<std::uint8_t> data(12 * kMiB, 0x44);
    std::atomic<int> result{0};
    Latch sent;
    std::thread sender([&] {
        result = t.send(data.data(), data.size(), true);
        sent.set();
    });
    ASSERT_TRUE(eventually([&] { return channel->bufferedAmount() > 8 * kMiB - 16384; }));
    auto s = t.state();
    std::unique_lock held(s->mutex);
    relay.cut = false;
    bool drained = eventually([&] { return channel->bufferedAmount() <= 4 * kMiB; }, 20s);
    far.other->send(std::string("after the notification"));
    bool heardWhileHeld = probeHeard.wait(500ms);
    held.unlock();
    EXPECT_TRUE(drained);
    EXPECT_FALSE(heardWhileHeld);
    EXPECT_TRUE(probeHeard.wait());
    // Only the notification can end the sender's wait in time.
    bool woke = sent.wait(60s);
    EXPECT_TRUE(woke);
    if (!woke)
        t.close();
    sender.join();
    EXPECT_EQ(result, int(data.size()));
    EXPECT_TRUE(eventually([&] { return far.received() == data.size(); }, 30s));
}

// The offer hook of an attempt superseded after its gathering completed, but before the
// offer is handed over, is not called. The gathering handler is held in the program log
// (whose stdio lock this test takes) between its two checks of the attempt; the phase hook
// of ICE checking, which the stack reports first on the same thread, says when to take it.
TEST(RtcTransportQueue, AnOfferOfASupersededAttemptIsNotHandedOver) {
    test::CapturedStderr err;
    std::mutex mutex;
    std::vector<std::uint64_t> offered;
    Latch checking, held;
    RtcTransport t(loopbackOptions());
    auto s = t.state();
    {
        std::lock_guard lock(s->mutex);
        s->onOffer = [&](std::uint64_t generation, const std::string&, const std::string&) {
            std::lock_guard l(mutex);
            offered.push_back(generation);
        };
        s->onPhase = [&](std::uint64_t generation, const std::string& word) {
            if (generation == 61 && word == "ice_checking") {
                checking.set();
                held.wait();
            }
        };
    }
    ASSERT_TRUE(t.beginOffer(61, {}));
    const std::uint64_t epoch = currentEpoch(t);
    ASSERT_TRUE(checking.wait());
    {
        std::lock_guard l(mutex);
        ASSERT_TRUE(offered.empty()) << "gathering completed before ICE checking began";
    }
    flockfile(stderr);
    held.set();
    bool handling = eventually([&] {
        std::lock_guard lock(s->mutex);
        return s->gatheringHandled;
    });
    std::thread closer([&] { t.close(); });
    bool superseded = eventually([&] { return currentEpoch(t) != epoch; });
    funlockfile(stderr);
    closer.join();
    ASSERT_TRUE(handling);
    ASSERT_TRUE(superseded);
    EXPECT_TRUE(eventually([&] { return err.text().contains("generation=61 name=gather_complete\n"); }));
    std::this_thread::sleep_for(200ms);  // the handler's last steps
    {
        std::lock_guard l(mutex);
        EXPECT_TRUE(offered.empty());
    }
    // A current attempt still hands its offer over.
    ASSERT_TRUE(t.beginOffer(62, {}));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard l(mutex);
        return offered == std::vector<std::uint64_t>{62};
    }));
    t.close();
}

TEST(RtcTransportQueue, AConnectWaitBeyondTheClockWaitsUntilTheAttemptEnds) {
    auto options = loopbackOptions();
    options.connectWait = std::chrono::milliseconds::max();
    Latch offered, returned;
    RtcTransport t(options);
    stageOffer(t, 65, [&](std::uint64_t, const std::string&, const std::string&) { offered.set(); });  // never answered
    std::atomic<int> result{0};
    std::thread connector([&] {
        result = t.connect("", 0);
        returned.set();
    });
    EXPECT_TRUE(offered.wait());
    EXPECT_FALSE(returned.wait(300ms));  // not a deadline in the past
    t.close();
    EXPECT_TRUE(returned.wait());
    connector.join();
    EXPECT_EQ(result, -1);
}

std::string candidateLine(int i, const std::string& rest = "udp 2122260223 127.0.0.1 %d typ host") {
    char text[256];
    std::snprintf(text, sizeof text, ("a=candidate:%d 1 " + rest + "\r\n").c_str(), i, 40000 + i);
    return text;
}

// An offer with `candidates` lines built by `line`, padded to `size` bytes when given.
std::string offerText(int candidates, std::size_t size = 0,
                      const std::function<std::string(int)>& line = [](int i) { return candidateLine(i); }) {
    std::string head = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
    std::string body;
    for (int i = 0; i < candidates; ++i)
        body += line(i);
    std::string text = head + body;
    if (size > text.size() + 10) {
        std::string pad = "a=x-pad:";
        pad.append(size - text.size() - pad.size() - 2, 'p');
        text += pad + "\r\n";
    }
    return text;
}

TEST(RtcTransportQueue, TheLocalOfferChecksHoldAtTheirEdges) {
    auto withType = [](const std::string& rest) {
        return [rest](int i) { return candidateLine(i, rest); };
    };
    const std::string longAddress(129, 'a');
    struct Case {
        const char* what;
        std::string sdp;
        bool valid;
    } cases[] = {
        {"64 candidate lines in exactly 24576 bytes", offerText(64, 24576), true},
        {"one byte more", offerText(64, 24577), false},
        {"65 candidate lines", offerText(65), false},
        {"no candidate line", offerText(0), false},
        {"UDP and HOST in capitals", offerText(1, 0, withType("UDP 1 127.0.0.1 %d TYP HOST")), true},
        {"server and peer reflexive", offerText(2, 0, [](int i) {
             return candidateLine(i, i ? "udp 1 198.51.100.7 %d typ srflx" : "udp 1 198.51.100.7 %d typ prflx");
         }), true},
        {"a 128-character address", offerText(1, 0, withType("udp 1 " + std::string(128, 'a') + " %d typ host")), true},
        {"a 129-character address", offerText(1, 0, withType("udp 1 " + longAddress + " %d typ host")), false},
        {"a relayed candidate", offerText(1, 0, withType("udp 1 127.0.0.1 %d typ relay")), false},
        {"over tcp", offerText(1, 0, withType("tcp 1 127.0.0.1 %d typ host")), false},
        {"port 0", offerText(1, 0, [](int) { return std::string("a=candidate:1 1 udp 1 127.0.0.1 0 typ host\r\n"); }),
         false},
        {"port 70000",
         offerText(1, 0, [](int) { return std::string("a=candidate:1 1 udp 1 127.0.0.1 70000 typ host\r\n"); }), false},
        {"a truncated line", offerText(1, 0, [](int) { return std::string("a=candidate:1 1 udp 1 127.0.0.1 9 typ\r\n"); }),
         false},
        {"one bad line among good ones", offerText(3, 0, [](int i) {
             return candidateLine(i, i == 1 ? "udp 1 127.0.0.1 %d typ relay" : "udp 1 127.0.0.1 %d typ host");
         }), false},
    };
    EXPECT_EQ(cases[0].sdp.size(), 24576u);
    EXPECT_EQ(cases[1].sdp.size(), 24577u);
    for (const auto& c : cases)
        EXPECT_EQ(isValidLocalSdp(c.sdp), c.valid) << c.what;
}

}  // namespace
}  // namespace koc::crossnet
