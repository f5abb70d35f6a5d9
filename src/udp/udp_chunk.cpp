/*
 * Decodes little-endian chunk headers and audio redundancy bundles from raw bytes, checking
 * lengths before reading. Reading a header and judging its flags are separate steps, so a caller
 * needs both.
 */
#include "udp/udp_chunk.h"

#include "udp/udp_wire.h"

namespace koc::udp {

bool isValidChunkFlags(std::uint8_t flags, std::uint8_t reserved, std::uint8_t kind) {
    if ((flags & 0xF0) != 0 || reserved != 0) return false;
    // Blocks needs Fec: 0x04 alone is refused, 0x05 passes. DropMarker combines with anything.
    if ((flags & UdpChunkFlags::Blocks) && !(flags & UdpChunkFlags::Fec)) return false;
    if ((flags & UdpChunkFlags::AudioRed) && kind != kChunkKindAudio) return false;
    return true;
}

std::optional<UdpChunkHeader> readChunkHeader(const std::uint8_t* p, std::size_t length) {
    if (length < kChunkHeaderBytes) return std::nullopt;
    UdpChunkHeader h;
    h.kind = p[0];
    // Bytes 1 to 8 are not read here.
    h.frameId = loadLe32(p + 9);
    h.chunkIndex = loadLe16(p + 13);
    h.chunkCount = loadLe16(p + 15);
    h.pts = loadLe64(p + 17);
    h.flags = p[25];
    h.k = p[26];
    h.frameSize = loadLe32(p + 27);
    h.reserved = p[31];
    if (h.flags & UdpChunkFlags::Blocks) {
        if (length < kChunkBlockHeaderBytes) return std::nullopt;
        h.blockIndex = loadLe16(p + 32);
        h.blockCount = loadLe16(p + 34);
        h.headerBytes = kChunkBlockHeaderBytes;
    }
    return h;
}

std::optional<AudioRedBundle> parseAudioRedBundle(const std::uint8_t* b, std::size_t length) {
    if (length < 20 || length > kChunkPayloadBytes || b[0] != 1) return std::nullopt;
    AudioRedBundle r;
    const std::uint8_t flags = b[1];
    r.primaryLength = loadLe16(b + 2);
    r.redundantLength = loadLe16(b + 4);
    r.redundantFrameId = loadLe32(b + 8);
    r.redundantPts = loadLe64(b + 12);
    if (r.primaryLength == 0) return std::nullopt;
    // The two parts must fill the bundle exactly: with 120 bytes, 60 + 40 passes and 60 + 39
    // fails.
    if (std::size_t(r.primaryLength) + r.redundantLength != length - 20) return std::nullopt;
    r.hasRedundant = flags & 1;
    // Frame id 0 stands for "no redundant frame", so a present one may not use it, and an absent
    // one must leave all its fields zero.
    if (r.hasRedundant ? (r.redundantLength == 0 || r.redundantFrameId == 0)
                       : (r.redundantLength != 0 || r.redundantFrameId != 0 || r.redundantPts != 0))
        return std::nullopt;
    // Both pointers alias the input, which must outlive the bundle.
    r.primary = b + 20;
    if (r.hasRedundant) r.redundant = b + 20 + r.primaryLength;
    return r;
}

}  // namespace koc::udp
