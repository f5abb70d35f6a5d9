#pragma once
// The software rasteriser's conversion of a decoded picture: YUV to 32-bit RGB on the CPU,
// once per picture, already scaled to the size the picture is shown at, so that the
// rasteriser only copies texels to pixels instead of running a colour conversion for every
// window pixel of every frame. The colours are those of the NV12 render node's shader (the
// same compatibility default and ranges, nv12_colour.h); one to one, each pixel takes its own
// luma sample and the chroma sample covering it, as the shader's pixel-for-pixel program
// does; scaled, both planes are filtered bilinearly.
//
// Scaled, the planes are first scaled as they are into planar 4:2:0 planes of the shown size
// kept between pictures (a decoder's three planes by Yuv420BilinearScaler where it takes the
// shape, otherwise, and NV12, by swscale, which runs planar output on its fast paths at any
// width), and then converted to RGB one to one; a direct scaling conversion to RGB leaves
// those paths at many widths (an odd one, say) and costs several times as much. The conversion runs on the calling thread:
// slice threads would cost more CPU time than they save wall time here, and the callers keep
// it off the GUI thread.
//
// Not thread-safe: one per consumer thread (the render node's, on the render thread; the
// software scene graph's conversion worker).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/yuv420_bilinear_scaler.h"

struct SwsContext;

namespace koc::media {

// A picture's planes as the converter reads them: borrowed, valid for the call. pixelFormat
// is an AVPixelFormat: NV12 (the frame ring's slots: luma, then interleaved chroma) or a
// planar 4:2:0 decoder frame (three planes).
struct PicturePlanes {
    const std::uint8_t* data[3] = {};
    int stride[3] = {};
    int pixelFormat = -1;
    int width = 0;
    int height = 0;
};

struct SharedPicture;

// The planes of a picture of the frame ring, borrowed.
PicturePlanes planesOf(const SharedPicture& picture);

class RgbPictureConverter {
public:
    // Byte order of a converted pixel in memory.
    enum class Layout { Bgra, Rgba };

    RgbPictureConverter() = default;
    ~RgbPictureConverter();
    RgbPictureConverter(const RgbPictureConverter&) = delete;
    RgbPictureConverter& operator=(const RgbPictureConverter&) = delete;

    // The RGB conversion writes whole blocks of pixels: past a row's last pixel (into the next
    // row, which it then writes) and past the last row by up to this many bytes.
    static constexpr int kTailBytes = 64;

    // The bytes a destination of outHeight rows of dstStride bytes must hold for convert: a
    // scaled picture is converted to RGB in pairs of rows (swscale's fast path; at an odd
    // height the generic one would take every row at several times the cost), so an odd
    // height is written with one row more, a copy of the last, then kTailBytes.
    static std::size_t destinationBytes(int outHeight, int dstStride) {
        return std::size_t(dstStride) * std::size_t(outHeight + (outHeight & 1)) + kTailBytes;
    }

    // Writes `picture` scaled to outWidth x outHeight into dst: outHeight rows of dstStride
    // bytes, alpha opaque, in a destination of destinationBytes(outHeight, dstStride) bytes
    // that the conversion may write over past those rows. colourId is an Nv12Colour id. False
    // when the picture or the size is unusable or no scaler can be made for them (logged once
    // per shape).
    [[nodiscard]] bool convert(const PicturePlanes& picture, std::uint8_t colourId, int outWidth, int outHeight,
                               Layout layout, std::uint8_t* dst, int dstStride);
    // Frees the scalers and the scaled planes.
    void release();

private:
    struct Shape {
        int width = 0, height = 0, pixelFormat = -1, outWidth = 0, outHeight = 0, outFormat = -1;
        std::uint8_t colourId = 0;
        bool operator==(const Shape&) const = default;
    };

    bool ensureScaler(const Shape& shape);

    SwsContext* scaler_ = nullptr;   // the picture to outFormat one to one, or to scaled_ planes
    Yuv420BilinearScaler planeScaler_;  // or this, the picture to scaled_ planes
    SwsContext* toRgb_ = nullptr;    // scaled_ planes to outFormat, one to one (scaled only)
    Shape shape_;
    Shape failedShape_;        // the last shape no scaler could be made for (logged once)
    // Planar 4:2:0 at the shown size, with room for one luma row more at an odd height (scaled
    // only).
    std::vector<std::uint8_t> scaled_;
    int scaledStride_[3] = {};
    std::uint8_t* scaledPlane_[3] = {};
};

}  // namespace koc::media
