#pragma once
// Puts a decoded software picture into a layout the drawing takes, without copying where it
// can: 8-bit planar 4:2:0 (three planes) and NV12 (two) pass through as the decoder made
// them; every other format (10-bit, 4:2:2, 4:4:4, ...) is converted by swscale into NV12
// frames whose buffers come from a pool of the converter's own and are reference counted like
// the decoder's, so that a receiver keeps either kind the same way (media::PictureRef). Line
// sizes and odd sizes are honoured throughout. Not thread-safe: one per decoder; the pool
// itself outlives the converter until the last converted picture is let go.

struct AVBufferPool;
struct AVFrame;
struct SwsContext;

namespace koc {

class Nv12Converter {
public:
    Nv12Converter() = default;
    ~Nv12Converter();
    Nv12Converter(const Nv12Converter&) = delete;
    Nv12Converter& operator=(const Nv12Converter&) = delete;

    // The frame to hand out for `frame`: `frame` itself when its layout is taken as it is,
    // otherwise the converted frame (valid until the next convert(); its buffers live on
    // while referenced). Null for a frame without a size or of a format that cannot be
    // converted.
    const AVFrame* convert(const AVFrame& frame);

private:
    bool ensurePool(int bytes);

    AVFrame* converted_ = nullptr;   // the last converted picture (owned reference)
    AVBufferPool* pool_ = nullptr;   // buffers of converted pictures
    int poolBytes_ = 0;              // buffer size of pool_
    SwsContext* scaler_ = nullptr;   // cached across pictures of the same shape
    bool failureLogged_ = false;     // an unconvertible stream logs once, not per picture
};

// Whether a decoded frame of this pixel format is handed out as it is (AVPixelFormat value).
bool takesLayoutAsIs(int pixelFormat);

}  // namespace koc
