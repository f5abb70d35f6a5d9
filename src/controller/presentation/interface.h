#pragma once
// PrimaryPicture: what other features may see of the session's main picture: the window and
// the video item the session view bound, and the codec the stream runs. PresentationFeature
// implements it; the facade answers the second display's questions about the main picture
// from it. GUI thread, except negotiatedHevc (any thread). Also the key-frame request ids that
// all streams share.

#include <cstdint>

class QQuickWindow;
class VideoSurfaceItem;

namespace koc::controller {

class PrimaryPicture {
public:
    virtual ~PrimaryPicture() = default;

    // The window of the bound video item; null while none is bound or once it is destroyed.
    virtual QQuickWindow* primaryWindow() const = 0;
    // The bound video item; null while none is bound.
    virtual VideoSurfaceItem* primarySurface() const = 0;
    // The stream runs HEVC (else H.264). Any thread.
    virtual bool negotiatedHevc() const = 0;
};

// The next id of the key-frame request counter that every stream of the process shares, so
// that the device never sees one id twice; never 0 (a wrap skips it). Any thread.
std::uint32_t takeKeyFrameRequestId();

}  // namespace koc::controller
