#pragma once
// YUV-to-RGB conversions of the NV12 render node. The stream carries no colorimetry the
// client could read, so the picture's width picks a compatibility default: HD and larger
// pictures are BT.709, smaller ones BT.601, both limited range.

#include <cstdint>

namespace koc::media {

enum Nv12Colour : std::uint8_t {
    kBt601Limited = 0,  // also any unknown id
    kBt601Full = 1,
    kBt709Limited = 2,
    kBt709Full = 3,
};

// The conversion: Y' = (y - lumaOffset) * lumaScale, U' and V' likewise with the
// chroma pair, then each colour is dot((Y', U', V', 1), row). y, u, v are code values 0..255.
struct Nv12ColourParams {
    const char* name;
    float yuvRange[4];  // luma offset, luma scale, chroma offset, chroma scale
    float red[4];
    float green[4];
    float blue[4];
};

const Nv12ColourParams& nv12ColourParams(int colourId);

// The same conversion folded for the shader: rgb = y * coefY + u * coefU + v * coefV + bias,
// where y, u, v are the sampled values 0..1 (code value / 255), every term already multiplied
// by `opacity` (the shader writes premultiplied colour). Only the first three of each are used.
struct Nv12ShaderCoefficients {
    float y[4];
    float u[4];
    float v[4];
    float bias[4];
};

Nv12ShaderCoefficients nv12ShaderCoefficients(int colourId, float opacity);

// Default for a picture of this visible width.
inline std::uint8_t defaultNv12Colour(int visibleWidth) {
    return visibleWidth >= 1280 ? kBt709Limited : kBt601Limited;
}

}  // namespace koc::media
