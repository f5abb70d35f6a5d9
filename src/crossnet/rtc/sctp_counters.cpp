/*
 * Tallies SCTP handshake chunks per kind and direction, and formats the totals as one log line.
 * countHandshakeChunks walks a packet's chunks and adds to shared atomic counters, and does
 * nothing once summaryLogged is set; handshakeSummaryLine reads the same counters in the same
 * index order.
 */
#include "crossnet/rtc/sctp_counters.h"

namespace koc::rtc {
namespace {

// Adds without passing `limit`; gives up once the limit is reached.
void saturatingAdd(std::atomic<std::uint32_t>& value, std::uint32_t add, std::uint32_t limit) {
    std::uint32_t old = value.load(std::memory_order_relaxed);
    while (old < limit) {
        // Comparing the remaining room avoids overflow: with old 250, limit 255 and add 10, the
        // room of 5 is too small, so the result is 255.
        std::uint32_t next = (limit - old < add) ? limit : old + add;
        // On failure `old` receives the current value, and the loop tests it against the limit
        // again.
        if (value.compare_exchange_weak(old, next, std::memory_order_relaxed))
            return;
    }
}

// Slots are even so that the direction can be added to them; the order must match `names` below.
int chunkSlot(std::uint8_t type) {
    switch (type) {
    case 1: return 0;   // INIT
    case 2: return 2;   // INIT ACK
    case 10: return 4;  // COOKIE ECHO
    case 11: return 6;  // COOKIE ACK
    default: return -1;
    }
}

}  // namespace

void countHandshakeChunks(HandshakeCounters& c, const std::uint8_t* packet, std::size_t length,
                          PacketDirection direction) {
    if (!packet || length < 12 || c.summaryLogged.load(std::memory_order_acquire))
        return;
    std::size_t offset = 12;
    for (std::size_t examined = 0; examined < HandshakeCounters::kMaxChunksPerPacket; ++examined) {
        if (length - offset < 4)
            return;
        std::size_t chunkLength = std::size_t(packet[offset + 2]) << 8 | packet[offset + 3];
        // Rejecting lengths under 4 also ensures that the walk advances.
        if (chunkLength < 4 || chunkLength > length - offset)
            return;
        int slot = chunkSlot(packet[offset]);
        if (slot >= 0) {
            std::size_t i = std::size_t(slot) + static_cast<std::size_t>(direction);
            saturatingAdd(c.counts[i], 1, HandshakeCounters::kMaxCount);
            saturatingAdd(c.bytes[i], std::uint32_t(chunkLength), HandshakeCounters::kMaxBytes);
        }
        // Chunks are aligned to four bytes: a length of 10 advances by 12 but counts as 10 bytes.
        std::size_t padded = (chunkLength + 3) & ~std::size_t(3);
        if (padded > length - offset)
            return;  // the last chunk's padding is missing; the chunk itself has been counted
        offset += padded;
    }
}

std::string handshakeSummaryLine(std::uint64_t id, const HandshakeCounters& c) {
    static const char* const names[8] = {"in_init", "out_init", "in_init_ack", "out_init_ack",
                                         "in_cookie_echo", "out_cookie_echo", "in_cookie_ack", "out_cookie_ack"};
    std::string line = "KO_SAFE_SCTP_HANDSHAKE id=" + std::to_string(id);
    for (std::size_t i = 0; i < 8; ++i) {
        line += std::string(" ") + names[i] + "_count=" + std::to_string(c.counts[i].load(std::memory_order_relaxed));
        line += std::string(" ") + names[i] + "_bytes=" + std::to_string(c.bytes[i].load(std::memory_order_relaxed));
    }
    return line;
}

}  // namespace koc::rtc
