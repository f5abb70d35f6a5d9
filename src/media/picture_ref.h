#pragma once
// A counted reference to a decoded picture's buffers: the decoder's own AVFrame, or a frame
// the decoder converted into a pool of its own. Holding one keeps the planes alive and
// unchanged without copying them; libavcodec reuses a buffer only once every reference to it
// is gone, so whoever holds references bounds how many there are (the frame ring does).
//
// Copying a PictureRef takes another reference to the same buffers (no pixel copy); moving
// hands the reference over. Any thread: the buffers' counts are atomic, and a buffer goes
// back to its pool under the pool's own lock.

#include <cstdint>

struct AVFrame;

namespace koc::media {

class PictureRef {
public:
    PictureRef() = default;
    // A new reference to frame's buffers; empty when frame is null, is not reference
    // counted, or the reference cannot be made.
    static PictureRef of(const AVFrame* frame);

    ~PictureRef() { reset(); }
    PictureRef(const PictureRef& other);
    PictureRef& operator=(const PictureRef& other);
    PictureRef(PictureRef&& other) noexcept : frame_(other.frame_) { other.frame_ = nullptr; }
    PictureRef& operator=(PictureRef&& other) noexcept;

    explicit operator bool() const { return frame_ != nullptr; }
    const AVFrame* frame() const { return frame_; }
    // Drops the reference.
    void reset();

private:
    AVFrame* frame_ = nullptr;  // owned reference, null when empty
};

// References held on the first buffer of frame's picture, the caller's included (0 for a
// null or uncounted frame). Tests and diagnostics: whether a picture is still held.
int pictureReferenceCount(const AVFrame* frame);

}  // namespace koc::media
