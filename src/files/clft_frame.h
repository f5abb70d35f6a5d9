#pragma once
// The CLFT data frame of a file connection: a 24-byte little-endian header ("CLFT", payload
// length, file id, offset) followed by the payload. Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <string>

namespace koc {

inline constexpr std::size_t kClftHeaderBytes = 24;
inline constexpr std::uint32_t kClftMaxPayload = 0x40000;  // 262,144

struct ClftHeader {
    std::uint32_t length = 0;
    std::uint64_t fileId = 0;
    std::uint64_t offset = 0;
};

// Writes the header into `out` (24 bytes).
void writeClftHeader(std::uint8_t* out, const ClftHeader& header);
// True when `data` starts with the magic; reads the header when at least 24 bytes are given.
bool startsWithClftMagic(const std::uint8_t* data, std::size_t length);
ClftHeader readClftHeader(const std::uint8_t* data);

}  // namespace koc
