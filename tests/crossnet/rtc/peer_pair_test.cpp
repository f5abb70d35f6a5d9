// Two peer connections of ours over loopback, directly and through a relay that drops,
// duplicates, reorders and cuts: the channel opens, messages arrive whole and in order, a
// large transfer arrives intact under backpressure, and closing works from any thread.
#include <gtest/gtest.h>
#include <mbedtls/sha256.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <algorithm>
#include <random>
#include <set>

#include "crossnet/rtc/support/rtc_support.h"

namespace koc::rtc::test {
namespace {

using namespace std::chrono_literals;

// An offerer with one channel "control-v1" and an answerer that accepts it and echoes.
struct EchoPair {
    PeerConnection offerer{loopbackConfig()};
    PeerConnection answerer{loopbackConfig()};
    std::shared_ptr<DataChannel> channel;
    std::shared_ptr<DataChannel> remote;  // worker thread of the answerer, then read-only
    Latch opened;
    Latch remoteOpened;
    bool echo = true;

    explicit EchoPair(bool withEcho = true) : echo(withEcho) {
        answerer.onDataChannel([this](std::shared_ptr<DataChannel> dc) {
            remote = dc;
            dc->onMessage([this, weak = std::weak_ptr<DataChannel>(dc)](message_variant m) {
                if (auto d = weak.lock(); d && echo)
                    d->send(std::move(m));
            });
            remoteOpened.set();
        });
        channel = offerer.createDataChannel("control-v1");
        channel->onOpen([this] { opened.set(); });
    }
};

TEST(PeerPair, OpensAndEchoesAFullSizedMessageDirectly) {
    EchoPair pair;
    Latch got;
    std::vector<std::byte> received;
    pair.channel->onMessage([&](message_variant m) {
        received = std::get<binary>(m);
        got.set();
    });
    ASSERT_TRUE(negotiate(pair.offerer, pair.answerer));
    ASSERT_TRUE(pair.opened.wait());
    ASSERT_TRUE(pair.remoteOpened.wait());
    EXPECT_EQ(pair.remote->label(), "control-v1");
    // The answer takes the DTLS client's role, so the offerer opens its channel on an odd stream.
    EXPECT_EQ(pair.channel->stream().value_or(0) % 2, 1);
    binary message(16384);
    for (std::size_t i = 0; i < message.size(); ++i)
        message[i] = std::byte(i * 7);
    pair.channel->send(message);
    ASSERT_TRUE(got.wait());
    EXPECT_EQ(received, message);
    EXPECT_EQ(pair.offerer.state(), PeerConnection::State::Connected);
    Candidate local, remote;
    ASSERT_TRUE(pair.offerer.getSelectedCandidatePair(&local, &remote));
    EXPECT_EQ(local.address().value_or(""), "127.0.0.1");
    EXPECT_EQ(remote.address().value_or(""), "127.0.0.1");
}

// The selected pair's local end is where the far side saw us: our host candidate directly,
// a peer-reflexive one at the relay's address through the relay (as behind a NAT).
TEST(PeerPair, TheSelectedPairNamesTheLocalCandidateTheFarSideSaw) {
    for (const bool relayed : {false, true}) {
        SCOPED_TRACE(relayed ? "through the relay" : "directly");
        UdpRelay relay;  // outlives the pair, which may still send through it while it closes
        EchoPair pair;
        ASSERT_TRUE(negotiate(pair.offerer, pair.answerer, relayed ? &relay : nullptr));
        ASSERT_TRUE(pair.opened.wait());
        ASSERT_TRUE(pair.remoteOpened.wait());  // the answerer's callback is done with the pair
        std::optional<std::uint16_t> hostPort;
        const auto description = pair.offerer.localDescription();
        ASSERT_TRUE(description);
        for (const auto& c : description->candidates())
            if (c.type() == Candidate::Type::Host)
                hostPort = c.port();
        ASSERT_TRUE(hostPort);
        Candidate local, remote;
        ASSERT_TRUE(pair.offerer.getSelectedCandidatePair(&local, &remote));
        ASSERT_TRUE(local.resolve(Candidate::ResolveMode::Simple));
        EXPECT_EQ(local.address().value_or(""), "127.0.0.1");
        if (relayed) {
            EXPECT_EQ(local.type(), Candidate::Type::PeerReflexive);
            EXPECT_EQ(local.port().value_or(0), relay.portFacing(1));
            EXPECT_EQ(remote.port().value_or(0), relay.portFacing(0));
        } else {
            EXPECT_EQ(local.type(), Candidate::Type::Host);
            EXPECT_EQ(local.port(), hostPort);
        }
    }
}

}  // namespace
}  // namespace koc::rtc::test

namespace koc::rtc::test {
namespace {

// Sends `total` bytes in messages of `chunk` bytes, waiting whenever more than 1 MiB is
// buffered until the channel reports the buffer low again. Returns the SHA-256 of what it sent.
std::array<unsigned char, 32> sendPattern(DataChannel& channel, std::size_t total, std::size_t chunk,
                                          std::size_t* maxBuffered = nullptr) {
    constexpr std::size_t kHigh = 1 << 20;
    auto low = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    channel.setBufferedAmountLowThreshold(256 * 1024);
    channel.onBufferedAmountLow([low] {
        std::lock_guard lock(low->first);
        low->second.notify_all();
    });
    mbedtls_sha256_context sha;
    mbedtls_sha256_init(&sha);
    mbedtls_sha256_starts_ret(&sha, 0);
    std::mt19937 random(7);
    binary message(chunk);
    for (std::size_t sent = 0; sent < total;) {
        std::size_t n = std::min(chunk, total - sent);
        message.resize(n);
        for (auto& b : message)
            b = std::byte(random());
        {
            std::unique_lock lock(low->first);
            low->second.wait_for(lock, 5s, [&] { return channel.bufferedAmount() <= kHigh || !channel.isOpen(); });
        }
        if (!channel.isOpen())
            break;
        channel.send(message);
        if (maxBuffered)
            *maxBuffered = std::max(*maxBuffered, channel.bufferedAmount());
        mbedtls_sha256_update_ret(&sha, reinterpret_cast<const unsigned char*>(message.data()), n);
        sent += n;
    }
    std::array<unsigned char, 32> digest{};
    mbedtls_sha256_finish_ret(&sha, digest.data());
    mbedtls_sha256_free(&sha);
    return digest;
}

// Counts and hashes what a channel receives; `done` is set once `expected` bytes arrived.
struct Sink {
    explicit Sink(std::size_t expectedBytes) : expected(expectedBytes) {
        mbedtls_sha256_init(&sha);
        mbedtls_sha256_starts_ret(&sha, 0);
    }
    ~Sink() { mbedtls_sha256_free(&sha); }
    void take(const message_variant& m) {
        const auto& b = std::get<binary>(m);
        mbedtls_sha256_update_ret(&sha, reinterpret_cast<const unsigned char*>(b.data()), b.size());
        received += b.size();
        maxMessage = std::max(maxMessage, b.size());
        if (received >= expected) {
            mbedtls_sha256_finish_ret(&sha, digest.data());
            done.set();
        }
    }
    mbedtls_sha256_context sha;
    std::size_t expected;
    std::size_t received = 0;
    std::size_t maxMessage = 0;
    std::array<unsigned char, 32> digest{};
    Latch done;
};

void openPair(EchoPair& pair, UdpRelay* relay = nullptr) {
    ASSERT_TRUE(negotiate(pair.offerer, pair.answerer, relay));
    ASSERT_TRUE(pair.opened.wait());
    ASSERT_TRUE(pair.remoteOpened.wait());
}

TEST(PeerPair, SixtyFourMebibytesArriveIntactUnderBackpressure) {
    EchoPair pair(false);
    openPair(pair);
    constexpr std::size_t kTotal = 64u << 20;
    Sink sink(kTotal);
    pair.remote->onMessage([&](message_variant m) { sink.take(m); });
    std::size_t maxBuffered = 0;
    auto sent = sendPattern(*pair.channel, kTotal, 16384, &maxBuffered);
    ASSERT_TRUE(sink.done.wait(60s)) << sink.received << " of " << kTotal;
    EXPECT_EQ(sink.digest, sent);
    EXPECT_EQ(sink.maxMessage, 16384u);
    // The sender waited for the buffer instead of queueing everything.
    EXPECT_LE(maxBuffered, (1u << 20) + 16384u);
}

TEST(PeerPair, MessagesSurviveALossyRelay) {
    UdpRelay relay;
    relay.dropPercent = 3;
    relay.duplicatePercent = 3;
    relay.reorder = true;
    EchoPair pair(false);
    openPair(pair, &relay);
    constexpr std::size_t kTotal = 2u << 20;
    Sink sink(kTotal);
    pair.remote->onMessage([&](message_variant m) { sink.take(m); });
    auto sent = sendPattern(*pair.channel, kTotal, 16384);
    ASSERT_TRUE(sink.done.wait(30s)) << sink.received << " of " << kTotal;
    EXPECT_EQ(sink.digest, sent);
    EXPECT_GT(relay.forwarded.load(), 0u);
}

TEST(PeerPair, TextAndEmptyMessagesKeepTheirKind) {
    EchoPair pair;
    std::mutex m;
    std::vector<message_variant> echoed;
    Latch three;
    pair.channel->onMessage([&](message_variant v) {
        std::lock_guard lock(m);
        echoed.push_back(std::move(v));
        if (echoed.size() == 3)
            three.set();
    });
    openPair(pair);
    pair.channel->send(std::string("hello"));
    pair.channel->send(std::string());
    pair.channel->send(binary());
    ASSERT_TRUE(three.wait());
    std::lock_guard lock(m);
    EXPECT_EQ(std::get<std::string>(echoed[0]), "hello");
    EXPECT_EQ(std::get<std::string>(echoed[1]), "");
    EXPECT_TRUE(std::get<binary>(echoed[2]).empty());
}

TEST(PeerPair, ACutPathFailsBothSidesAndClosesTheirChannels) {
    UdpRelay relay;
    EchoPair pair;
    Latch offererFailed, channelClosed;
    pair.offerer.onStateChange([&](PeerConnection::State s) {
        if (s == PeerConnection::State::Failed)
            offererFailed.set();
    });
    pair.channel->onClosed([&] { channelClosed.set(); });
    openPair(pair, &relay);
    relay.cut = true;
    EXPECT_TRUE(offererFailed.wait(15s));
    EXPECT_TRUE(channelClosed.wait(5s));
    EXPECT_FALSE(pair.channel->isOpen());
    EXPECT_THROW(pair.channel->send(std::string("late")), std::runtime_error);
}

TEST(PeerPair, CloseFromInsideAMessageCallbackEndsTheConnection) {
    EchoPair pair;
    Latch closedState, remoteClosed;
    pair.offerer.onStateChange([&](PeerConnection::State s) {
        if (s == PeerConnection::State::Closed)
            closedState.set();
    });
    pair.channel->onMessage([&](message_variant) { pair.offerer.close(); });
    openPair(pair);
    pair.remote->onClosed([&] { remoteClosed.set(); });
    pair.channel->send(std::string("ping"));
    EXPECT_TRUE(closedState.wait());
    EXPECT_TRUE(remoteClosed.wait(10s));  // the far side learns of it too
    EXPECT_EQ(pair.offerer.state(), PeerConnection::State::Closed);
}

TEST(PeerPair, ClosingAChannelReachesTheFarSide) {
    EchoPair pair;
    Latch localClosed, remoteClosed;
    openPair(pair);
    pair.channel->onClosed([&] { localClosed.set(); });
    pair.remote->onClosed([&] { remoteClosed.set(); });
    pair.channel->close();
    EXPECT_TRUE(localClosed.wait());
    EXPECT_TRUE(remoteClosed.wait());
    EXPECT_EQ(pair.offerer.state(), PeerConnection::State::Connected);  // the connection stays
}

TEST(PeerPair, AChannelOpenedByTheFarSideIsRefused) {
    // The refusal can come back before the callbacks are in place: a channel closed by then
    // counts as closed, and its close may still be reported after the test has seen it, so
    // what the callbacks touch is declared before the pair, which joins its worker first.
    Latch closed;
    std::atomic<bool> opened{false};
    EchoPair pair;
    openPair(pair);
    auto extra = pair.answerer.createDataChannel("uninvited");
    extra->onOpen([&] { opened = true; });
    extra->onClosed([&] { closed.set(); });
    if (extra->isClosed())
        closed.set();
    EXPECT_TRUE(closed.wait());
    EXPECT_FALSE(opened);
    EXPECT_FALSE(extra->isOpen());
}

TEST(PeerPair, AMessageAboveTheLocalLimitIsAnErrorOfItsChannel) {
    PeerConnection offerer(loopbackConfig());
    PeerConnection answerer(loopbackConfig());
    auto channel = offerer.createDataChannel("control-v1");
    std::shared_ptr<DataChannel> remote;
    Latch opened, remoteOpened, remoteError, remoteClosed;
    std::string errorText;
    answerer.onDataChannel([&](std::shared_ptr<DataChannel> dc) {
        remote = dc;
        dc->onError([&](std::string text) {
            errorText = text;
            remoteError.set();
        });
        dc->onClosed([&] { remoteClosed.set(); });
        remoteOpened.set();
    });
    channel->onOpen([&] { opened.set(); });
    std::string offer = completeLocalDescription(offerer, Description::Type::Offer);
    answerer.setRemoteDescription(*Description::parse(rewriteCandidates(offer), Description::Type::Offer));
    std::string answer = completeLocalDescription(answerer, Description::Type::Answer);
    // The answerer accepts 16384 bytes; tell the offerer it takes more.
    auto at = answer.find("a=max-message-size:16384");
    ASSERT_NE(at, std::string::npos);
    answer.replace(at, 24, "a=max-message-size:65536");
    offerer.setRemoteDescription(*Description::parse(rewriteCandidates(answer), Description::Type::Answer));
    ASSERT_TRUE(opened.wait());
    ASSERT_TRUE(remoteOpened.wait());
    channel->send(binary(20000));
    EXPECT_TRUE(remoteError.wait());
    EXPECT_EQ(errorText, "Message size exceeds limit");
    EXPECT_TRUE(remoteClosed.wait());
}

TEST(PeerPair, AnAnswerNamingAnotherFingerprintFailsTheHandshake) {
    LogCapture logs;
    EchoPair pair;
    Latch failed;
    pair.offerer.onStateChange([&](PeerConnection::State s) {
        if (s == PeerConnection::State::Failed)
            failed.set();
    });
    std::string offer = completeLocalDescription(pair.offerer, Description::Type::Offer);
    pair.answerer.setRemoteDescription(*Description::parse(rewriteCandidates(offer), Description::Type::Offer));
    std::string answer = completeLocalDescription(pair.answerer, Description::Type::Answer);
    auto at = answer.find("a=fingerprint:sha-256 ");
    ASSERT_NE(at, std::string::npos);
    char& c = answer[at + 22];
    c = c == 'A' ? 'B' : 'A';
    pair.offerer.setRemoteDescription(*Description::parse(rewriteCandidates(answer), Description::Type::Answer));
    EXPECT_TRUE(failed.wait());
    EXPECT_FALSE(pair.opened.isSet());
    EXPECT_FALSE(logs.matching("KO_SAFE_DTLS_VERIFY_ERROR code=-9984").empty());
    EXPECT_TRUE(logs.matching("KO_SAFE_DTLS_PHASE=handshake_complete").size() <= 1u);
}

TEST(PeerPair, UnusableRemoteDescriptionsAreRefusedCleanly) {
    PeerConnection offerer(loopbackConfig());
    offerer.createDataChannel("control-v1");
    std::string offer = completeLocalDescription(offerer, Description::Type::Offer);
    EXPECT_FALSE(Description::parse("v=0\r\nm=audio 9 RTP/AVP 0\r\n", Description::Type::Answer));
    // An answer must pick a DTLS role; "actpass" does not.
    auto echoed = Description::parse(offer, Description::Type::Answer);
    ASSERT_TRUE(echoed);
    EXPECT_THROW(offerer.setRemoteDescription(*echoed), std::invalid_argument);
    // A second offer-side description is not an answer either.
    auto asOffer = Description::parse(offer, Description::Type::Offer);
    EXPECT_THROW(offerer.setRemoteDescription(*asOffer), std::invalid_argument);
}

}  // namespace
}  // namespace koc::rtc::test

namespace koc::rtc::test {
namespace {

TEST(PeerPair, TheAssociationWritesItsPhasesAndOneSummaryPerTransport) {
    LogCapture logs;
    {
        EchoPair pair;
        openPair(pair);
    }  // both connections closed and destroyed
    auto lines = logs.lines();
    auto summaries = logs.matching("KO_SAFE_SCTP_HANDSHAKE id=");
    ASSERT_EQ(summaries.size(), 2u);  // one per transport, although each was also closed and destroyed
    std::vector<std::uint64_t> ids;
    for (auto& s : summaries)
        ids.push_back(std::stoull(s.substr(s.find("id=") + 3)));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids[1], ids[0] + 1);  // ids are taken one after another
    // Per transport: start, summary, the library's "SCTP connected", complete.
    auto starts = positions(lines, "KO_SAFE_SCTP_PHASE=association_start");
    auto connected = positions(lines, "SCTP connected");
    auto completes = positions(lines, "KO_SAFE_SCTP_PHASE=association_complete");
    auto summaryAt = positions(lines, "KO_SAFE_SCTP_HANDSHAKE");
    ASSERT_EQ(starts.size(), 2u);
    ASSERT_EQ(completes.size(), 2u);
    ASSERT_EQ(connected.size(), 2u);
    // The order holds per transport, so it holds for the k-th of each kind too.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_LT(starts[i], summaryAt[i]);
        EXPECT_LT(summaryAt[i], connected[i]);
        EXPECT_LT(connected[i], completes[i]);
    }
    for (auto& s : summaries) {
        EXPECT_NE(s.find("in_init_count=1 "), std::string::npos) << s;
        EXPECT_NE(s.find("out_init_count=1 "), std::string::npos) << s;  // cookies depend on who came up first
    }
    EXPECT_TRUE(logs.matching("KO_SAFE_SCTP_ERROR").empty());
}

// Each transport writes its summary once, when it is closed while Connecting; destroying it
// afterwards writes nothing more.
TEST(PeerPair, ClosingWhileTheAssociationConnectsWritesOneSummary) {
    LogCapture logs;
    UdpRelay relay;
    relay.dropApplicationData = true;  // the handshake cannot finish
    auto summaryIds = [&] {
        std::multiset<std::uint64_t> ids;
        for (auto& s : logs.matching("KO_SAFE_SCTP_HANDSHAKE id="))
            ids.insert(std::stoull(s.substr(s.find("id=") + 3)));
        return ids;
    };
    {
        EchoPair pair;
        ASSERT_TRUE(negotiate(pair.offerer, pair.answerer, &relay));
        ASSERT_TRUE(logs.waitFor("KO_SAFE_SCTP_PHASE=association_start", 10s, 2));
        EXPECT_TRUE(summaryIds().empty());
        pair.offerer.close();
        pair.answerer.close();
        const auto ids = summaryIds();
        ASSERT_EQ(ids.size(), 2u);
        EXPECT_EQ(std::set<std::uint64_t>(ids.begin(), ids.end()).size(), 2u) << "one summary per transport";
    }
    EXPECT_EQ(summaryIds().size(), 2u);
    EXPECT_TRUE(logs.matching("KO_SAFE_SCTP_PHASE=association_complete").empty());
}

}  // namespace
}  // namespace koc::rtc::test
