#pragma once
// The media-chunk payload (datagram type 1): its 32- or 36-byte header and the audio
// redundancy bundle an audio chunk may carry. Pure parsing; the frame store checks the
// header's numbering (udp_frame_assembler.h).

#include <cstddef>
#include <cstdint>
#include <optional>

namespace koc::udp {

inline constexpr std::size_t kChunkHeaderBytes = 32;
inline constexpr std::size_t kChunkBlockHeaderBytes = 36;
inline constexpr std::size_t kChunkPayloadBytes = 1200;
inline constexpr std::uint8_t kChunkKindVideo = 1;
inline constexpr std::uint8_t kChunkKindAudio = 2;

namespace UdpChunkFlags {
inline constexpr std::uint8_t Fec = 0x01;
inline constexpr std::uint8_t DropMarker = 0x02;
inline constexpr std::uint8_t Blocks = 0x04;
inline constexpr std::uint8_t AudioRed = 0x08;
}  // namespace UdpChunkFlags

struct UdpChunkHeader {
    std::uint8_t kind = 0;
    std::uint32_t frameId = 0;
    std::uint16_t chunkIndex = 0;
    std::uint16_t chunkCount = 0;
    std::uint64_t pts = 0;
    std::uint8_t flags = 0;
    std::uint8_t k = 0;
    std::uint32_t frameSize = 0;
    std::uint8_t reserved = 0;
    std::uint16_t blockIndex = 0;  // 0 without the block extension
    std::uint16_t blockCount = 0;
    std::size_t headerBytes = kChunkHeaderBytes;
};

bool isValidChunkFlags(std::uint8_t flags, std::uint8_t reserved, std::uint8_t kind);

// Reads the header from a type-1 plaintext (token already checked). Nothing when the
// plaintext is shorter than the header it announces; no field is judged here.
std::optional<UdpChunkHeader> readChunkHeader(const std::uint8_t* plaintext, std::size_t length);

struct AudioRedBundle {
    bool hasRedundant = false;
    std::uint16_t primaryLength = 0;
    std::uint16_t redundantLength = 0;
    std::uint32_t redundantFrameId = 0;
    std::uint64_t redundantPts = 0;
    const std::uint8_t* primary = nullptr;    // into the chunk payload
    const std::uint8_t* redundant = nullptr;  // into the chunk payload; null without one
};
std::optional<AudioRedBundle> parseAudioRedBundle(const std::uint8_t* bytes, std::size_t length);

}  // namespace koc::udp
