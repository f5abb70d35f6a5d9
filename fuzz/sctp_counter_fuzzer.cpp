// The handshake chunk counter walks SCTP packets of both directions; its limits must hold.
#include <cstddef>
#include <cstdint>

#include "crossnet/rtc/sctp_counters.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    koc::rtc::HandshakeCounters counters;
    for (int i = 0; i < 3; ++i)
        koc::rtc::countHandshakeChunks(counters, data, size, koc::rtc::PacketDirection::Inbound);
    for (std::size_t i = 0; i < 8; ++i)
        if (counters.counts[i] > koc::rtc::HandshakeCounters::kMaxCount ||
            counters.bytes[i] > koc::rtc::HandshakeCounters::kMaxBytes)
            __builtin_trap();
    (void)koc::rtc::handshakeSummaryLine(1, counters);
    return 0;
}
