#pragma once
// Turns a decoded software picture of any pixel format into NV12 planes. 8-bit planar 4:2:0
// keeps the decoder's luma rows and gets an interleaved chroma plane; NV12 is copied;
// everything else (10-bit, 4:2:2, 4:4:4, ...) goes through swscale. Line sizes and odd
// sizes are honoured throughout. Not thread-safe: one per decoder.

#include <cstdint>
#include <vector>

struct AVFrame;
struct SwsContext;

namespace koc {

struct Nv12Picture {
    const std::uint8_t* y = nullptr;   // valid while the source frame and the converter are
    const std::uint8_t* uv = nullptr;  // valid until the next convert()
    int yStride = 0;   // >= width
    int uvStride = 0;  // width rounded up to even: (width + 1) / 2 U,V pairs
    int width = 0;
    int height = 0;
};

class Nv12Converter {
public:
    Nv12Converter() = default;
    ~Nv12Converter();
    Nv12Converter(const Nv12Converter&) = delete;
    Nv12Converter& operator=(const Nv12Converter&) = delete;

    // Converts `frame`; see Nv12Picture for how long the planes stay valid.
    // False for a frame without a size or of a format that cannot be converted.
    [[nodiscard]] bool convert(const AVFrame& frame, Nv12Picture& out);

private:
    bool convertWithScaler(const AVFrame& frame, std::uint8_t* y, std::uint8_t* uv,
                           int uvStride);

    std::vector<std::uint8_t> buffer_;  // grows to the largest picture and is reused
    SwsContext* scaler_ = nullptr;      // cached across pictures of the same shape
    bool failureLogged_ = false;        // an unconvertible stream logs once, not per picture
};

// Bytes of a packed NV12 picture of this size.
inline std::size_t nv12BufferSize(int width, int height) {
    const std::size_t uvStride = static_cast<std::size_t>((width + 1) / 2) * 2;
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) +
           uvStride * static_cast<std::size_t>((height + 1) / 2);
}

}  // namespace koc
