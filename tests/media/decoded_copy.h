/*
 * Copies both planes with their strides unchanged, row padding included, so samples are later read
 * back by luma coordinates through the same strides.
 */
#pragma once
// Test helper: an owned copy of a DecodedFrame's NV12 planes (the decoder's own buffer is
// overwritten by its next picture).

#include <cstdint>
#include <vector>

#include "media/media_records.h"

namespace koc::test {

struct DecodedCopy {
    int width = 0;
    int height = 0;
    int yStride = 0;
    int uvStride = 0;
    std::vector<std::uint8_t> y;
    std::vector<std::uint8_t> uv;
    std::uint64_t pts = 0;
    media::FrameTiming timing;

    static DecodedCopy of(const DecodedFrame& f) {
        DecodedCopy c;
        c.width = f.width;
        c.height = f.height;
        c.yStride = f.yStride;
        c.uvStride = f.uvStride;
        // The last row is copied at full stride too, so the source must be readable that far.
        c.y.assign(f.yPlane, f.yPlane + static_cast<std::size_t>(f.yStride) * f.height);
        // Chroma rows round up: a height of 23 copies 12.
        c.uv.assign(f.uvPlane, f.uvPlane + static_cast<std::size_t>(f.uvStride) * ((f.height + 1) / 2));
        c.pts = f.pts;
        c.timing = f.timing;
        return c;
    }
    int lumaAt(int x, int yy) const { return y[static_cast<std::size_t>(yy) * yStride + x]; }
    // U and V alternate within a row: x=5, yy=3 reads row 1, byte 4, and vAt byte 5.
    int uAt(int x, int yy) const { return uv[static_cast<std::size_t>(yy / 2) * uvStride + (x / 2) * 2]; }
    int vAt(int x, int yy) const { return uv[static_cast<std::size_t>(yy / 2) * uvStride + (x / 2) * 2 + 1]; }
};

}  // namespace koc::test
