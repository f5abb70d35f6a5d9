// Datagram protection: key derivation and sealing against values computed apart from this
// code, the replay window, and the checks of the opening path through the receive handler.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device-sim/udp/sim_udp_sender.h"
#include "udp/udp_crypto.h"
#include "udp/udp_receive_handler.h"
#include "udp/udp_wire.h"

namespace koc::udp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes two lower-case digits for each byte, high half first, so 0x4b becomes "4b" and the result
// can be compared with the literals below.
std::string hex(const std::uint8_t* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Gives 32 consecutive byte values that wrap past 255: from 0xF0, the entry at index 16 is 0x00.
// Different starting values give the tests different salts, which they need because a key and salt
// pair can be initialised only once per process.
std::array<std::uint8_t, 32> counting(std::uint8_t from) {
    std::array<std::uint8_t, 32> a{};
    for (int i = 0; i < 32; ++i) a[i] = std::uint8_t(from + i);
    return a;
}

TEST(UdpKeys, KnownAnswers) {
    UdpKey key;
    derivePsk("13572468", key);
    EXPECT_EQ(hex(key.bytes.data(), 32), "717ef5579a129a1cd9a65ff8893844c154d64049728156737a3245d89a461413");
    const auto salt = counting(0);
    DirectionKeys keys;
    // Deriving the keys does not use up the pair. The heartbeat test below can therefore still
    // call init() with this same secret and salt.
    deriveDirectionKeys(key.bytes.data(), salt.data(), keys);
    EXPECT_EQ(hex(keys.clientToDevice.bytes.data(), 32),
              "d02d379c1d2e490260d1abbada8bfc77c1a41ba1ce18e1df6d98f14fd15aa436");
    // Each direction has its own key, so a sequence number that both sides use never meets the
    // same key twice.
    EXPECT_NE(keys.clientToDevice.bytes, keys.deviceToClient.bytes);

    // The simulator derives the same digests with its own code.
    sim::SimUdpCrypto simCrypto(key.bytes, salt);
    EXPECT_EQ(simCrypto.clientToDeviceDigest(), keys.clientToDevice.bytes);
    EXPECT_EQ(simCrypto.deviceToClientDigest(), keys.deviceToClient.bytes);
}

// Follows one heartbeat the whole way: sealed by the client, compared byte for byte, opened and
// echoed by the simulated device, then opened again by the client. Key, salt, token, session id
// and sequence number are all fixed, so the sealed bytes are too.
TEST(UdpSealing, HeartbeatKnownAnswerAndPeerOpensIt) {
    UdpKey key;
    derivePsk("13572468", key);
    const auto salt = counting(0);
    UdpCryptoSession crypto;
    ASSERT_TRUE(crypto.init(key.bytes.data(), salt.data()));
    UdpSendSequence seq;
    const UdpToken token = counting(0x20);
    const auto payload = buildHeartbeat(token, 1000, 0, -1);
    const auto datagram = sealDatagram(crypto, seq, 4, 0x0102030405060708ull, payload.data(), payload.size());
    ASSERT_TRUE(datagram);
    // The first 16 bytes are the clear header: magic, version 2, type 4, sequence number 1 and the
    // session id, the last two in little-endian order. The 24 sealed payload bytes and the 16-byte
    // tag follow, 56 bytes in all.
    EXPECT_EQ(hex(datagram->data(), datagram->size()),
              "4b550204010000000807060504030201"
              "81af087bc6fe8f535e61e4007cdeecc7995ec6e13f232515"
              "47353c0bdee51181930240c27dc4e3a5");

    // The simulated device opens it and echoes; the echo opens on the client's side.
    sim::SimUdpSender device({0x0102030405060708ull, token, salt, key.bytes});
    const auto answers = device.answer(datagram->data(), datagram->size());
    ASSERT_EQ(answers.size(), 1u);
    // The overhead of 32 bytes is the 16-byte header plus the 16-byte tag.
    Bytes plain(answers[0].size() - 32);
    // open() takes the sequence number from header bytes 4 to 7, then the header, then everything
    // from byte 16 on, with the tag still attached.
    ASSERT_TRUE(crypto.open(std::uint32_t(loadLe32(answers[0].data() + 4)), answers[0].data(), answers[0].data() + 16,
                            answers[0].size() - 16, plain.data()));
    // The echo carries back the 1000 that was given to buildHeartbeat().
    EXPECT_EQ(parseHeartbeatEcho(plain.data(), plain.size()), 1000u);

    // The same (key, salt) never seals again in this process: its nonces are spent.
    UdpCryptoSession again;
    EXPECT_FALSE(again.init(key.bytes.data(), salt.data()));
    EXPECT_FALSE(again.ready());
}

TEST(UdpSealing, SizeLimitsAndSequence) {
    UdpKey key;
    derivePsk("size-limits", key);
    const auto salt = counting(0x40);
    UdpCryptoSession crypto;
    ASSERT_TRUE(crypto.init(key.bytes.data(), salt.data()));
    UdpSendSequence seq;
    const Bytes big(2017, 0xAB);
    // 2016 payload bytes plus 32 of overhead fill the 2048-byte limit exactly. The buffer holds
    // one byte more, so the refused call with 2017 still points at real memory.
    const auto max = sealDatagram(crypto, seq, 6, 9, big.data(), 2016);
    ASSERT_TRUE(max);
    EXPECT_EQ(max->size(), 2048u);
    EXPECT_EQ(loadLe32(max->data() + 4), 1u);
    EXPECT_FALSE(sealDatagram(crypto, seq, 6, 9, big.data(), 2017));
    EXPECT_FALSE(sealDatagram(crypto, seq, 6, 9, big.data(), 0));
    // Refusals before sealing keep the number; the next seal carries 2.
    const auto next = sealDatagram(crypto, seq, 6, 9, big.data(), 10);
    ASSERT_TRUE(next);
    EXPECT_EQ(loadLe32(next->data() + 4), 2u);
}

TEST(UdpSealing, AFailedSealNamesTheNumberItConsumed) {
    UdpKey key;
    derivePsk("failed-seal", key);
    const auto salt = counting(0x60);
    UdpCryptoSession crypto;
    ASSERT_TRUE(crypto.init(key.bytes.data(), salt.data()));
    const Bytes payload(28, 0x11);
    struct Step {
        bool sealed;
        std::uint64_t taken;
    };
    auto seal = [&](UdpSendSequence& seq) {
        // Cleared before each call, so a number left over from an earlier step cannot pass for a
        // new one.
        std::uint64_t taken = 0;
        const bool sealed = sealDatagram(crypto, seq, 4, 9, payload.data(), payload.size(), &taken).has_value();
        return Step{sealed, taken};
    };
    // The last numbers of a session, then past them: the failure names what was consumed.
    UdpSendSequence last(0xFFFFFFFFull);
    const Step atTheEnd = seal(last);
    EXPECT_TRUE(atTheEnd.sealed);
    EXPECT_EQ(atTheEnd.taken, 0xFFFFFFFFull);
    const Step pastTheEnd = seal(last);
    EXPECT_FALSE(pastTheEnd.sealed);
    EXPECT_EQ(pastTheEnd.taken, 0x100000000ull);
    // A session that can no longer seal: each failed attempt still consumed its number.
    UdpSendSequence seq;
    EXPECT_EQ(seal(seq).taken, 1u);
    // Releasing the session makes sealing fail after the number has been taken, so the two failed
    // attempts use up 2 and 3.
    crypto.release();
    const Step first = seal(seq), second = seal(seq);
    EXPECT_FALSE(first.sealed);
    EXPECT_EQ(first.taken, 2u);
    EXPECT_EQ(second.taken, 3u);
}

TEST(UdpSealing, SequenceStopsBeforeItWraps) {
    UdpSendSequence seq(0xFFFFFFFEull);
    EXPECT_EQ(seq.take(), 0xFFFFFFFEu);
    EXPECT_EQ(seq.take(), 0xFFFFFFFFu);
    EXPECT_EQ(seq.take(), std::nullopt);  // 0 and then 1 again would repeat nonces
    EXPECT_EQ(seq.take(), std::nullopt);
    // A reset repeats numbers that were already used, so it must go together with a new key or
    // salt.
    seq.reset();
    EXPECT_EQ(seq.take(), 1u);
}

TEST(UdpReplay, WindowTable) {
    struct Step {
        std::uint32_t seq;
        bool accepted;
    };
    // The window reaches 2047 numbers behind the highest one seen: after 5000, 2953 is accepted
    // and 2952, at a distance of 2048, is refused. The third case jumps far ahead and checks that
    // no old marks make 4999 look seen. The fourth treats 0 as the successor of 0xFFFFFFFF, so the
    // order is kept across the wrap.
    const std::vector<std::vector<Step>> cases = {
        {{100, true}, {98, true}, {99, true}, {99, false}},
        {{5000, true}, {2952, false}, {2953, true}, {2953, false}},
        {{10, true}, {5000, true}, {10, false}, {4999, true}},
        {{0xFFFFFFFFu, true}, {0, true}, {0xFFFFFFFFu, false}, {0xFFFFFFFEu, true}},
        {{7, true}, {7, false}, {8, true}, {7, false}, {6, true}},
        {{1, true}, {2049, true}, {1, false}, {2, true}},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        // Each case gets a fresh window, since the first number accepted sets the point from which
        // all later distances are measured.
        UdpReplayWindow w;
        for (std::size_t i = 0; i < cases[c].size(); ++i)
            EXPECT_EQ(w.accept(cases[c][i].seq), cases[c][i].accepted) << "case " << c << " step " << i;
    }
    UdpReplayWindow w;
    ASSERT_TRUE(w.accept(50));
    w.reset();
    EXPECT_TRUE(w.accept(50));  // a reset window starts again
}

// One session of the receive handler against the simulated device.
struct HandlerFixture : ::testing::Test, UdpReceiveEvents {
    // All the fixture's tests share one key, so each instance takes the next salt; with a repeated
    // one, init() in SetUp() would refuse the pair.
    static inline std::uint8_t saltSeed = 0x80;
    UdpKey key;
    std::array<std::uint8_t, 32> salt = counting(saltSeed++);
    UdpToken token = counting(0x11);
    std::uint64_t sessionId = 0x1122334455667788ull;
    UdpCryptoSession crypto;
    UdpReceiveHandler handler;
    std::unique_ptr<sim::SimUdpSender> device;
    std::vector<CompletedFrame> frames;
    std::vector<std::uint64_t> echoes;

    void SetUp() override {
        derivePsk("handler", key);
        ASSERT_TRUE(crypto.init(key.bytes.data(), salt.data()));
        device = std::make_unique<sim::SimUdpSender>(sim::SimUdpMaterial{sessionId, token, salt, key.bytes});
        // The session id and token must be the ones the simulated device was given. The last flag
        // turns frame repair on.
        handler.begin({sessionId, token, true, true});
    }
    void onFrame(bool, CompletedFrame&& f) override { frames.push_back(std::move(f)); }
    void onHeartbeatEcho(std::uint64_t sent) override { echoes.push_back(sent); }
    // The crypto session is passed in with each datagram, so a test that releases it changes what
    // the handler meets next.
    UdpReceiveHandler::Result feed(const Bytes& d, std::uint64_t nowUs = 1'000'000) {
        return handler.handleDatagram(crypto, d.data(), d.size(), nowUs, *this);
    }
    // An echo carries the first 8 bytes of the token, then the sent time as a little-endian 64-bit
    // number, here 777, and zeros up to 24 bytes.
    Bytes echoPayload() const {
        Bytes p(token.begin(), token.begin() + 8);
        p.resize(24, 0);
        storeLe64(p.data() + 8, 777);
        return p;
    }
};

TEST_F(HandlerFixture, FlippedBitsAreDecryptFailuresAndLeaveTheWindow) {
    // The temporary payload lives until the end of the full expression, so its pointer stays valid
    // throughout the call.
    const Bytes good = device->sealWithSeq(5, 40, echoPayload().data(), 24);
    struct Flip {
        const char* what;
        std::size_t at;
    };
    // The datagram is 56 bytes long, so offset 55 is the last byte of the tag. Flipping byte 7
    // turns sequence number 40 into 16777256; had the window recorded that before authentication,
    // the genuine 40 would be far too old and lost.
    const Flip flips[] = {{"seq", 4}, {"seq high byte", 7}, {"body", 20}, {"tag", 55}};
    for (const Flip& f : flips) {
        Bytes bad = good;
        bad[f.at] ^= 0x01;
        const auto before = handler.counters().decryptFailures.load();
        const auto r = feed(bad);
        EXPECT_EQ(r, UdpReceiveHandler::Result::Dropped) << f.what;
        EXPECT_EQ(handler.counters().decryptFailures.load(), before + 1) << f.what;
    }
    EXPECT_TRUE(echoes.empty());
    // Seq 40 was never recorded by the failures: the genuine datagram still opens once.
    EXPECT_EQ(feed(good), UdpReceiveHandler::Result::Authenticated);
    // The second copy is stopped by the replay window and adds nothing to the decryption failures.
    EXPECT_EQ(feed(good), UdpReceiveHandler::Result::Dropped);
    EXPECT_EQ(handler.counters().replayRejected.load(), 1u);
    EXPECT_EQ(echoes, std::vector<std::uint64_t>{777});
}

TEST_F(HandlerFixture, HostileDatagramsChangeOnlyTheirCounter) {
    const Bytes echo = device->sealWithSeq(5, 3, echoPayload().data(), 24);
    Bytes wrongToken = echoPayload();
    wrongToken[0] ^= 0xFF;
    Bytes wrongSession = echo;
    wrongSession[8] ^= 1;
    Bytes wrongMagic = echo;
    wrongMagic[0] = 'X';
    Bytes wrongVersion = echo;
    wrongVersion[2] = 3;
    Bytes truncated(echo.begin(), echo.end() - 1);
    Bytes ignoredType = echo;
    // Type 4 is the client's own heartbeat, which the device answers with type 5.
    ignoredType[3] = 4;

    struct Row {
        const char* what;
        Bytes datagram;
        // The expected increase of each counter. Most rows expect none, because they fail on
        // length, header or type before any key is used; the token row decrypts correctly and is
        // turned down only afterwards.
        std::uint64_t wrongSession, decrypt, replay;
    };
    const Row rows[] = {
        {"empty", {}, 0, 0, 0},
        {"15 bytes", Bytes(echo.begin(), echo.begin() + 15), 0, 0, 0},
        {"magic", wrongMagic, 0, 0, 0},
        {"version", wrongVersion, 0, 0, 0},
        {"session", wrongSession, 1, 0, 0},
        {"echo one byte short", truncated, 0, 0, 0},
        {"type the client ignores", ignoredType, 0, 0, 0},
        {"token", device->sealWithSeq(5, 4, wrongToken.data(), 24), 0, 0, 0},
        {"oversize", Bytes(2049, 0), 0, 0, 0},
    };
    for (const Row& r : rows) {
        // The order of this snapshot must match the indices used in the three comparisons below.
        const auto before = std::array{handler.counters().wrongSession.load(), handler.counters().decryptFailures.load(),
                                       handler.counters().replayRejected.load()};
        EXPECT_NE(feed(r.datagram), UdpReceiveHandler::Result::Authenticated) << r.what;
        EXPECT_EQ(handler.counters().wrongSession.load() - before[0], r.wrongSession) << r.what;
        EXPECT_EQ(handler.counters().decryptFailures.load() - before[1], r.decrypt) << r.what;
        EXPECT_EQ(handler.counters().replayRejected.load() - before[2], r.replay) << r.what;
    }
    EXPECT_TRUE(echoes.empty());
    // The wrong-token datagram used up seq 4 in the window; seq 3 still opens.
    EXPECT_EQ(feed(device->sealWithSeq(5, 4, echoPayload().data(), 24)), UdpReceiveHandler::Result::Dropped);
    // The altered copies of this echo never reached the window, so 3 is still unused, and it lies
    // only one behind 4.
    EXPECT_EQ(feed(echo), UdpReceiveHandler::Result::Authenticated);
    EXPECT_EQ(echoes.size(), 1u);
}

TEST_F(HandlerFixture, StatusRepliesNeedFrameRepairOn) {
    Bytes reply(token.begin(), token.begin() + 8);
    reply.resize(29, 0);
    storeLe32(reply.data() + 8, 5);
    reply[12] = 3;
    // Begins the session again with frame repair off, replacing the setting from SetUp().
    handler.begin({sessionId, token, true, false});
    const auto before = handler.counters().decryptFailures.load();
    Bytes tampered = device->seal(10, reply.data(), reply.size());
    // Offset 30 lies inside the sealed body, so an attempt to decrypt would fail and be counted.
    // The unchanged counter thus shows that the type was refused first.
    tampered[30] ^= 1;
    EXPECT_EQ(feed(tampered), UdpReceiveHandler::Result::Dropped);
    EXPECT_EQ(handler.counters().decryptFailures.load(), before);  // dropped before decryption
}

TEST_F(HandlerFixture, NoCryptoSessionEndsTheDrainOnMediaAndEchoes) {
    // The simulated device keeps its own keys and can still seal; only the client's side has lost
    // them.
    crypto.release();
    EXPECT_EQ(feed(device->sealWithSeq(5, 9, echoPayload().data(), 24)), UdpReceiveHandler::Result::NoCrypto);
    const auto chunks = device->videoFrame(1, 1, Bytes(10, 1).data(), 10, 0);
    EXPECT_EQ(feed(chunks[0]), UdpReceiveHandler::Result::NoCrypto);
}

}  // namespace
}  // namespace koc::udp
