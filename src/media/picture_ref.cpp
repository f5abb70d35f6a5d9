/*
 * Each non-empty PictureRef owns its own AVFrame made by av_frame_clone, which shares the pixel
 * buffers, and reset() frees that frame.
 */
#include "media/picture_ref.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

namespace koc::media {

PictureRef PictureRef::of(const AVFrame* frame) {
    PictureRef ref;
    if (frame == nullptr || frame->buf[0] == nullptr) return ref;
    // A failed clone returns null, which leaves ref empty.
    ref.frame_ = av_frame_clone(frame);
    return ref;
}

PictureRef::PictureRef(const PictureRef& other) : frame_(other.frame_ ? av_frame_clone(other.frame_) : nullptr) {}

PictureRef& PictureRef::operator=(const PictureRef& other) {
    // The temporary takes the new reference first; move assignment then frees the old frame and
    // empties the temporary, so its destructor frees nothing.
    if (this != &other) *this = PictureRef(other);
    return *this;
}

PictureRef& PictureRef::operator=(PictureRef&& other) noexcept {
    if (this != &other) {
        reset();
        frame_ = other.frame_;
        other.frame_ = nullptr;
    }
    return *this;
}

void PictureRef::reset() { av_frame_free(&frame_); }

int pictureReferenceCount(const AVFrame* frame) {
    if (frame == nullptr || frame->buf[0] == nullptr) return 0;
    return av_buffer_get_ref_count(frame->buf[0]);
}

}  // namespace koc::media
