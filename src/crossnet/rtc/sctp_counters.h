#pragma once
// Per-direction counters of the four SCTP handshake chunks (RFC 9260: INIT, INIT ACK,
// COOKIE ECHO, COOKIE ACK) that an SCTP transport keeps until its handshake summary, and the
// summary line itself. Lock-free: packets of both directions are counted on whichever thread
// carries them, and the summary may read while a count is finishing.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace koc::rtc {

struct HandshakeCounters {
    static constexpr std::uint32_t kMaxCount = 255;
    static constexpr std::uint32_t kMaxBytes = 255u * 65535u;  // 16711425
    static constexpr std::size_t kMaxChunksPerPacket = 32;

    // Index: 0/1 INIT in/out, 2/3 INIT ACK, 4/5 COOKIE ECHO, 6/7 COOKIE ACK.
    std::array<std::atomic<std::uint32_t>, 8> counts{};
    std::array<std::atomic<std::uint32_t>, 8> bytes{};
    std::atomic<bool> summaryLogged{false};  // set once; no chunk is counted after it
};

enum class PacketDirection { Inbound = 0, Outbound = 1 };

// Walks at most 32 chunks of one SCTP packet (common header first) and counts its handshake
// chunks; a malformed chunk ends the walk. Never reads outside [packet, packet + length).
void countHandshakeChunks(HandshakeCounters& counters, const std::uint8_t* packet, std::size_t length,
                          PacketDirection direction);

// "KO_SAFE_SCTP_HANDSHAKE id=<id> in_init_count=.. in_init_bytes=.. ... out_cookie_ack_bytes=.."
std::string handshakeSummaryLine(std::uint64_t id, const HandshakeCounters& counters);

}  // namespace koc::rtc
