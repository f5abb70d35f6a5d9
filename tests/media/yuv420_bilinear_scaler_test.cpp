// The planar scaler against bilinear filtering worked out in floating point: every sample of
// every plane at the sizes the client shows pictures at, with sources and destinations sized
// exactly (so that a read or write past them is a fault under the address sanitizer).
#include "media/yuv420_bilinear_scaler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace koc::media {
namespace {

struct Plane {
    int width = 0, height = 0, stride = 0;
    std::vector<std::uint8_t> bytes;
    std::uint8_t at(int x, int y) const { return bytes[std::size_t(y) * stride + x]; }
};

Plane noise(int width, int height, std::mt19937& random) {
    Plane p{width, height, width, std::vector<std::uint8_t>(std::size_t(width) * height)};
    for (auto& b : p.bytes) b = std::uint8_t(random());
    return p;
}

// The sample a linear sampler takes at output (x, y): centres aligned, edges repeated.
double reference(const Plane& p, int outWidth, int outHeight, int x, int y) {
    const auto at = [](int size, int out, int i) {
        return std::clamp((i + 0.5) * size / out - 0.5, 0.0, double(size - 1));
    };
    const double sx = at(p.width, outWidth, x), sy = at(p.height, outHeight, y);
    const int x0 = int(sx), y0 = int(sy);
    const int x1 = std::min(x0 + 1, p.width - 1), y1 = std::min(y0 + 1, p.height - 1);
    const double fx = sx - x0, fy = sy - y0;
    const double upper = p.at(x0, y0) * (1 - fx) + p.at(x1, y0) * fx;
    const double lower = p.at(x0, y1) * (1 - fx) + p.at(x1, y1) * fx;
    return upper * (1 - fy) + lower * fy;
}

TEST(Yuv420BilinearScaler, EverySampleIsTheBilinearOneOfItsPosition) {
    struct Row {
        int width, height, outWidth, outHeight;
    };
    const Row rows[] = {
        {1920, 1080, 1351, 760},  // the default window
        {1920, 1080, 1684, 947},  // full screen: an odd height
        {1280, 720, 1684, 947},   // scaled up
        {17, 9, 9, 5},            // odd, and narrower than one block
        {640, 360, 640, 200},     // rows only
        {1000, 500, 520, 251},    // nearly twofold
    };
    std::mt19937 random(7);
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.width << "x" << r.height << " to " << r.outWidth << "x" << r.outHeight);
        Yuv420BilinearScaler scaler;
        ASSERT_TRUE(scaler.configure(r.width, r.height, r.outWidth, r.outHeight));
        const int cw = (r.width + 1) / 2, ch = (r.height + 1) / 2;
        const int ocw = (r.outWidth + 1) / 2, och = (r.outHeight + 1) / 2;
        const Plane in[3] = {noise(r.width, r.height, random), noise(cw, ch, random), noise(cw, ch, random)};
        // Whole blocks of 8 are written: the destination holds them and no byte more.
        const auto blocks = [](int w) { return (w + 7) / 8 * 8; };
        Plane out[3] = {{r.outWidth, r.outHeight, blocks(r.outWidth), {}},
                        {ocw, och, blocks(ocw), {}},
                        {ocw, och, blocks(ocw), {}}};
        for (Plane& p : out) p.bytes.assign(std::size_t(p.stride) * p.height, 0);
        const std::uint8_t* src[3] = {in[0].bytes.data(), in[1].bytes.data(), in[2].bytes.data()};
        const int srcStride[3] = {in[0].stride, in[1].stride, in[2].stride};
        std::uint8_t* dst[3] = {out[0].bytes.data(), out[1].bytes.data(), out[2].bytes.data()};
        const int dstStride[3] = {out[0].stride, out[1].stride, out[2].stride};
        scaler.scale(src, srcStride, dst, dstStride);
        for (int plane = 0; plane < 3; ++plane) {
            SCOPED_TRACE(plane);
            double worst = 0, total = 0;
            for (int y = 0; y < out[plane].height; ++y)
                for (int x = 0; x < out[plane].width; ++x) {
                    const double d =
                        std::abs(out[plane].at(x, y) - reference(in[plane], out[plane].width, out[plane].height, x, y));
                    worst = std::max(worst, d);
                    total += d;
                }
            // Positions are kept to 1/64 of a sample and each step rounds: on noise (neighbours
            // up to 255 apart) that moves a sample by a few levels at most, and by well under
            // one on average. A wrong tap, phase or edge moves many by tens.
            EXPECT_LE(worst, 5.0);
            EXPECT_LE(total / (out[plane].width * out[plane].height), 0.8);
        }
    }
}

TEST(Yuv420BilinearScaler, AWidthReducedMoreThanTwofoldIsLeftToTheCaller) {
    Yuv420BilinearScaler scaler;
    EXPECT_FALSE(scaler.configure(1920, 1080, 900, 540));
    EXPECT_FALSE(scaler.configured());
    EXPECT_FALSE(scaler.configure(0, 1080, 900, 540));
}

}  // namespace
}  // namespace koc::media
