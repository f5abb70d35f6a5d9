/*
 * Converts the planes of a YUV picture to 32-bit RGB through swscale, at the size asked for.
 * convert checks its arguments, gathers what decides the scalers into a Shape, and has
 * ensureScaler build them or keep the present ones. At equal size one context writes RGB directly;
 * otherwise the picture is first scaled into 4:2:0 planes owned by the converter, and toRgb_ turns
 * those into RGB without resizing. Contexts and planes live on between calls until the Shape
 * changes or release clears them.
 */
#include "media/rgb_picture_converter.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstddef>
#include <cstring>

#include "base/log.h"
#include "media/nv12_colour.h"
#include "media/shared_picture_slot.h"

namespace koc::media {
namespace {

// The stride comparisons also turn away negative strides (rows stored bottom-up), since a stride
// below the width fails.
bool planesUsable(const PicturePlanes& p) {
    if (p.width <= 0 || p.height <= 0 || p.data[0] == nullptr || p.data[1] == nullptr || p.stride[0] < p.width)
        return false;
    // Rounded up, so that an odd width keeps its last chroma sample: 5 luma pixels need 3 samples,
    // which is 6 bytes a row in NV12 and 3 in each planar chroma row.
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
    // An empty picture (planeCount 0) is labelled NV12 too, but its null planes make convert
    // return false.
    planes.pixelFormat = picture.planeCount == 3 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
    planes.width = picture.width;
    planes.height = picture.height;
    return planes;
}

RgbPictureConverter::~RgbPictureConverter() { release(); }

// Clearing shape_ forces the next ensureScaler to build again, because convert never passes a
// shape of zero width. failedShape_ is kept, so a shape that failed before is not logged again.
void RgbPictureConverter::release() {
    sws_freeContext(scaler_);
    sws_freeContext(toRgb_);
    scaler_ = toRgb_ = nullptr;
    planeScaler_.release();
    scaled_ = {};
    shape_ = {};
}

namespace {

SwsContext* makeScaler(int srcW, int srcH, int srcFormat, int dstW, int dstH, int dstFormat, int flags) {
    return sws_getContext(srcW, srcH, AVPixelFormat(srcFormat), dstW, dstH, AVPixelFormat(dstFormat), flags, nullptr,
                          nullptr, nullptr);
}

}  // namespace

bool RgbPictureConverter::ensureScaler(const Shape& shape) {
    if (shape == shape_) return true;  // shape_ is set only once its steps are made
    release();
    const bool oneToOne = shape.outWidth == shape.width && shape.outHeight == shape.height;
    const bool bt709 = shape.colourId == kBt709Limited || shape.colourId == kBt709Full;
    const int fullRange = shape.colourId == kBt601Full || shape.colourId == kBt709Full ? 1 : 0;
    const int* matrix = sws_getCoefficients(bt709 ? SWS_CS_ITU709 : SWS_CS_ITU601);
    const int* plain = sws_getCoefficients(SWS_CS_DEFAULT);
    if (oneToOne) {
        scaler_ = makeScaler(shape.width, shape.height, shape.pixelFormat, shape.width, shape.height, shape.outFormat,
                             SWS_POINT);
    } else {
        const bool threePlanes = shape.pixelFormat != AV_PIX_FMT_NV12;
        // The plane scaler is asked only for three-plane pictures. When it accepts, scaler_ stays
        // null and convert picks the path by planeScaler_.configured().
        if (!threePlanes || !planeScaler_.configure(shape.width, shape.height, shape.outWidth, shape.outHeight))
            scaler_ = makeScaler(shape.width, shape.height, shape.pixelFormat, shape.outWidth, shape.outHeight,
                                 AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR);
        // In pairs of rows: an odd height gets a spare luma row, a copy of the last one, which
        // the chroma plane's last row already covers.
        const int rgbRows = shape.outHeight + (shape.outHeight & 1);
        toRgb_ = makeScaler(shape.outWidth, rgbRows, AV_PIX_FMT_YUV420P, shape.outWidth, rgbRows, shape.outFormat,
                            SWS_POINT);
        // Rows of 64-byte multiples keep every plane on the SIMD paths' alignment; those paths
        // write whole blocks, past a row's last pixel into its padding, and past the last row
        // into the 64 bytes kept after it.
        const auto aligned = [](int bytes) { return (bytes + 63) / 64 * 64; };
        // Chroma sizes round up as in planesUsable. For an output 1366 wide, a luma row takes 1408
        // bytes and a chroma row of 683 samples takes 704.
        const int chromaW = (shape.outWidth + 1) / 2, chromaH = (shape.outHeight + 1) / 2;
        scaledStride_[0] = aligned(shape.outWidth);
        scaledStride_[1] = scaledStride_[2] = aligned(chromaW);
        const std::size_t luma = std::size_t(scaledStride_[0]) * rgbRows;
        const std::size_t chroma = std::size_t(scaledStride_[1]) * chromaH;
        // Of the two extra 64-byte blocks, one is used up by moving the base to an aligned address
        // (at most 63 bytes), and the other stays free behind the last plane.
        scaled_.assign(luma + 2 * chroma + 2 * 64, 0);
        // The vector's own storage need not start on a 64-byte boundary. The plane pointers point
        // into it, so they hold only until scaled_ is assigned again.
        auto* base = reinterpret_cast<std::uint8_t*>((reinterpret_cast<std::uintptr_t>(scaled_.data()) + 63) & ~std::uintptr_t(63));
        scaledPlane_[0] = base;
        scaledPlane_[1] = base + luma;
        scaledPlane_[2] = base + luma + chroma;
    }
    // A scaled shape needs both steps. If either is lacking, the half-built state is freed, so
    // that convert never runs with one step alone.
    if ((scaler_ == nullptr && !planeScaler_.configured()) || (!oneToOne && toRgb_ == nullptr)) {
        release();
        if (!(shape == failedShape_)) {
            failedShape_ = shape;
            appLog(stderr, "[VideoSurface] no RGB conversion for %dx%d (format %d) to %dx%d\n", shape.width,
                   shape.height, shape.pixelFormat, shape.outWidth, shape.outHeight);
        }
        return false;
    }
    // Source range as the colour id says, full-range RGB; brightness, contrast, saturation kept.
    // Scaled, the planes keep their range on the way and are converted in the second step.
    sws_setColorspaceDetails(oneToOne ? scaler_ : toRgb_, matrix, fullRange, plain, 1, 0, 1 << 16, 1 << 16);
    if (!oneToOne && scaler_ != nullptr)
        sws_setColorspaceDetails(scaler_, matrix, fullRange, matrix, fullRange, 0, 1 << 16, 1 << 16);
    shape_ = shape;
    return true;
}

bool RgbPictureConverter::convert(const PicturePlanes& picture, std::uint8_t colourId, int outWidth, int outHeight,
                                  Layout layout, std::uint8_t* dst, int dstStride) {
    if (!planesUsable(picture) || outWidth <= 0 || outHeight <= 0 || dst == nullptr || dstStride < 4 * outWidth)
        return false;
    // An unknown colour id becomes BT.601 limited before the comparison, so different unknown ids
    // share one shape and do not cause a rebuild.
    const Shape shape{picture.width,
                      picture.height,
                      picture.pixelFormat,
                      outWidth,
                      outHeight,
                      layout == Layout::Bgra ? AV_PIX_FMT_BGRA : AV_PIX_FMT_RGBA,
                      std::uint8_t(colourId >= kBt601Full && colourId <= kBt709Full ? int(colourId) : int(kBt601Limited))};
    if (!ensureScaler(shape)) return false;
    // swscale reads four plane entries.
    const std::uint8_t* const source[4] = {picture.data[0], picture.data[1], picture.data[2], nullptr};
    const int sourceStride[4] = {picture.stride[0], picture.stride[1], picture.stride[2], 0};
    std::uint8_t* const rgb[4] = {dst, nullptr, nullptr, nullptr};
    const int rgbStride[4] = {dstStride, 0, 0, 0};
    // After a successful ensureScaler, a null toRgb_ means one to one. sws_scale returns the
    // number of rows written, so zero or a negative error code counts as failure.
    if (toRgb_ == nullptr) return sws_scale(scaler_, source, sourceStride, 0, picture.height, rgb, rgbStride) > 0;
    std::uint8_t* const scaled[4] = {scaledPlane_[0], scaledPlane_[1], scaledPlane_[2], nullptr};
    const int scaledStride[4] = {scaledStride_[0], scaledStride_[1], scaledStride_[2], 0};
    if (planeScaler_.configured())
        planeScaler_.scale(source, sourceStride, scaled, scaledStride);
    else if (sws_scale(scaler_, source, sourceStride, 0, picture.height, scaled, scaledStride) <= 0)
        return false;
    const int rgbRows = outHeight + (outHeight & 1);
    // With outHeight 5, row 4 is copied to row 5 and 6 rows are converted; the 3 chroma rows
    // already cover them. The copy must follow the scaling, which fills row 4, and precede the RGB
    // step, which reads row 5.
    if (rgbRows != outHeight) {
        std::uint8_t* const last = scaledPlane_[0] + std::size_t(scaledStride_[0]) * (outHeight - 1);
        std::memcpy(last + scaledStride_[0], last, std::size_t(outWidth));
    }
    return sws_scale(toRgb_, scaled, scaledStride, 0, rgbRows, rgb, rgbStride) > 0;
}

}  // namespace koc::media
