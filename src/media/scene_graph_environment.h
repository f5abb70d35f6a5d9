#pragma once
// How the client's Qt Quick windows are drawn, set through the environment Qt reads when
// it creates the application object and the windows. Call before the application object.

namespace koc::media {

// Sets, each only when the variable is not set already (a value given from outside wins):
//  - QT_QPA_UPDATE_IDLE_TIME=1: the window system hands an update request on after 1 ms
//    instead of 5, which a new picture would otherwise wait for before it is drawn.
//  - QSG_NO_DEPTH_BUFFER=1 and QSG_NO_STENCIL_BUFFER=1: the windows' surfaces get neither a
//    depth nor a stencil buffer, and the scene graph draws every item in item order. The
//    scenes are flat and clip only with axis-aligned rectangles (scissor), so both buffers
//    only cost: a software rasteriser clears, tests and writes the depth of every pixel of
//    every frame, about a sixth of its time on a 1080p picture.
void setSceneGraphEnvironment();

}  // namespace koc::media
