#pragma once
// NV12 pictures owned by a test: synthetic ones for the sharing and drawing tests, and copies
// of decoded ones (a decoder's own buffer is reused for a later picture). frame() hands a
// picture out as a decoder does: in a reference-counted frame of its own (NV12, or the three
// planes of I420), so that whoever keeps it takes a reference.

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "media/media_records.h"
#include "media/picture_ref.h"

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

    // The picture in NV12, whatever the decoder's layout.
    static Nv12Picture copyOf(const DecodedFrame& f) {
        Nv12Picture c;
        c.width = f.width;
        c.height = f.height;
        c.yStride = f.yStride;
        const std::size_t chromaRows = std::size_t((f.height + 1) / 2);
        c.y.assign(f.yPlane, f.yPlane + static_cast<std::size_t>(f.yStride) * f.height);
        if (f.threePlanes()) {
            c.uvStride = (f.width + 1) / 2 * 2;
            c.uv.resize(std::size_t(c.uvStride) * chromaRows);
            for (std::size_t r = 0; r < chromaRows; ++r) {
                for (int i = 0; i < (f.width + 1) / 2; ++i) {
                    c.uv[r * std::size_t(c.uvStride) + std::size_t(2 * i)] = f.uvPlane[r * std::size_t(f.uvStride) + std::size_t(i)];
                    c.uv[r * std::size_t(c.uvStride) + std::size_t(2 * i + 1)] = f.vPlane[r * std::size_t(f.vStride) + std::size_t(i)];
                }
            }
        } else {
            c.uvStride = f.uvStride;
            c.uv.assign(f.uvPlane, f.uvPlane + static_cast<std::size_t>(f.uvStride) * chromaRows);
        }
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

    // The picture as a decoder hands it out, in a new counted frame (NV12 with this picture's
    // strides, or I420); the DecodedFrame is valid while `source` (or a reference taken from
    // it) lives.
    DecodedFrame frame(bool threePlanes = false) const {
        const int chromaW = (width + 1) / 2;
        const int chromaH = (height + 1) / 2;
        const int strides[3] = {yStride, threePlanes ? chromaW : uvStride, threePlanes ? chromaW : 0};
        const std::size_t sizes[3] = {std::size_t(strides[0]) * std::size_t(height),
                                      std::size_t(strides[1]) * std::size_t(chromaH),
                                      std::size_t(strides[2]) * std::size_t(chromaH)};
        AVFrame* f = av_frame_alloc();
        f->format = threePlanes ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
        f->width = width;
        f->height = height;
        f->buf[0] = av_buffer_alloc(sizes[0] + sizes[1] + sizes[2]);
        f->data[0] = f->buf[0]->data;
        f->data[1] = f->data[0] + sizes[0];
        f->data[2] = threePlanes ? f->data[1] + sizes[1] : nullptr;
        for (int i = 0; i < 3; ++i) f->linesize[i] = strides[i];
        std::memcpy(f->data[0], y.data(), sizes[0]);
        if (threePlanes) {
            for (int r = 0; r < chromaH; ++r) {
                for (int i = 0; i < chromaW; ++i) {
                    f->data[1][r * chromaW + i] = uv[std::size_t(r) * std::size_t(uvStride) + std::size_t(2 * i)];
                    f->data[2][r * chromaW + i] = uv[std::size_t(r) * std::size_t(uvStride) + std::size_t(2 * i + 1)];
                }
            }
        } else {
            std::memcpy(f->data[1], uv.data(), sizes[1]);
        }
        source = media::PictureRef::of(f);
        av_frame_free(&f);

        DecodedFrame d;
        d.yPlane = source.frame()->data[0];
        d.uvPlane = source.frame()->data[1];
        d.vPlane = source.frame()->data[2];
        d.yStride = strides[0];
        d.uvStride = strides[1];
        d.vStride = strides[2];
        d.width = width;
        d.height = height;
        d.pts = pts;
        d.timing = timing;
        d.source = source.frame();
        return d;
    }

    // The frame behind the last frame() (the test's own reference).
    mutable media::PictureRef source;
};

}  // namespace koc::test
