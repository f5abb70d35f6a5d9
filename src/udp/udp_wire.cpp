/*
 * Writes and reads the datagram layouts at fixed byte offsets. The build functions start from
 * zeroed storage, so bytes they do not set go out as zero. Payload builders put the 8-byte token
 * prefix first and leave header and encryption to the caller, while the probe pair works on whole
 * clear datagrams, header included. Parsers check the length before reading fields and return
 * nothing on a mismatch.
 */
#include "udp/udp_wire.h"

#include <algorithm>
#include <cstring>

namespace koc::udp {

namespace {

// Saturates instead of wrapping: 0x100000000 becomes 0xFFFFFFFF, where a plain cast would give 0.
std::uint32_t clamp32(std::uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : std::uint32_t(v); }
// The marker cannot collide with a real value, since a non-negative int32 ends at 0x7FFFFFFF.
std::uint32_t rttField(std::int32_t ms) { return ms < 0 ? 0xFFFFFFFFu : std::uint32_t(ms); }

}  // namespace

PacketHeader buildPacketHeader(UdpPacketType type, std::uint32_t seq, std::uint64_t sessionId) {
    PacketHeader h{};
    h[0] = 'K';
    h[1] = 'U';
    h[2] = kUdpVersion;
    h[3] = static_cast<std::uint8_t>(type);
    storeLe32(h.data() + 4, seq);
    storeLe64(h.data() + 8, sessionId);
    return h;
}

std::optional<ParsedPacketHeader> parsePacketHeader(const std::uint8_t* d, std::size_t length) {
    // The length test must stay first: it stops the evaluation before d[0] to d[2] are read from a
    // short buffer.
    if (length < kUdpHeaderBytes || d[0] != 'K' || d[1] != 'U' || d[2] != kUdpVersion) return std::nullopt;
    return ParsedPacketHeader{d[3], loadLe32(d + 4), loadLe64(d + 8)};
}

std::array<std::uint8_t, 24> buildHeartbeat(const UdpToken& token, std::uint64_t sendMs,
                                            std::uint32_t lastFinishedVideoFrameId, std::int32_t srttMs) {
    std::array<std::uint8_t, 24> p{};
    std::memcpy(p.data(), token.data(), kUdpTokenPrefixBytes);
    // Offset 8 is also where parseHeartbeatEcho reads the time back.
    storeLe64(p.data() + 8, sendMs);
    storeLe32(p.data() + 16, lastFinishedVideoFrameId);
    storeLe32(p.data() + 20, rttField(srttMs));
    return p;
}

std::array<std::uint8_t, 52> buildReceiverReport(const UdpToken& token, const ReceiverReportCounts& c) {
    std::array<std::uint8_t, 52> p{};
    std::memcpy(p.data(), token.data(), kUdpTokenPrefixBytes);
    storeLe32(p.data() + 8, c.reportSeq);
    storeLe32(p.data() + 12, clamp32(c.framesDelivered));
    // Added in 64 bits and clamped afterwards. With 3 gap and 2 timeout drops, the fields from
    // here hold 5, 2 and 3.
    storeLe32(p.data() + 16, clamp32(c.gapDrops + c.timeoutDrops));
    storeLe32(p.data() + 20, clamp32(c.timeoutDrops));
    storeLe32(p.data() + 24, clamp32(c.gapDrops));
    storeLe32(p.data() + 28, clamp32(c.evictDrops));
    storeLe32(p.data() + 32, clamp32(c.integrityDrops));
    storeLe32(p.data() + 36, clamp32(c.fecRecovered));
    storeLe32(p.data() + 40, clamp32(c.repairRequestsSent));
    storeLe32(p.data() + 44, rttField(c.srttMs));
    storeLe32(p.data() + 48, rttField(c.rttVarMs));
    return p;
}

std::vector<std::uint8_t> buildRepairRequest(const UdpToken& token, const RepairRequest& r) {
    // The pair limit also keeps the count within its single byte and the payload at 16 + 4 * 32 =
    // 144 bytes at most.
    if (r.frameId == 0 || r.pairs.empty() || r.pairs.size() > kUdpMaxRepairPairs) return {};
    std::vector<std::uint8_t> p(16 + 4 * r.pairs.size(), 0);
    std::memcpy(p.data(), token.data(), kUdpTokenPrefixBytes);
    storeLe32(p.data() + 8, r.frameId);
    p[12] = static_cast<std::uint8_t>(r.pairs.size());
    for (std::size_t i = 0; i < r.pairs.size(); ++i) {
        // Pairs follow the 16-byte prefix, 4 bytes each: pair 1 has its block index at byte 20 and
        // its chunk index at byte 22.
        storeLe16(p.data() + 16 + 4 * i, r.pairs[i].first);
        storeLe16(p.data() + 18 + 4 * i, r.pairs[i].second);
    }
    return p;
}

std::array<std::uint8_t, 21> buildRepairStatusRequest(const UdpToken& token, std::uint32_t requestId,
                                                      std::uint32_t frameId) {
    std::array<std::uint8_t, 21> p{};
    std::memcpy(p.data(), token.data(), kUdpTokenPrefixBytes);
    storeLe32(p.data() + 8, requestId);
    storeLe32(p.data() + 12, frameId);
    p[16] = 1;
    return p;
}

std::optional<RepairStatusReply> parseRepairStatusReply(const std::uint8_t* p, std::size_t length) {
    if (length != 29) return std::nullopt;
    // Fields are packed without padding, so the frame id starts at odd offset 13 and the pts at
    // 17; the byte-wise loads need no alignment. Bytes 0 to 7 are the token prefix, which the
    // caller compares.
    RepairStatusReply r{loadLe32(p + 8), p[12], loadLe32(p + 13), loadLe64(p + 17)};
    if (r.requestId == 0 || r.state < 1 || r.state > 5 || loadLe32(p + 25) != 0) return std::nullopt;
    return r;
}

std::optional<std::uint64_t> parseHeartbeatEcho(const std::uint8_t* p, std::size_t length) {
    if (length != 24) return std::nullopt;
    return loadLe64(p + 8);
}

std::array<std::uint8_t, 28> buildProbeRequest(std::uint32_t probeIndex, std::uint64_t sendMs) {
    std::array<std::uint8_t, 28> d{};
    // Probes use sequence 0 and session id 0, and parseProbeReply requires that same session id.
    const PacketHeader h = buildPacketHeader(UdpPacketType::ProbeRequest, 0, 0);
    std::copy(h.begin(), h.end(), d.begin());
    storeLe32(d.data() + 16, probeIndex);
    storeLe64(d.data() + 20, sendMs);
    return d;
}

std::optional<ProbeReply> parseProbeReply(const std::uint8_t* d, std::size_t length) {
    const auto h = parsePacketHeader(d, length);
    // The fields read end at byte 28, yet 36 bytes are required; longer replies are accepted and
    // their extra bytes ignored.
    if (!h || h->type != static_cast<std::uint8_t>(UdpPacketType::ProbeReply) || h->sessionId != 0 || length < 36)
        return std::nullopt;
    return ProbeReply{loadLe32(d + 16), loadLe64(d + 20)};
}

}  // namespace koc::udp
