/*
 * Scales one decoded picture and converts it to an opaque RGB image through a cached swscale
 * context. convert asks ensureScaler for a context that fits the picture's size, its plane layout
 * and the output size, then runs it from the decoder's planes straight into a new image. The
 * remembered sizes describe scaler_, so they are zeroed wherever it is freed or cannot be made.
 */
#include "media/nv12_image_converter.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include "base/log.h"
#include "media/nv12_colour.h"

namespace koc::media {

void Nv12ImageConverter::release() {
    sws_freeContext(scaler_);
    scaler_ = nullptr;
    inWidth_ = inHeight_ = outWidth_ = outHeight_ = 0;
}

bool Nv12ImageConverter::ensureScaler(int width, int height, bool threePlanes, int outWidth, int outHeight) {
    if (scaler_ && inWidth_ == width && inHeight_ == height && inThreePlanes_ == threePlanes &&
        outWidth_ == outWidth && outHeight_ == outHeight)
        return true;
    // RGBA with its alpha written opaque is byte for byte the RGBX layout.
    const AVPixelFormat in = threePlanes ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
    // swscale takes the old context over, returning it if it still fits and freeing it otherwise,
    // so the result must replace scaler_ even when it is null.
    scaler_ = sws_getCachedContext(scaler_, width, height, in, outWidth, outHeight, AV_PIX_FMT_RGBA,
                                   SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (!scaler_) {
        inWidth_ = inHeight_ = outWidth_ = outHeight_ = 0;
        appLog(stderr, "[QtFrame] swscale initialization failed for %dx%d\n", width, height);
        return false;
    }
    // The source width picks the matrix, not the output width, so scaling a picture down does not
    // change its colours.
    const int matrix = defaultNv12Colour(width) == kBt709Limited ? SWS_CS_ITU709 : SWS_CS_ITU601;
    // Limited-range source, full-range RGB; brightness, contrast and saturation unchanged.
    sws_setColorspaceDetails(scaler_, sws_getCoefficients(matrix), 0, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0,
                             1 << 16, 1 << 16);
    inWidth_ = width;
    inHeight_ = height;
    inThreePlanes_ = threePlanes;
    outWidth_ = outWidth;
    outHeight_ = outHeight;
    return true;
}

QImage Nv12ImageConverter::convert(const DecodedFrame& picture, int outWidth, int outHeight) {
    if (!ensureScaler(picture.width, picture.height, picture.threePlanes(), outWidth, outHeight)) return {};
    QImage image(outWidth, outHeight, QImage::Format_RGBX8888);
    if (image.isNull()) return {};
    // NV12 has only two planes, so swscale does not read the third entry for it.
    const std::uint8_t* src[4] = {picture.yPlane, picture.uvPlane, picture.vPlane, nullptr};
    const int srcStride[4] = {picture.yStride, picture.uvStride, picture.vStride, 0};
    std::uint8_t* dst[4] = {image.bits(), nullptr, nullptr, nullptr};
    const int dstStride[4] = {static_cast<int>(image.bytesPerLine()), 0, 0, 0};
    sws_scale(scaler_, src, srcStride, 0, picture.height, dst, dstStride);
    return image;
}

}  // namespace koc::media
