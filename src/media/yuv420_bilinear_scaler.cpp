/*
 * Turns a scaling job into lookup tables once, then runs every picture through them. configure
 * builds one set of tables for luma and one that both chroma planes share; each holds row taps
 * plus per-block load offsets, byte shuffles and weights, all derived from tapFor. scale then
 * hands the planes one after another to scalePlane, which blends vertically into the shared row
 * buffer and filters that horizontally. A successful configure must come first, since without it
 * scale returns with the destination untouched.
 */
#include "media/yuv420_bilinear_scaler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KOC_SCALER_X86 1
#endif

namespace koc::media {

namespace {

constexpr int kBlock = 8;  // output samples per 16-byte load
constexpr int kLoad = 16;
static_assert(Yuv420BilinearScaler::kOne == 64, "the SIMD steps shift by 6");

// Asked at run time because scalePlane is compiled for SSSE3 whatever the build's baseline is;
// configure must refuse before that code can run.
bool cpuTakesIt() {
#if defined(KOC_SCALER_X86)
    return __builtin_cpu_supports("ssse3");
#else
    return false;
#endif
}

}  // namespace

// For example, 4 samples to 8, position 1: 1.5 * 4 / 8 - 0.5 = 0.25, so index 0 and weight 16 of
// 64.
Yuv420BilinearScaler::Tap Yuv420BilinearScaler::tapFor(int sourceSize, int outSize, int position) {
    // Output sample p's centre lies at source position (p + 0.5) * source / out - 0.5; at the
    // edges the nearest sample is repeated.
    const double at =
        std::clamp((position + 0.5) * double(sourceSize) / double(outSize) - 0.5, 0.0, double(sourceSize - 1));
    Tap tap{int(at), 0};
    tap.weight = int(std::lround((at - tap.index) * kOne));
    if (tap.weight == kOne) ++tap.index, tap.weight = 0;
    // Weight 0 on the last index keeps the vertical pass from reading a row below the plane.
    if (tap.index >= sourceSize - 1) tap.index = sourceSize - 1, tap.weight = 0;
    return tap;
}

bool Yuv420BilinearScaler::Axes::configure(int w, int h, int outW, int outH) {
    width = w;
    outWidth = outW;
    const int blocks = (outW + kBlock - 1) / kBlock;
    blockStart.assign(blocks, 0);
    shuffle.assign(std::size_t(kLoad) * blocks, 0);
    weights.assign(std::size_t(kLoad) * blocks, 0);
    for (int b = 0; b < blocks; ++b) {
        const int first = tapFor(w, outW, b * kBlock).index;
        // Indices never fall as the position grows, so the first is the block's smallest and the
        // shuffle offsets below cannot be negative.
        blockStart[b] = first;
        for (int k = 0; k < kBlock; ++k) {
            // A last block's samples past the row repeat its last sample (written, never shown).
            const Tap tap = tapFor(w, outW, std::min(b * kBlock + k, outW - 1));
            // Halving 16 to 8 reaches byte 15 and passes; 24 to 8 starts at 1 and needs byte 22,
            // so it is refused.
            if (tap.index + 1 - first >= kLoad) return false;
            shuffle[kLoad * b + 2 * k] = std::uint8_t(tap.index - first);
            shuffle[kLoad * b + 2 * k + 1] = std::uint8_t(tap.index + 1 - first);
            weights[kLoad * b + 2 * k] = std::uint8_t(kOne - tap.weight);
            weights[kLoad * b + 2 * k + 1] = std::uint8_t(tap.weight);
        }
    }
    rows.resize(outH);
    for (int y = 0; y < outH; ++y) rows[y] = tapFor(h, outH, y);
    return true;
}

bool Yuv420BilinearScaler::configure(int width, int height, int outWidth, int outHeight) {
    // Clearing first, and setting outWidth_ last, keeps configured() false after any failure.
    release();
    if (width <= 0 || height <= 0 || outWidth <= 0 || outHeight <= 0 || !cpuTakesIt()) return false;
    const auto half = [](int n) { return (n + 1) / 2; };
    if (!luma_.configure(width, height, outWidth, outHeight) ||
        !chroma_.configure(half(width), half(height), half(outWidth), half(outHeight))) {
        release();
        return false;
    }
    // A block's load may start at the last sample: the row buffer repeats it after the row.
    row_.assign(std::size_t(width) + kLoad, 0);
    outWidth_ = outWidth;
    return true;
}

void Yuv420BilinearScaler::release() {
    luma_ = {};
    chroma_ = {};
    row_ = {};
    outWidth_ = 0;
}

void Yuv420BilinearScaler::scale(const std::uint8_t* const src[3], const int srcStride[3], std::uint8_t* const dst[3],
                                 const int dstStride[3]) {
    if (!configured()) return;
    scalePlane(luma_, src[0], srcStride[0], dst[0], dstStride[0]);
    scalePlane(chroma_, src[1], srcStride[1], dst[1], dstStride[1]);
    scalePlane(chroma_, src[2], srcStride[2], dst[2], dstStride[2]);
}

#if defined(KOC_SCALER_X86)
__attribute__((target("ssse3")))
#endif
void Yuv420BilinearScaler::scalePlane(const Axes& axes, const std::uint8_t* src, int srcStride, std::uint8_t* dst,
                                      int dstStride) {
#if defined(KOC_SCALER_X86)
    const int width = axes.width;
    const int blocks = int(axes.blockStart.size());
    const __m128i half = _mm_set1_epi16(kOne / 2);
    std::uint8_t* row = row_.data();
    for (std::size_t y = 0; y < axes.rows.size(); ++y) {
        const Tap tap = axes.rows[y];
        const std::uint8_t* upper = src + std::size_t(srcStride) * tap.index;
        if (tap.weight == 0) {
            std::memcpy(row, upper, std::size_t(width));
        } else {
            // The two rows side by side, byte pairs times (kOne - weight, weight).
            const std::uint8_t* lower = upper + srcStride;
            // The low byte weighs the upper row: weight 16 gives the byte pair (48, 16).
            const __m128i pair = _mm_set1_epi16(short((kOne - tap.weight) | (tap.weight << 8)));
            int x = 0;
            for (; x + kLoad <= width; x += kLoad) {
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(upper + x));
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lower + x));
                // The largest sum, 255 * 64 + 32 = 16352, fits a signed 16-bit lane, so nothing
                // saturates.
                const __m128i lo = _mm_srli_epi16(_mm_add_epi16(_mm_maddubs_epi16(_mm_unpacklo_epi8(a, b), pair), half), 6);
                const __m128i hi = _mm_srli_epi16(_mm_add_epi16(_mm_maddubs_epi16(_mm_unpackhi_epi8(a, b), pair), half), 6);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), _mm_packus_epi16(lo, hi));
            }
            // The remainder goes one sample at a time, with the same rounding, so no load passes
            // the source row's end.
            for (; x < width; ++x)
                row[x] = std::uint8_t((upper[x] * (kOne - tap.weight) + lower[x] * tap.weight + kOne / 2) / kOne);
        }
        // Needed for every row, as the buffer still holds data from earlier rows or a wider plane.
        std::memset(row + width, row[width - 1], kLoad);
        std::uint8_t* out = dst + std::size_t(dstStride) * y;
        for (int b = 0; b < blocks; ++b) {
            const __m128i source = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + axes.blockStart[b]));
            const __m128i pairs =
                _mm_shuffle_epi8(source, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&axes.shuffle[kLoad * b])));
            // Samples 100 and 200 with weights 48 and 16 sum to 8000; adding 32 and shifting by 6
            // gives 125.
            const __m128i sums =
                _mm_maddubs_epi16(pairs, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&axes.weights[kLoad * b])));
            const __m128i samples = _mm_srli_epi16(_mm_add_epi16(sums, half), 6);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + kBlock * b), _mm_packus_epi16(samples, samples));
        }
    }
#else
    (void)axes, (void)src, (void)srcStride, (void)dst, (void)dstStride;
#endif
}

}  // namespace koc::media
