#pragma once
// The STUN messages of ICE (RFC 8489 with the ICE attributes of RFC 8445): a pure codec.
// parse() takes any bytes from the network; it reads nothing outside them, accepts a message
// only when its header, every attribute length and (when present) its FINGERPRINT are right,
// and never allocates more than the message's own size.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crossnet/rtc/address.h"

namespace koc::rtc::stun {

enum class MessageClass : std::uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

constexpr std::uint16_t kBinding = 0x0001;
constexpr std::uint32_t kMagicCookie = 0x2112A442;
constexpr std::size_t kHeaderSize = 20;

using TransactionId = std::array<std::uint8_t, 12>;

struct Message {
    MessageClass messageClass = MessageClass::Request;
    std::uint16_t method = kBinding;
    TransactionId transactionId{};
    std::optional<Address> mappedAddress;  // XOR-MAPPED-ADDRESS, or MAPPED-ADDRESS without it
    std::string username;                  // USERNAME (at most 513 bytes)
    std::optional<std::uint32_t> priority;
    bool useCandidate = false;
    std::optional<std::uint64_t> iceControlling;
    std::optional<std::uint64_t> iceControlled;
    unsigned errorCode = 0;                // ERROR-CODE: 300..699, 0 when absent
    // Filled by parse: where MESSAGE-INTEGRITY starts (0 when absent) and whether a
    // FINGERPRINT was present (parse has checked it).
    std::size_t integrityOffset = 0;
    bool hasFingerprint = false;
};

// True when the bytes look like a STUN message (first two bits zero, the magic cookie), which
// is how datagrams of one socket are told apart from DTLS records.
bool looksLikeStun(const std::uint8_t* data, std::size_t length);

std::optional<Message> parse(const std::uint8_t* data, std::size_t length);

// HMAC-SHA1 of the message up to its MESSAGE-INTEGRITY, keyed with `key` (the ICE password).
// False when the message has none or it does not match.
bool checkIntegrity(const std::uint8_t* data, std::size_t length, const Message& message,
                    const std::string& key);

// The message's attributes in a fixed order, then MESSAGE-INTEGRITY when `integrityKey` is not
// empty, then FINGERPRINT when `fingerprint` is set. The reason phrase of an error is fixed.
std::vector<std::uint8_t> serialize(const Message& message, const std::string& integrityKey,
                                    bool fingerprint);

// CRC-32 (ISO-HDLC) as FINGERPRINT uses it, before the XOR with 0x5354554E.
std::uint32_t crc32(const std::uint8_t* data, std::size_t length);

}  // namespace koc::rtc::stun
