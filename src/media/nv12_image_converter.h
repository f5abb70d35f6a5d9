#pragma once
// The image path's conversion: a decoded picture (NV12 or three planes, read where the decoder
// put them) to a new RGB image of a given size, with the
// same YUV-to-RGB default the NV12 render node applies (BT.709 from HD widths on, BT.601
// below, both limited range), so that a picture looks the same along either path. The image
// is Format_RGBX8888: alpha is always opaque, so the scene graph uploads it as it stands
// instead of converting it to premultiplied alpha first.
//
// Not thread-safe: one per producer thread (the sink's decode worker); the scaler is cached
// between pictures of one size.

#include <QImage>

#include "media/media_records.h"

struct SwsContext;

namespace koc::media {

class Nv12ImageConverter {
public:
    Nv12ImageConverter() = default;
    ~Nv12ImageConverter() { release(); }
    Nv12ImageConverter(const Nv12ImageConverter&) = delete;
    Nv12ImageConverter& operator=(const Nv12ImageConverter&) = delete;

    // The picture scaled to outWidth x outHeight. The caller has checked the picture (both
    // planes, strides of at least its width). A null image when no scaler can be made (logged)
    // or the image cannot be allocated.
    QImage convert(const DecodedFrame& picture, int outWidth, int outHeight);
    // Frees the cached scaler.
    void release();

private:
    bool ensureScaler(int width, int height, bool threePlanes, int outWidth, int outHeight);

    SwsContext* scaler_ = nullptr;
    int inWidth_ = 0, inHeight_ = 0, outWidth_ = 0, outHeight_ = 0;
    bool inThreePlanes_ = false;
};

}  // namespace koc::media
