#pragma once
// NV12 pictures owned by a test: synthetic ones for the sharing and drawing tests, and copies
// of decoded ones (a decoder's own buffer is overwritten by its next picture).

#include <cstdint>
#include <vector>

#include "media/media_records.h"

namespace koc::test {

// A software NV12 picture; strides may exceed the row sizes.
struct Nv12Picture {
    int width = 0;
    int height = 0;
    int yStride = 0;
    int uvStride = 0;
    std::vector<std::uint8_t> y;
    std::vector<std::uint8_t> uv;
    std::uint64_t pts = 0;
    media::FrameTiming timing;

    static Nv12Picture copyOf(const DecodedFrame& f) {
        Nv12Picture c;
        c.width = f.width;
        c.height = f.height;
        c.yStride = f.yStride;
        c.uvStride = f.uvStride;
        c.y.assign(f.yPlane, f.yPlane + static_cast<std::size_t>(f.yStride) * f.height);
        c.uv.assign(f.uvPlane, f.uvPlane + static_cast<std::size_t>(f.uvStride) * ((f.height + 1) / 2));
        c.pts = f.pts;
        c.timing = f.timing;
        return c;
    }
    int lumaAt(int x, int yy) const { return y[static_cast<std::size_t>(yy) * yStride + x]; }
    int uAt(int x, int yy) const { return uv[static_cast<std::size_t>(yy / 2) * uvStride + (x / 2) * 2]; }
    int vAt(int x, int yy) const { return uv[static_cast<std::size_t>(yy / 2) * uvStride + (x / 2) * 2 + 1]; }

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
