#include "media/nv12_converter.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "base/log.h"

namespace koc {
namespace {

// One chroma row: U0 V0 U1 V1 ... from the two planar rows. This runs for every picture of
// a software stream, so the common x86-64 case interleaves 16 pairs per step.
void interleaveRow(const std::uint8_t* u, const std::uint8_t* v, std::uint8_t* dst, int pairs) {
    int c = 0;
#if defined(__SSE2__)
    for (; c + 16 <= pairs; c += 16) {
        const __m128i uu = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + c));
        const __m128i vv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + c));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * c), _mm_unpacklo_epi8(uu, vv));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * c + 16), _mm_unpackhi_epi8(uu, vv));
    }
#endif
    for (; c < pairs; ++c) {
        dst[2 * c] = u[c];
        dst[2 * c + 1] = v[c];
    }
}

}  // namespace

Nv12Converter::~Nv12Converter() { sws_freeContext(scaler_); }

bool Nv12Converter::convert(const AVFrame& frame, Nv12Picture& out) {
    const int w = frame.width;
    const int h = frame.height;
    if (w <= 0 || h <= 0 || frame.data[0] == nullptr) return false;
    const int uvStride = (w + 1) / 2 * 2;
    const int chromaRows = (h + 1) / 2;
    const std::size_t need = nv12BufferSize(w, h);
    if (buffer_.size() < need) buffer_.resize(need);
    std::uint8_t* y = buffer_.data();
    std::uint8_t* uv = y + static_cast<std::size_t>(w) * h;

    const auto format = static_cast<AVPixelFormat>(frame.format);
    if (format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P) {
        // The luma plane is already in place: hand out the decoder's own rows (valid while
        // the frame is) and build only the interleaved chroma plane.
        const int pairs = uvStride / 2;
        for (int r = 0; r < chromaRows; ++r) {
            interleaveRow(frame.data[1] + static_cast<std::ptrdiff_t>(r) * frame.linesize[1],
                          frame.data[2] + static_cast<std::ptrdiff_t>(r) * frame.linesize[2],
                          uv + static_cast<std::size_t>(r) * uvStride, pairs);
        }
        out = Nv12Picture{frame.data[0], uv, frame.linesize[0], uvStride, w, h};
        return true;
    }
    if (format == AV_PIX_FMT_NV12) {
        for (int r = 0; r < h; ++r) std::memcpy(y + r * w, frame.data[0] + r * frame.linesize[0], w);
        for (int r = 0; r < chromaRows; ++r)
            std::memcpy(uv + r * uvStride, frame.data[1] + r * frame.linesize[1], uvStride);
    } else if (!convertWithScaler(frame, y, uv, uvStride)) {
        return false;
    }
    out = Nv12Picture{y, uv, w, uvStride, w, h};
    return true;
}

bool Nv12Converter::convertWithScaler(const AVFrame& frame, std::uint8_t* y, std::uint8_t* uv,
                                      int uvStride) {
    const auto format = static_cast<AVPixelFormat>(frame.format);
    scaler_ = sws_getCachedContext(scaler_, frame.width, frame.height, format, frame.width,
                                   frame.height, AV_PIX_FMT_NV12, SWS_POINT, nullptr, nullptr,
                                   nullptr);
    if (scaler_ == nullptr) {
        if (!failureLogged_) {
            failureLogged_ = true;
            const char* name = av_get_pix_fmt_name(format);
            appLog(stderr, "[FFmpegDecoder] no conversion from %s to nv12\n", name ? name : "?");
        }
        return false;
    }
    std::uint8_t* dst[4] = {y, uv, nullptr, nullptr};
    const int dstStride[4] = {frame.width, uvStride, 0, 0};
    return sws_scale(scaler_, frame.data, frame.linesize, 0, frame.height, dst, dstStride) ==
           frame.height;
}

}  // namespace koc
