#pragma once
// The 32-byte values of the UDP grants (token, salt) travel as text of 64 hexadecimal digits.
// Pure; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace koc::udp {

// Exactly 64 hexadecimal digits (either case) as 32 bytes; empty otherwise.
std::optional<std::array<std::uint8_t, 32>> parseHex32(std::string_view text);

}  // namespace koc::udp
