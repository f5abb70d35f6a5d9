/*
 * Takes the payload and time out of a whole-frame record, and scans Annex-B data for key-frame
 * slices.
 */
#include "device-sim/video/whole_frame_record.h"

namespace koc::sim {

std::optional<WholeFrameView> readWholeFrameRecord(const std::vector<std::uint8_t>& records) {
    if (records.size() < 16 || records[0] != 'A' || records[1] != 'M' || records[2] != 'F' || records[3] != 'R')
        return std::nullopt;
    WholeFrameView frame;
    // Points into the caller's vector, which must outlive the view and stay unchanged.
    frame.data = records.data() + 16;
    frame.size = records.size() - 16;
    // Little-endian, so it starts at the highest byte, 15, and ends at 8.
    for (int i = 7; i >= 0; --i) frame.ptsUs = (frame.ptsUs << 8) | records[8 + i];
    return frame;
}

bool holdsKeyFrame(const std::uint8_t* p, std::size_t n) {
    // A four-byte start code is found too, through its last three bytes.
    for (std::size_t i = 0; i + 4 < n; ++i) {
        if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
        const std::uint8_t h = p[i + 3];
        if ((h & 0x1f) == 5) return true;
        const int hevcType = (h >> 1) & 0x3f;
        if (hevcType >= 16 && hevcType <= 21 && (h & 0x80) == 0) return true;
    }
    return false;
}

}  // namespace koc::sim
