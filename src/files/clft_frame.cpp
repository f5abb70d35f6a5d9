/*
 * Packs and parses a 24-byte header: the magic, a 4-byte length, then an 8-byte file id and
 * offset, little-endian on any machine. readClftHeader checks neither magic nor size, so its
 * caller must ensure both.
 */
#include "files/clft_frame.h"

#include <cstring>

namespace koc {
namespace {

void putLe(std::uint8_t* out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t getLe(const std::uint8_t* in, int bytes) {
    std::uint64_t value = 0;
    // Starts at the highest byte: 34 12 in memory becomes 0x12, then 0x1234.
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}

}  // namespace

void writeClftHeader(std::uint8_t* out, const ClftHeader& header) {
    std::memcpy(out, "CLFT", 4);
    putLe(out + 4, header.length, 4);
    putLe(out + 8, header.fileId, 8);
    putLe(out + 16, header.offset, 8);
}

bool startsWithClftMagic(const std::uint8_t* data, std::size_t length) {
    return length >= 4 && std::memcmp(data, "CLFT", 4) == 0;
}

ClftHeader readClftHeader(const std::uint8_t* data) {
    ClftHeader h;
    h.length = static_cast<std::uint32_t>(getLe(data + 4, 4));
    h.fileId = getLe(data + 8, 8);
    h.offset = getLe(data + 16, 8);
    return h;
}

}  // namespace koc
