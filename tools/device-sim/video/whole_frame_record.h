#pragma once
// A whole-frame video record as LiveVideoSource hands it to its sender ("AMFR", payload
// length, presentation time, payload; little-endian), read back by the simulator's paths that
// carry the picture elsewhere than the control session (its UDP media senders).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace koc::sim {

struct WholeFrameView {
    const std::uint8_t* data = nullptr;  // into the records it was read from
    std::size_t size = 0;
    std::uint64_t ptsUs = 0;
};

// The frame of a single AMFR record; none for chunked records or anything else.
std::optional<WholeFrameView> readWholeFrameRecord(const std::vector<std::uint8_t>& records);

// Whether an Annex-B access unit holds an IDR (H.264 type 5) or IRAP (HEVC 16..21) slice.
bool holdsKeyFrame(const std::uint8_t* unit, std::size_t size);

}  // namespace koc::sim
