#pragma once
// Scales the three planes of a planar 4:2:0 picture to another size with bilinear filtering,
// each output sample centred as a GPU's linear sampler centres it (the NV12 shader's scaled
// picture), one plane row at a time: two source rows are blended into a row buffer, which is
// then filtered across into the output row. Both steps are SIMD (SSSE3), eight output samples
// from one 16-byte load: a few times cheaper than swscale's general horizontal filter
// running the same bilinear filter.
//
// Not every shape is taken: configure refuses a CPU without SSSE3 and a width reduced more
// than twofold (eight neighbouring output samples must lie inside 16 source bytes); the
// caller then uses swscale.
//
// Not thread-safe: one per consumer thread, as the converter that holds it.

#include <cstdint>
#include <vector>

namespace koc::media {

class Yuv420BilinearScaler {
public:
    // The filter for width x height to outWidth x outHeight (luma sizes; the chroma planes are
    // half of each, rounded up). False, and nothing configured, when the shape is not taken.
    [[nodiscard]] bool configure(int width, int height, int outWidth, int outHeight);
    bool configured() const { return outWidth_ != 0; }
    void release();

    // Scales the planes of src into dst. Each output row is written in whole blocks of 8
    // samples, up to 7 bytes past its last sample: dst strides must leave room for that. src
    // is read within its planes' samples only.
    void scale(const std::uint8_t* const src[3], const int srcStride[3], std::uint8_t* const dst[3],
               const int dstStride[3]);

    // A weight of 1: the filter's weights have 6 fractional bits.
    static constexpr int kOne = 64;

private:
    // What one output sample reads: source index and the next one's weight out of kOne.
    struct Tap {
        int index = 0;
        int weight = 0;
    };
    static Tap tapFor(int sourceSize, int outSize, int position);
    // One plane's filter.
    struct Axes {
        int width = 0, outWidth = 0;
        std::vector<std::int32_t> blockStart;  // per block of 8 output samples: its first source index
        std::vector<std::uint8_t> shuffle;     // per block: 16 bytes, each sample's two source bytes
        std::vector<std::uint8_t> weights;     // per block: 16 bytes, each sample's two weights
        std::vector<Tap> rows;                 // per output row
        bool configure(int width, int height, int outWidth, int outHeight);
    };
    void scalePlane(const Axes& axes, const std::uint8_t* src, int srcStride, std::uint8_t* dst, int dstStride);

    Axes luma_, chroma_;
    int outWidth_ = 0;
    std::vector<std::uint8_t> row_;  // the blended source row, padded for the 16-byte loads
};

}  // namespace koc::media
