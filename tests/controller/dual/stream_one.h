#pragma once
// What a test of the second display's control sets up itself: the two windows it registers,
// and stream 1's pictures when it feeds the second display's channel: the frames of a small
// real H.264 clip, encoded by the simulator's encoder and pushed in order.

#include <gtest/gtest.h>

#include <QQuickWindow>

#include <memory>
#include <string>

#include "device-sim/video/sim_video_encoder.h"
#include "dualscreen/dual_fakes.h"
#include "media/pipeline_fakes.h"
#include "media/video_surface_item.h"

namespace koc::test {

// The main window, shown at 1280x720, and the dual-screen window, hidden until the second
// display places it; each with a video item of its own.
inline void makeDualWindows(std::unique_ptr<QQuickWindow>& primary, VideoSurfaceItem*& primarySurface,
                            std::unique_ptr<QQuickWindow>& dual, VideoSurfaceItem*& dualSurface) {
    primary = std::make_unique<QQuickWindow>();
    primarySurface = new VideoSurfaceItem(primary->contentItem());
    primary->resize(1280, 720);
    primary->show();
    dual = std::make_unique<QQuickWindow>();
    dualSurface = new VideoSurfaceItem(dual->contentItem());
}

inline void pushStreamOneClip(ChannelProbe& channel, int frames) {
    sim::SimVideoEncoder::Config enc;
    enc.width = 320;
    enc.height = 180;
    std::string error;
    const auto clip = sim::encodeClip(enc, frames, &error);
    ASSERT_FALSE(clip.empty()) << error;
    for (const auto& unit : clip) ASSERT_TRUE(channel.push(frameOf(unit.data, unit.ptsUs)));
}

}  // namespace koc::test
