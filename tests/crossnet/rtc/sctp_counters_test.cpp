// The handshake chunk counters: what they count, where they stop, and the summary line.
#include <gtest/gtest.h>

#include "crossnet/rtc/sctp_counters.h"

namespace koc::rtc {
namespace {

// A packet: the 12-byte common header, then chunks of (type, declared length, padded).
std::vector<std::uint8_t> packet(std::initializer_list<std::pair<std::uint8_t, std::uint16_t>> chunks, bool padLast = true) {
    // The common header stays all zero, so the counter is exercised without real ports, tag or
    // checksum.
    std::vector<std::uint8_t> p(12, 0);
    std::size_t i = 0;
    for (auto [type, length] : chunks) {
        std::size_t start = p.size();
        // A chunk takes at least its 4 header bytes even when it declares fewer. {1, 3} gives 4
        // bytes on the wire that claim to be 3, which the malformed case below needs.
        p.resize(start + std::max<std::size_t>(length, 4));
        p[start] = type;
        p[start + 2] = std::uint8_t(length >> 8);
        p[start + 3] = std::uint8_t(length);
        bool last = ++i == chunks.size();
        // Padding brings the packet to a multiple of four without touching the declared length: a
        // chunk of 9 takes 12 bytes. With padLast false the final chunk ends where its length
        // says, so {1, 21} leaves the packet unaligned.
        if (!last || padLast)
            while (p.size() % 4)
                p.push_back(0);
    }
    return p;
}

TEST(SctpCounters, CountsTheFourHandshakeChunksByDirection) {
    HandshakeCounters c;
    // Types 1, 2, 10 and 11 are INIT, INIT ACK, COOKIE ECHO and COOKIE ACK. Type 0 is DATA, which
    // has no slot of its own. Both calls read the same packet, so the halves differ by direction
    // alone.
    auto p = packet({{1, 20}, {2, 30}, {10, 9}, {11, 4}, {0, 100}});
    countHandshakeChunks(c, p.data(), p.size(), PacketDirection::Inbound);
    countHandshakeChunks(c, p.data(), p.size(), PacketDirection::Outbound);
    // Each chunk kind owns two neighbouring entries, inbound at the even index and outbound right
    // after it. The 30 bytes of the INIT ACK therefore appear at 2 + 1 = 3 for the outbound call.
    for (std::size_t slot : {0u, 2u, 4u, 6u})
        for (std::size_t dir : {0u, 1u})
            EXPECT_EQ(c.counts[slot + dir].load(), 1u);
    EXPECT_EQ(c.bytes[0].load(), 20u);
    EXPECT_EQ(c.bytes[3].load(), 30u);
    EXPECT_EQ(c.bytes[4].load(), 9u);  // the declared length, padding not included
    EXPECT_EQ(c.bytes[7].load(), 4u);
}

TEST(SctpCounters, MalformedPacketsCountNothingBeyondTheFault) {
    // Only type 1 chunks are used, so the inbound INIT entry tells how far the walk got. The
    // packet cut to 24 bytes has 12 left after its header while its chunk declares 20, so it
    // counts 0. The unpadded 21-byte chunk is complete and still counts.
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::uint32_t initCount;
    } cases[] = {
        {"shorter than the header", std::vector<std::uint8_t>(11, 0), 0},
        {"chunk length 3", packet({{1, 3}}), 0},
        {"chunk longer than the packet", [] { auto p = packet({{1, 20}}); p.resize(24); return p; }(), 0},
        {"last chunk without its padding", packet({{1, 20}, {1, 21}}, false), 2},
        {"40 chunks, 32 examined", [] {
             std::vector<std::uint8_t> p(12, 0);
             for (int i = 0; i < 40; ++i)
                 p.insert(p.end(), {1, 0, 0, 4});
             return p;
         }(), 32},
    };
    for (auto& k : cases) {
        HandshakeCounters c;
        countHandshakeChunks(c, k.bytes.data(), k.bytes.size(), PacketDirection::Inbound);
        EXPECT_EQ(c.counts[0].load(), k.initCount) << k.what;
    }
    HandshakeCounters c;
    countHandshakeChunks(c, nullptr, 100, PacketDirection::Inbound);
    EXPECT_EQ(c.counts[0].load(), 0u);
}

TEST(SctpCounters, CountsAndBytesSaturate) {
    HandshakeCounters c;
    // 65535 is the largest length a chunk can declare. After 300 calls the count rests at 255 and
    // the bytes at 255 * 65535 = 16711425, so neither wraps round.
    auto p = packet({{10, 65535}});
    for (int i = 0; i < 300; ++i)
        countHandshakeChunks(c, p.data(), p.size(), PacketDirection::Outbound);
    EXPECT_EQ(c.counts[5].load(), 255u);
    EXPECT_EQ(c.bytes[5].load(), 16711425u);
}

TEST(SctpCounters, NothingIsCountedAfterTheSummary) {
    HandshakeCounters c;
    auto p = packet({{10, 8}});
    countHandshakeChunks(c, p.data(), p.size(), PacketDirection::Inbound);
    c.summaryLogged = true;
    countHandshakeChunks(c, p.data(), p.size(), PacketDirection::Inbound);  // a late retransmission
    EXPECT_EQ(c.counts[4].load(), 1u);
}

TEST(SctpCounters, TheSummaryCarriesEveryCounterInItsFixedOrder) {
    HandshakeCounters c;
    // Only the first and the last entry are set, which pins both ends of the order, while the
    // zeros show that unused counters are still written. The id is the largest 64-bit value and
    // must print unsigned.
    c.counts[0] = 1;
    c.bytes[0] = 86;
    c.counts[7] = 255;
    c.bytes[7] = 16711425;
    EXPECT_EQ(handshakeSummaryLine(18446744073709551615ull, c),
              "KO_SAFE_SCTP_HANDSHAKE id=18446744073709551615 in_init_count=1 in_init_bytes=86 out_init_count=0 "
              "out_init_bytes=0 in_init_ack_count=0 in_init_ack_bytes=0 out_init_ack_count=0 out_init_ack_bytes=0 "
              "in_cookie_echo_count=0 in_cookie_echo_bytes=0 out_cookie_echo_count=0 out_cookie_echo_bytes=0 "
              "in_cookie_ack_count=0 in_cookie_ack_bytes=0 out_cookie_ack_count=255 out_cookie_ack_bytes=16711425");
}

}  // namespace
}  // namespace koc::rtc
