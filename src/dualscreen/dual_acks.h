#pragma once
// Readers of the device's two replies on the way to a second display: DUAL_START_ACK (the
// display and the UDP port granted for stream 1) and the UDP_ENABLE_ACK that answers the
// stream-1 UDP_ENABLE_REQ (the session material of that UDP path). Pure functions over the
// message body; safe on any bytes and on any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace koc::dualscreen {

struct DualStartAck {
    bool ok = false;
    std::int32_t stream = 1;
    std::int64_t displayId = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t encodeWidth = 0;
    std::int32_t encodeHeight = 0;
    std::uint16_t port = 0;  // UDP port of stream 1
    std::string reason;      // UTF-8 as the device sent it; log it only escaped
};

// Empty when the reply is malformed: not one JSON object, "ok" missing or not a boolean, or
// "ok" true with "stream", "width", "height" or "port" missing or out of range. A value too
// large for its field is out of range where the field is required and absent where it is
// optional; no field ever keeps part of a number.
std::optional<DualStartAck> parseDualStartAck(std::string_view body);

// A decimal attempt or session id: a JSON string of ASCII digits only (at least one, leading
// zeros allowed) whose value fits in 64 bits. Empty otherwise.
std::optional<std::uint64_t> jsonDecimalId(std::string_view body, std::string_view key);

// The session material of a stream-1 UDP_ENABLE_ACK.
struct DualUdpGrant {
    std::uint64_t sessionId = 0;
    std::array<std::uint8_t, 32> token{};
    std::array<std::uint8_t, 32> salt{};
    std::uint16_t port = 0;  // 0: the reply named no usable port
    bool audioRed = false;
    bool frameRepair = false;
};

// Empty when "sessionId" is not a non-zero decimal id or "token" or "salt" is not exactly 64
// hexadecimal digits (udp::parseHex32).
std::optional<DualUdpGrant> parseDualUdpGrant(std::string_view body);

}  // namespace koc::dualscreen
