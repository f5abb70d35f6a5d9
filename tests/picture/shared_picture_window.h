#pragma once
// A real window whose video surface draws pictures from a frame ring of its own, as the
// presenter hands them over: for the tests that look at what the NV12 node draws.
// GUI thread only.

#include <QSize>

#include "media/nv12_frame_sharer.h"
#include "media/video_surface_item.h"
#include "picture/nv12_fixture.h"
#include "picture/surface_window.h"

namespace koc::test {

// Hands a published picture to the item, as the presenter does.
inline void showPublication(VideoSurfaceItem& item, const media::Nv12FrameSharer::Publication& pub) {
    item.setGpuFrame(quintptr(pub.sharedHandle), pub.textureWidth, pub.textureHeight, pub.visibleWidth,
                     pub.visibleHeight, pub.frameKey);
}

struct SharedPictureWindow {
    explicit SharedPictureWindow(QSize size, int ringSlots = 3) : window(size) {
        window.place(item);
        sharer.configure(ringSlots);
    }

    // Shows the window; then publishes `picture` (as NV12, or in three planes) and hands it to
    // the item. False when the window did not come up or the ring refused the picture.
    bool show(const Nv12Picture& picture, bool threePlanes = false) {
        if (!window.show() || sharer.publish(picture.frame(threePlanes)) != media::Nv12FrameSharer::kPublished)
            return false;
        showPublication(item, sharer.lastPublication());
        return true;
    }

    SurfaceWindow window;
    VideoSurfaceItem item;
    media::Nv12FrameSharer sharer;
};

}  // namespace koc::test
