#pragma once
// Bytes of the UDP media datagrams: the 16-byte clear header every datagram shares, the packet
// types, and the payloads the client writes (heartbeat, receiver report, repair request,
// repair-status request, probe) or reads (echo, repair-status reply, probe reply).
// All integers on the wire are little-endian. Pure code: no socket, no clock, no lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace koc::udp {

enum class UdpPacketType : std::uint8_t {
    MediaChunk = 1,
    ProbeRequest = 2,
    ProbeReply = 3,
    Heartbeat = 4,
    HeartbeatEcho = 5,
    ReceiverReport = 6,
    RepairRequest = 8,
    RepairStatusRequest = 9,
    RepairStatusReply = 10,
    FileFramePiece = 11,
    FileFrameAck = 12,
};

inline constexpr std::uint8_t kUdpVersion = 2;
inline constexpr std::size_t kUdpHeaderBytes = 16;
inline constexpr std::size_t kUdpTagBytes = 16;
inline constexpr std::size_t kUdpMaxDatagramBytes = 2048;
// A sealed datagram is header + ciphertext + tag, so its payload is at most 2016 bytes.
inline constexpr std::size_t kUdpMaxSealedPayloadBytes = kUdpMaxDatagramBytes - kUdpHeaderBytes - kUdpTagBytes;
inline constexpr std::size_t kUdpTokenPrefixBytes = 8;
inline constexpr std::size_t kUdpMaxRepairPairs = 32;

using UdpToken = std::array<std::uint8_t, 32>;
using PacketHeader = std::array<std::uint8_t, kUdpHeaderBytes>;

inline std::uint16_t loadLe16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t loadLe32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
inline std::uint64_t loadLe64(const std::uint8_t* p) { return loadLe32(p) | (std::uint64_t(loadLe32(p + 4)) << 32); }
inline void storeLe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}
inline void storeLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
inline void storeLe64(std::uint8_t* p, std::uint64_t v) {
    storeLe32(p, std::uint32_t(v));
    storeLe32(p + 4, std::uint32_t(v >> 32));
}

PacketHeader buildPacketHeader(UdpPacketType type, std::uint32_t seq, std::uint64_t sessionId);

struct ParsedPacketHeader {
    std::uint8_t type = 0;
    std::uint32_t seq = 0;
    std::uint64_t sessionId = 0;
};
// Length at least 16, magic "KU", version 2; nothing else is checked.
std::optional<ParsedPacketHeader> parsePacketHeader(const std::uint8_t* datagram, std::size_t length);

// Heartbeat (type 4) payload. srttMs < 0 is written as 0xFFFFFFFF (no RTT known).
std::array<std::uint8_t, 24> buildHeartbeat(const UdpToken& token, std::uint64_t sendMs,
                                            std::uint32_t lastFinishedVideoFrameId, std::int32_t srttMs);

// Receiver report (type 6): cumulative counts since activation; each is clamped to 32 bits.
struct ReceiverReportCounts {
    std::uint32_t reportSeq = 0;
    std::uint64_t framesDelivered = 0;
    std::uint64_t gapDrops = 0;
    std::uint64_t timeoutDrops = 0;
    std::uint64_t evictDrops = 0;
    std::uint64_t integrityDrops = 0;
    std::uint64_t fecRecovered = 0;
    std::uint64_t repairRequestsSent = 0;
    std::int32_t srttMs = -1;    // < 0: unknown
    std::int32_t rttVarMs = -1;  // < 0: unknown
};
std::array<std::uint8_t, 52> buildReceiverReport(const UdpToken& token, const ReceiverReportCounts& counts);

// One request of the repair scan; pairs are (block index or 0xFFFF, chunk or shard index).
struct RepairRequest {
    std::uint32_t frameId = 0;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> pairs;
};
inline constexpr std::uint16_t kRepairNoBlock = 0xFFFF;
// Empty when the request must not be sent: frame id 0, no pair or more than 32.
std::vector<std::uint8_t> buildRepairRequest(const UdpToken& token, const RepairRequest& request);

// Repair-status request (type 9) payload; the caller never passes 0 ids.
std::array<std::uint8_t, 21> buildRepairStatusRequest(const UdpToken& token, std::uint32_t requestId,
                                                      std::uint32_t frameId);

struct RepairStatusReply {
    std::uint32_t requestId = 0;
    std::uint8_t state = 0;
    std::uint32_t frameId = 0;
    std::uint64_t pts = 0;
};
// The 29-byte plaintext after its token check. Nothing when the request id is 0, the state is
// outside 1..5 or a trailing byte is non-zero (such replies are ignored).
std::optional<RepairStatusReply> parseRepairStatusReply(const std::uint8_t* plaintext, std::size_t length);

// HeartbeatEcho (type 5) payload after its token check: the echoed send time.
std::optional<std::uint64_t> parseHeartbeatEcho(const std::uint8_t* plaintext, std::size_t length);

// Clear probe datagrams (types 2 and 3).
std::array<std::uint8_t, 28> buildProbeRequest(std::uint32_t probeIndex, std::uint64_t sendMs);
struct ProbeReply {
    std::uint32_t probeIndex = 0;
    std::uint64_t sendMs = 0;
};
// Magic, version, type 3, session id 0 and at least 36 bytes; the index and time are returned
// for the caller to compare with what it sent.
std::optional<ProbeReply> parseProbeReply(const std::uint8_t* datagram, std::size_t length);

}  // namespace koc::udp
