/*
 * Hands a decoded picture back untouched when its layout is accepted and otherwise converts it to
 * NV12 at the same size. The scaler, the pool and one frame shell are kept between calls, but each
 * conversion draws its own buffer from the pool, so pictures still referenced elsewhere are not
 * overwritten.
 */
#include "media/nv12_converter.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "base/log.h"

namespace koc {

bool takesLayoutAsIs(int pixelFormat) {
    const auto format = static_cast<AVPixelFormat>(pixelFormat);
    return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_NV12;
}

Nv12Converter::~Nv12Converter() {
    av_frame_free(&converted_);
    // Buffers still referenced elsewhere keep the pool until they come back.
    av_buffer_pool_uninit(&pool_);
    sws_freeContext(scaler_);
}

bool Nv12Converter::ensurePool(int bytes) {
    if (pool_ != nullptr && poolBytes_ == bytes) return true;
    // A pool serves buffers of one fixed size, so another size needs a new pool. If creating it
    // fails, poolBytes_ becomes 0 and the next call tries again.
    av_buffer_pool_uninit(&pool_);
    pool_ = av_buffer_pool_init(static_cast<std::size_t>(bytes), nullptr);
    poolBytes_ = pool_ != nullptr ? bytes : 0;
    return pool_ != nullptr;
}

const AVFrame* Nv12Converter::convert(const AVFrame& frame) {
    const int w = frame.width;
    const int h = frame.height;
    if (w <= 0 || h <= 0 || frame.data[0] == nullptr) return nullptr;
    if (takesLayoutAsIs(frame.format)) return &frame;

    const auto format = static_cast<AVPixelFormat>(frame.format);
    scaler_ = sws_getCachedContext(scaler_, w, h, format, w, h, AV_PIX_FMT_NV12, SWS_POINT, nullptr, nullptr,
                                   nullptr);
    // Rounds an odd width up to whole U,V pairs. A 5x3 picture gets uvStride 6, 15 luma bytes and
    // 2 chroma rows of 6, 27 bytes in all.
    const int uvStride = (w + 1) / 2 * 2;
    const long long lumaBytes = static_cast<long long>(w) * h;
    const long long bytes = lumaBytes + static_cast<long long>(uvStride) * ((h + 1) / 2);
    if (scaler_ == nullptr || bytes > 0x7FFFFFFF || !ensurePool(static_cast<int>(bytes))) {
        if (!failureLogged_) {
            failureLogged_ = true;
            const char* name = av_get_pix_fmt_name(format);
            appLog(stderr, "[FFmpegDecoder] no conversion from %s to nv12\n", name ? name : "?");
        }
        return nullptr;
    }
    if (converted_ == nullptr && (converted_ = av_frame_alloc()) == nullptr) return nullptr;
    // Drops the previous picture's reference first, so its buffer can return to the pool and serve
    // this one.
    av_frame_unref(converted_);
    AVBufferRef* buffer = av_buffer_pool_get(pool_);
    if (buffer == nullptr) return nullptr;
    // This one reference owns both planes, so the early returns below leak nothing: the next unref
    // or the destructor releases it.
    converted_->buf[0] = buffer;
    converted_->format = AV_PIX_FMT_NV12;
    converted_->width = w;
    converted_->height = h;
    converted_->data[0] = buffer->data;
    converted_->data[1] = buffer->data + lumaBytes;
    converted_->linesize[0] = w;
    converted_->linesize[1] = uvStride;
    if (av_frame_copy_props(converted_, &frame) < 0) return nullptr;
    if (sws_scale(scaler_, frame.data, frame.linesize, 0, h, converted_->data, converted_->linesize) != h) {
        return nullptr;
    }
    return converted_;
}

}  // namespace koc
