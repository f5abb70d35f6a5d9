/*
 * Paints the test picture into one reused image and reads its frame number back from decoded luma.
 * draw() repaints everything in layers, later ones covering earlier ones, with the counter strip
 * last so that nothing hides its bits. readFrameCounter() works out the strip's place with the
 * same height and cell rules, so the two must change together.
 */
#include "device-sim/video/synthetic_picture.h"

#include <algorithm>
#include <cstring>

namespace koc::sim {
namespace {

// Only the low 16 bits of the counter are shown, so the number read back starts again at 0 after
// 65535.
constexpr int kCounterBits = 16;
constexpr YuvColour kBlack{16, 128, 128};
constexpr YuvColour kWhite{235, 128, 128};
constexpr YuvColour kBar{200, 160, 100};

int stripHeight(int height) { return std::max(8, height / 8); }

}  // namespace

SyntheticPicture::SyntheticPicture(int width, int height) {
    image_.width = width;
    image_.height = height;
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    image_.y.assign(n, 16);
    image_.u.assign(n, 128);
    image_.v.assign(n, 128);
}

void SyntheticPicture::fillRect(int x0, int y0, int w, int h, YuvColour c) {
    // The right and bottom edges are taken before x0 and y0 are clamped, so a part beyond the left
    // edge is cut off, not shifted: x0 = -2 with w = 8 fills columns 0 to 5.
    const int x1 = std::min(image_.width, x0 + w);
    const int y1 = std::min(image_.height, y0 + h);
    x0 = std::max(0, x0);
    y0 = std::max(0, y0);
    // A negative width would turn into a huge size in memset. Negative heights need no check, as
    // the loop does not run.
    if (x1 <= x0) return;
    for (int r = y0; r < y1; ++r) {
        const std::size_t row = static_cast<std::size_t>(r) * image_.width;
        std::memset(&image_.y[row + x0], c.y, x1 - x0);
        std::memset(&image_.u[row + x0], c.u, x1 - x0);
        std::memset(&image_.v[row + x0], c.v, x1 - x0);
    }
}

const Yuv444Image& SyntheticPicture::draw(std::uint32_t counter) {
    const int w = image_.width;
    const int h = image_.height;
    // A gentle horizontal gradient that drifts, so that every frame has real residual.
    for (int r = 0; r < h; ++r) {
        std::uint8_t* row = &image_.y[static_cast<std::size_t>(r) * w];
        // Luma stays within 48 to 111, and the pattern moves one pixel left per frame.
        for (int c = 0; c < w; ++c) row[c] = static_cast<std::uint8_t>(48 + ((c + r + counter) & 63));
    }
    std::fill(image_.u.begin(), image_.u.end(), 128);
    std::fill(image_.v.begin(), image_.v.end(), 128);

    const int barWidth = std::max(2, w / 8);
    // At width 320 the bar reaches x = 316 at frame 79 and is back at 0 at frame 80. Near the
    // right edge it is clipped, not wrapped.
    const int barX = static_cast<int>((counter * 4u) % static_cast<std::uint32_t>(std::max(1, w)));
    fillRect(barX, 0, barWidth, h - stripHeight(h), kBar);
    fillRect(0, 0, std::max(1, w / 4), std::max(1, h / 4), reference_);
    if (marker_) fillRect(marker_->x - 4, marker_->y - 4, 8, 8, kWhite);

    const int strip = stripHeight(h);
    // Width 100 gives cells of 6 pixels; the 4 columns left over keep the gradient.
    const int cell = w / kCounterBits;
    for (int bit = 0; bit < kCounterBits; ++bit) {
        // Counter 5 makes cells 13 and 15 white and the others black.
        const bool one = ((counter >> (kCounterBits - 1 - bit)) & 1u) != 0;
        fillRect(bit * cell, h - strip, cell, strip, one ? kWhite : kBlack);
    }
    return image_;
}

const Yuv444Image& SyntheticPicture::drawSolid(YuvColour colour) {
    std::fill(image_.y.begin(), image_.y.end(), colour.y);
    std::fill(image_.u.begin(), image_.u.end(), colour.u);
    std::fill(image_.v.begin(), image_.v.end(), colour.v);
    return image_;
}

std::optional<std::uint32_t> readFrameCounter(const std::uint8_t* luma, int stride, int width,
                                              int height) {
    if (luma == nullptr || width < kCounterBits * 4 || height < 32) return std::nullopt;
    const int strip = stripHeight(height);
    const int cell = width / kCounterBits;
    // Samples the centre of each cell, away from edges blurred by coding: at 320x240 that is row
    // 225, columns 10, 30, 50 and so on.
    const int row = height - strip / 2;
    std::uint32_t value = 0;
    for (int bit = 0; bit < kCounterBits; ++bit) {
        const int sample = luma[static_cast<std::size_t>(row) * stride + bit * cell + cell / 2];
        // One doubtful cell rejects the whole number, so a damaged picture is not read as a wrong
        // frame.
        if (sample > 80 && sample < 170) return std::nullopt;
        value = (value << 1) | (sample >= 170 ? 1u : 0u);
    }
    return value;
}

}  // namespace koc::sim
