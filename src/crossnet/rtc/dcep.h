#pragma once
// The data-channel establishment protocol (RFC 8832): DATA_CHANNEL_OPEN and DATA_CHANNEL_ACK
// on SCTP payload protocol 50, and the payload protocol numbers of data-channel messages.
// parse() takes any bytes from the far side and fails on anything malformed.

#include <cstdint>
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace koc::rtc::dcep {

constexpr std::uint32_t kPpidControl = 50;
constexpr std::uint32_t kPpidString = 51;
constexpr std::uint32_t kPpidBinary = 53;
constexpr std::uint32_t kPpidStringEmpty = 56;
constexpr std::uint32_t kPpidBinaryEmpty = 57;

constexpr std::uint8_t kMessageAck = 0x02;
constexpr std::uint8_t kMessageOpen = 0x03;

constexpr std::uint8_t kReliable = 0x00;
constexpr std::uint8_t kReliableUnordered = 0x80;

struct Open {
    std::uint8_t channelType = kReliable;
    std::uint16_t priority = 0;
    std::uint32_t reliabilityParameter = 0;
    std::string label;
    std::string protocol;
};

struct Message {
    std::uint8_t type = 0;  // kMessageOpen or kMessageAck
    Open open;              // for kMessageOpen
};

std::optional<Message> parse(const std::uint8_t* data, std::size_t length);
std::vector<std::uint8_t> serializeOpen(const Open& open);
std::vector<std::uint8_t> serializeAck();

}  // namespace koc::rtc::dcep
