#pragma once
// The simulator's synthetic screen: a picture that moves from frame to frame and that a test
// can recognise after encoding and decoding. Drawn as 8-bit full-resolution YUV (BT.601
// limited range); the encoder converts it to the stream's pixel format.
//
// Layout of a frame of width W and height H:
//  - a block of the reference colour in the top-left quarter (W/4 x H/4);
//  - a bright vertical bar, W/8 wide, that moves 4 pixels per frame;
//  - along the bottom a strip of 16 cells, one bit of the frame counter each (most
//    significant first; white = 1, black = 0), H/8 high (at least 8 rows);
//  - a marker square at the last position set with setMarker, when one is set.
// The counter strip needs W >= 64 and H >= 32 to survive lossy coding.

#include <cstdint>
#include <optional>
#include <vector>

namespace koc::sim {

struct YuvColour {
    std::uint8_t y = 16;
    std::uint8_t u = 128;
    std::uint8_t v = 128;
};

// Reference colours in BT.601 limited range.
inline constexpr YuvColour kReferenceRed{81, 90, 240};
inline constexpr YuvColour kReferenceGreen{145, 54, 34};
inline constexpr YuvColour kReferenceBlue{41, 240, 110};

// Three full-size 8-bit planes, tightly packed.
struct Yuv444Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> y, u, v;
};

class SyntheticPicture {
public:
    SyntheticPicture(int width, int height);

    // Draws frame `counter` of the moving picture.
    const Yuv444Image& draw(std::uint32_t counter);
    // Fills the whole picture with one colour (fixtures for colour checks).
    const Yuv444Image& drawSolid(YuvColour colour);

    void setReferenceColour(YuvColour colour) { reference_ = colour; }
    // Marker centre in picture pixels; draws nothing when outside the picture.
    void setMarker(int x, int y) { marker_ = Point{x, y}; }

    int width() const { return image_.width; }
    int height() const { return image_.height; }

private:
    struct Point {
        int x;
        int y;
    };
    void fillRect(int x0, int y0, int w, int h, YuvColour colour);

    Yuv444Image image_;
    YuvColour reference_ = kReferenceRed;
    std::optional<Point> marker_;
};

// Reads the frame counter back from a decoded luma plane of a picture drawn by draw().
// Returns nothing when the strip is missing or unreadable (a cell neither dark nor bright).
std::optional<std::uint32_t> readFrameCounter(const std::uint8_t* luma, int stride, int width,
                                              int height);

}  // namespace koc::sim
