/*
 * Reads and writes the control messages that open a data channel and acknowledge it, with
 * multi-byte fields in big-endian order. Parsing accepts a message only when its size is exactly
 * what its header announces, so neither cut nor padded input passes.
 */
#include "crossnet/rtc/dcep.h"

namespace koc::rtc::dcep {

std::optional<Message> parse(const std::uint8_t* data, std::size_t length) {
    if (!data || length < 1)
        return std::nullopt;
    Message m;
    m.type = data[0];
    if (m.type == kMessageAck)
        return length == 1 ? std::optional(m) : std::nullopt;
    if (m.type != kMessageOpen || length < 12)
        return std::nullopt;
    m.open.channelType = data[1];
    m.open.priority = std::uint16_t(data[2] << 8 | data[3]);
    m.open.reliabilityParameter = std::uint32_t(data[4]) << 24 | std::uint32_t(data[5]) << 16 |
                                  std::uint32_t(data[6]) << 8 | data[7];
    std::size_t labelLength = std::size_t(data[8]) << 8 | data[9];
    std::size_t protocolLength = std::size_t(data[10]) << 8 | data[11];
    // A label "chat" with no protocol needs exactly 12 + 4 + 0 = 16 bytes. Both lengths are at
    // most 65535, so the sum cannot overflow, and this test must come before the two reads past
    // the header.
    if (12 + labelLength + protocolLength != length)
        return std::nullopt;
    m.open.label.assign(reinterpret_cast<const char*>(data + 12), labelLength);
    m.open.protocol.assign(reinterpret_cast<const char*>(data + 12 + labelLength), protocolLength);
    return m;
}

std::vector<std::uint8_t> serializeOpen(const Open& o) {
    std::vector<std::uint8_t> b;
    // The length field has 16 bits, so longer text is cut to 65535 bytes. The same clamped value
    // bounds the copy below, which keeps the announced and the written length equal.
    auto labelLength = std::uint16_t(std::min<std::size_t>(o.label.size(), 65535));
    auto protocolLength = std::uint16_t(std::min<std::size_t>(o.protocol.size(), 65535));
    b.push_back(kMessageOpen);
    b.push_back(o.channelType);
    b.push_back(std::uint8_t(o.priority >> 8));
    b.push_back(std::uint8_t(o.priority));
    // Shifts of 24, 16, 8 and 0 put the highest byte first.
    for (int shift = 24; shift >= 0; shift -= 8)
        b.push_back(std::uint8_t(o.reliabilityParameter >> shift));
    b.push_back(std::uint8_t(labelLength >> 8));
    b.push_back(std::uint8_t(labelLength));
    b.push_back(std::uint8_t(protocolLength >> 8));
    b.push_back(std::uint8_t(protocolLength));
    b.insert(b.end(), o.label.begin(), o.label.begin() + labelLength);
    b.insert(b.end(), o.protocol.begin(), o.protocol.begin() + protocolLength);
    return b;
}

std::vector<std::uint8_t> serializeAck() { return {kMessageAck}; }

}  // namespace koc::rtc::dcep
