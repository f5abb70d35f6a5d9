#include "media/nv12_converter.h"

#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "app/log.h"

namespace koc {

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
    if (format == AV_PIX_FMT_NV12) {
        for (int r = 0; r < h; ++r) std::memcpy(y + r * w, frame.data[0] + r * frame.linesize[0], w);
        for (int r = 0; r < chromaRows; ++r)
            std::memcpy(uv + r * uvStride, frame.data[1] + r * frame.linesize[1], uvStride);
    } else if (format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P) {
        for (int r = 0; r < h; ++r) std::memcpy(y + r * w, frame.data[0] + r * frame.linesize[0], w);
        const int pairs = uvStride / 2;
        for (int r = 0; r < chromaRows; ++r) {
            const std::uint8_t* u = frame.data[1] + r * frame.linesize[1];
            const std::uint8_t* v = frame.data[2] + r * frame.linesize[2];
            std::uint8_t* dst = uv + r * uvStride;
            for (int c = 0; c < pairs; ++c) {
                dst[2 * c] = u[c];
                dst[2 * c + 1] = v[c];
            }
        }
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
