#pragma once
// Synthetic NV12 pictures for the sharing and drawing tests.

#include <cstdint>
#include <vector>

#include "media/media_records.h"

namespace koc::test {

// A software NV12 picture of one colour; strides may exceed the row sizes.
struct Nv12Picture {
    int width = 0;
    int height = 0;
    int yStride = 0;
    int uvStride = 0;
    std::vector<std::uint8_t> y;
    std::vector<std::uint8_t> uv;

    static Nv12Picture solid(int width, int height, std::uint8_t luma, std::uint8_t u, std::uint8_t v,
                             int extraStride = 0) {
        Nv12Picture p;
        p.width = width;
        p.height = height;
        p.yStride = width + extraStride;
        p.uvStride = (width + 1) / 2 * 2 + extraStride;
        p.y.assign(std::size_t(p.yStride) * std::size_t(height), luma);
        p.uv.resize(std::size_t(p.uvStride) * std::size_t((height + 1) / 2));
        for (std::size_t i = 0; i + 1 < p.uv.size(); i += 2) {
            p.uv[i] = u;
            p.uv[i + 1] = v;
        }
        return p;
    }

    DecodedFrame frame() const {
        DecodedFrame f;
        f.yPlane = y.data();
        f.uvPlane = uv.data();
        f.yStride = yStride;
        f.uvStride = uvStride;
        f.width = width;
        f.height = height;
        return f;
    }
};

}  // namespace koc::test
