#include "media/rgb_picture_converter.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <thread>
#include <utility>

#include "base/log.h"
#include "media/nv12_colour.h"
#include "media/shared_picture_slot.h"
#include "platform/thread_start.h"

namespace koc::media {
namespace {

// The planes stay the caller's: the frames only borrow them for one conversion.
void keepBytes(void*, std::uint8_t*) {}

bool planesUsable(const PicturePlanes& p) {
    if (p.width <= 0 || p.height <= 0 || p.data[0] == nullptr || p.data[1] == nullptr || p.stride[0] < p.width)
        return false;
    const int chromaWidth = (p.width + 1) / 2;
    switch (p.pixelFormat) {
    case AV_PIX_FMT_NV12:
        return p.stride[1] >= 2 * chromaWidth;
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
        return p.data[2] != nullptr && p.stride[1] >= chromaWidth && p.stride[2] >= chromaWidth;
    default:
        return false;
    }
}

}  // namespace

PicturePlanes planesOf(const SharedPicture& picture) {
    PicturePlanes planes;
    for (int i = 0; i < picture.planeCount && i < 3; ++i) {
        planes.data[i] = picture.planes[i];
        planes.stride[i] = picture.strides[i];
    }
    planes.pixelFormat = picture.planeCount == 3 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
    planes.width = picture.width;
    planes.height = picture.height;
    return planes;
}

RgbPictureConverter::~RgbPictureConverter() {
    release();
    av_frame_free(&source_);
    av_frame_free(&target_);
}

void RgbPictureConverter::release() {
    sws_freeContext(scaler_);
    scaler_ = nullptr;
    shape_ = {};
}

int RgbPictureConverter::threadCount() {
    // A 1080p picture takes a few milliseconds on one core; more than four slices gain little
    // on it and take cores from the rasteriser's own threads.
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(int(cores / 2), 1, 4);
}

bool RgbPictureConverter::ensureScaler(const Shape& shape) {
    if (scaler_ != nullptr && shape == shape_) return true;
    release();
    const bool oneToOne = shape.outWidth == shape.width && shape.outHeight == shape.height;
    SwsContext* s = sws_alloc_context();
    if (s != nullptr) {
        av_opt_set_int(s, "srcw", shape.width, 0);
        av_opt_set_int(s, "srch", shape.height, 0);
        av_opt_set_int(s, "src_format", shape.pixelFormat, 0);
        av_opt_set_int(s, "dstw", shape.outWidth, 0);
        av_opt_set_int(s, "dsth", shape.outHeight, 0);
        av_opt_set_int(s, "dst_format", shape.outFormat, 0);
        av_opt_set_int(s, "sws_flags", oneToOne ? SWS_POINT : SWS_BILINEAR, 0);
        av_opt_set_int(s, "threads", threadCount(), 0);
        // The slice threads start here; named, they are told apart from the thread they serve.
        const platform::NameForThreadsStartedHere named(kThreadName);
        if (sws_init_context(s, nullptr, nullptr) < 0) sws_freeContext(std::exchange(s, nullptr));
    }
    if (s == nullptr) {
        if (!(shape == failedShape_)) {
            failedShape_ = shape;
            appLog(stderr, "[VideoSurface] no RGB conversion for %dx%d (format %d) to %dx%d\n", shape.width,
                   shape.height, shape.pixelFormat, shape.outWidth, shape.outHeight);
        }
        return false;
    }
    const bool bt709 = shape.colourId == kBt709Limited || shape.colourId == kBt709Full;
    const bool fullRange = shape.colourId == kBt601Full || shape.colourId == kBt709Full;
    const int* matrix = sws_getCoefficients(bt709 ? SWS_CS_ITU709 : SWS_CS_ITU601);
    // Source range as the colour id says, full-range RGB; brightness, contrast, saturation kept.
    sws_setColorspaceDetails(s, matrix, fullRange ? 1 : 0, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16,
                             1 << 16);
    scaler_ = s;
    shape_ = shape;
    return true;
}

bool RgbPictureConverter::convert(const PicturePlanes& picture, std::uint8_t colourId, int outWidth, int outHeight,
                                  Layout layout, std::uint8_t* dst, int dstStride) {
    if (!planesUsable(picture) || outWidth <= 0 || outHeight <= 0 || dst == nullptr || dstStride < 4 * outWidth)
        return false;
    const Shape shape{picture.width,
                      picture.height,
                      picture.pixelFormat,
                      outWidth,
                      outHeight,
                      layout == Layout::Bgra ? AV_PIX_FMT_BGRA : AV_PIX_FMT_RGBA,
                      std::uint8_t(colourId >= kBt601Full && colourId <= kBt709Full ? int(colourId) : int(kBt601Limited))};
    if (!ensureScaler(shape)) return false;
    if (source_ == nullptr) source_ = av_frame_alloc();
    if (target_ == nullptr) target_ = av_frame_alloc();
    if (source_ == nullptr || target_ == nullptr) return false;

    // swscale takes references to both frames: wrappers that own nothing, so that neither side
    // is copied on the way in.
    const int planes = picture.pixelFormat == AV_PIX_FMT_NV12 ? 2 : 3;
    for (int i = 0; i < planes; ++i) {
        source_->data[i] = const_cast<std::uint8_t*>(picture.data[i]);
        source_->linesize[i] = picture.stride[i];
    }
    source_->width = picture.width;
    source_->height = picture.height;
    source_->format = picture.pixelFormat;
    source_->buf[0] = av_buffer_create(source_->data[0], std::size_t(picture.stride[0]) * picture.height, keepBytes,
                                       nullptr, AV_BUFFER_FLAG_READONLY);
    target_->data[0] = dst;
    target_->linesize[0] = dstStride;
    target_->width = outWidth;
    target_->height = outHeight;
    target_->format = shape.outFormat;
    target_->buf[0] = av_buffer_create(dst, std::size_t(dstStride) * outHeight, keepBytes, nullptr, 0);
    const bool ok = source_->buf[0] != nullptr && target_->buf[0] != nullptr &&
                    sws_scale_frame(scaler_, target_, source_) >= 0;
    av_frame_unref(source_);
    av_frame_unref(target_);
    return ok;
}

}  // namespace koc::media
