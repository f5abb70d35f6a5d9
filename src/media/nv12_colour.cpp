/*
 * Supplies YUV-to-RGB constants by colour id and folds them into per-channel factors for the
 * shader. The table is indexed by the id itself, so its rows must stay in the order of Nv12Colour.
 */
#include "media/nv12_colour.h"

namespace koc::media {
namespace {

// Limited range: luma 16..235 (219 steps), chroma 16..240 (224 steps) around 128.
const Nv12ColourParams kTable[4] = {
    {"BT.601 limited", {16.0f, 1.0f / 219.0f, 128.0f, 1.0f / 224.0f},
     {1.0f, 0.0f, 1.402f, 0.0f}, {1.0f, -0.344136f, -0.714136f, 0.0f}, {1.0f, 1.772f, 0.0f, 0.0f}},
    {"BT.601 full", {0.0f, 1.0f / 255.0f, 128.0f, 1.0f / 255.0f},
     {1.0f, 0.0f, 1.402f, 0.0f}, {1.0f, -0.344136f, -0.714136f, 0.0f}, {1.0f, 1.772f, 0.0f, 0.0f}},
    {"BT.709 limited", {16.0f, 1.0f / 219.0f, 128.0f, 1.0f / 224.0f},
     {1.0f, 0.0f, 1.5748f, 0.0f}, {1.0f, -0.187324f, -0.468124f, 0.0f}, {1.0f, 1.8556f, 0.0f, 0.0f}},
    {"BT.709 full", {0.0f, 1.0f / 255.0f, 128.0f, 1.0f / 255.0f},
     {1.0f, 0.0f, 1.5748f, 0.0f}, {1.0f, -0.187324f, -0.468124f, 0.0f}, {1.0f, 1.8556f, 0.0f, 0.0f}},
};

}  // namespace

const Nv12ColourParams& nv12ColourParams(int colourId) {
    return (colourId >= 1 && colourId <= 3) ? kTable[colourId] : kTable[0];
}

Nv12ShaderCoefficients nv12ShaderCoefficients(int colourId, float opacity) {
    const Nv12ColourParams& p = nv12ColourParams(colourId);
    const float lumaOffset = p.yuvRange[0], lumaScale = p.yuvRange[1];
    const float chromaOffset = p.yuvRange[2], chromaScale = p.yuvRange[3];
    Nv12ShaderCoefficients c{};
    const float* rows[3] = {p.red, p.green, p.blue};
    for (int i = 0; i < 3; ++i) {
        const float* r = rows[i];
        // Samples arrive as 0..1, so 255 restores code values before the scale applies.
        // Limited-range luma at opacity 1 gives 255 / 219, about 1.164.
        c.y[i] = r[0] * 255.0f * lumaScale * opacity;
        c.u[i] = r[1] * 255.0f * chromaScale * opacity;
        c.v[i] = r[2] * 255.0f * chromaScale * opacity;
        // Multiplying out (value - offset) * scale leaves this constant. For BT.601 limited red at
        // opacity 1 it is -16 / 219 - 1.402 * 128 / 224, about -0.874.
        c.bias[i] = (r[3] - r[0] * lumaOffset * lumaScale - (r[1] + r[2]) * chromaOffset * chromaScale) * opacity;
    }
    return c;
}

}  // namespace koc::media
