// The STUN codec: what it writes parses back, integrity and fingerprint guard the message,
// and broken input of any kind is refused without reading past the bytes.
#include <gtest/gtest.h>

#include <cstring>

#include "crossnet/rtc/stun.h"

namespace koc::rtc::stun {
namespace {

// The round trip, the buffer growth test and the damage cases all start from this request.
// Changing a field here shifts the byte offsets which the damage cases edit.
Message fullRequest() {
    Message m;
    m.messageClass = MessageClass::Request;
    // The id bytes count up from 1, so a shifted, swapped or dropped byte shows in the comparison.
    for (std::size_t i = 0; i < m.transactionId.size(); ++i)
        m.transactionId[i] = std::uint8_t(i + 1);
    m.username = "remote:local";
    m.priority = 0x6E7F00FF;
    m.useCandidate = true;
    m.iceControlling = 0x0102030405060708ull;
    return m;
}

TEST(StunCodec, Crc32HasTheStandardCheckValue) {
    // The array holds a terminating zero as a tenth byte. The length 9 keeps it out of the
    // checksum.
    const char text[] = "123456789";
    EXPECT_EQ(crc32(reinterpret_cast<const std::uint8_t*>(text), 9), 0xCBF43926u);
}

TEST(StunCodec, ARequestRoundTripsWithIntegrityAndFingerprint) {
    auto bytes = serialize(fullRequest(), "password", true);
    // Parsing takes no password. Integrity is a separate step over the raw bytes, so a message
    // that parses is not yet authenticated, and the caller must keep the buffer until
    // checkIntegrity has run.
    auto m = parse(bytes.data(), bytes.size());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->messageClass, MessageClass::Request);
    EXPECT_EQ(m->method, kBinding);
    EXPECT_EQ(m->transactionId, fullRequest().transactionId);
    EXPECT_EQ(m->username, "remote:local");
    EXPECT_EQ(m->priority, 0x6E7F00FFu);
    EXPECT_TRUE(m->useCandidate);
    EXPECT_EQ(m->iceControlling, 0x0102030405060708ull);
    // A role attribute that was never written must come back unset, not as zero.
    EXPECT_FALSE(m->iceControlled);
    EXPECT_TRUE(m->hasFingerprint);
    EXPECT_TRUE(checkIntegrity(bytes.data(), bytes.size(), *m, "password"));
    EXPECT_FALSE(checkIntegrity(bytes.data(), bytes.size(), *m, "Password"));
}

TEST(StunCodec, MappedAddressesOfBothFamiliesRoundTrip) {
    for (const char* host : {"192.0.2.33", "2001:db8::7"}) {
        Message m;
        m.messageClass = MessageClass::Success;
        // An IPv6 address is XORed with the transaction id as well as the magic cookie, an IPv4
        // address with the cookie alone. A nonzero id makes a missing XOR on either side visible.
        m.transactionId.fill(0x5A);
        m.mappedAddress = Address::fromNumeric(host, 40000);
        auto bytes = serialize(m, "", false);
        auto back = parse(bytes.data(), bytes.size());
        ASSERT_TRUE(back && back->mappedAddress) << host;
        EXPECT_EQ(back->mappedAddress->host(), host);
        EXPECT_EQ(back->mappedAddress->port(), 40000);
    }
}

// The address is XORed with the header while the buffer is still growing; every username
// length puts the address across the buffer's growth at some point, with the attributes after
// it and the integrity and fingerprint over all of them.
TEST(StunCodec, TheMappedAddressSurvivesTheBufferGrowingUnderIt) {
    for (const char* host : {"192.0.2.33", "2001:db8::7"}) {
        // Consecutive lengths also pass through each padding case: usernames of 1, 2, 3 and 4
        // bytes need 3, 2, 1 and 0 bytes of fill.
        for (std::size_t length = 1; length <= 513; ++length) {
            Message m = fullRequest();
            m.messageClass = MessageClass::Success;
            m.username.assign(length, 'u');
            m.mappedAddress = Address::fromNumeric(host, 40000);
            // The message now carries both ICE role attributes. The codec accepts the pair, so it
            // leaves a role conflict for its caller to judge.
            m.iceControlled = 0x1112131415161718ull;
            auto bytes = serialize(m, "password", true);
            auto back = parse(bytes.data(), bytes.size());
            ASSERT_TRUE(back && back->mappedAddress) << host << " after " << length;
            ASSERT_EQ(back->mappedAddress->host(), host) << "after " << length;
            ASSERT_EQ(back->mappedAddress->port(), 40000) << host << " after " << length;
            ASSERT_TRUE(checkIntegrity(bytes.data(), bytes.size(), *back, "password"));
        }
    }
}

TEST(StunCodec, ErrorResponsesCarryTheirCode) {
    // STUN stores a code as its hundreds and the remainder: 487 travels as 4 and 87. 599 has the
    // largest remainder, 99.
    for (unsigned code : {400u, 420u, 487u, 599u}) {
        Message m;
        m.messageClass = MessageClass::Error;
        m.errorCode = code;
        auto bytes = serialize(m, "", true);
        auto back = parse(bytes.data(), bytes.size());
        ASSERT_TRUE(back);
        EXPECT_EQ(back->messageClass, MessageClass::Error);
        EXPECT_EQ(back->errorCode, code);
    }
}

TEST(StunCodec, BrokenMessagesAreRefused) {
    auto good = serialize(fullRequest(), "password", true);
    // Offsets follow the STUN layout: bytes 2 and 3 hold the message length, 4 to 7 the magic
    // cookie, and the first attribute starts at 20 with its own length at 22 and 23. Setting byte
    // 22 to 0xFF makes that attribute claim at least 65280 bytes.
    struct Case {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> damage;
    } cases[] = {
        {"truncated by one byte", [](auto& b) { b.pop_back(); }},
        {"header length too long", [](auto& b) { b[3] = std::uint8_t(b[3] + 4); }},
        {"length not a multiple of four", [](auto& b) { b[3] = std::uint8_t(b[3] - 1); }},
        {"wrong magic cookie", [](auto& b) { b[4] ^= 1; }},
        {"flipped byte under the fingerprint", [](auto& b) { b[25] ^= 0x20; }},
        {"attribute running past the end", [](auto& b) { b[22] = 0xFF; }},
        {"first bits set", [](auto& b) { b[0] |= 0x80; }},
        {"empty", [](auto& b) { b.clear(); }},
    };
    for (auto& c : cases) {
        // Every case damages a fresh copy, so the faults don't add up. An edit to the header or an
        // attribute also breaks the fingerprint, so a case proves that the message is refused, not
        // which check refused it.
        auto bytes = good;
        c.damage(bytes);
        EXPECT_FALSE(parse(bytes.data(), bytes.size())) << c.what;
    }
}

TEST(StunCodec, AnErrorResponseWithoutACodeIsRefused) {
    Message m;
    m.messageClass = MessageClass::Error;
    // Serializing does not insist on a code, which lets the test build the message that parse has
    // to refuse.
    auto bytes = serialize(m, "", false);
    EXPECT_FALSE(parse(bytes.data(), bytes.size()));
}

TEST(StunCodec, DtlsRecordsAreNotTakenForStun) {
    // 22 is a DTLS handshake record, followed by the version bytes of DTLS 1.2. Its two top bits
    // are clear as in STUN, so the first-bits test alone would let it through; the bytes where the
    // magic cookie belongs are zero.
    std::uint8_t record[32] = {22, 0xFE, 0xFD};
    EXPECT_FALSE(looksLikeStun(record, sizeof record));
}

}  // namespace
}  // namespace koc::rtc::stun
