#pragma once
// How a video surface draws shared pictures in a window, chosen from the renderer the
// window's scene graph draws through:
//  - Nv12Shader: the planes are uploaded as they are and converted in the NV12 material's
//    fragment shader, which a GPU runs for next to nothing;
//  - CpuRgb: a software rasteriser (Mesa's llvmpipe or softpipe, or a CPU Vulkan device) would
//    run that shader for every window pixel of every frame on the CPU, so the picture is
//    converted to RGB once on the CPU instead, at the size it is shown at, and drawn as an
//    opaque texture at one texel per device pixel, which the rasteriser only copies.
//
// Where Qt Quick's software scene graph draws the window there is no RHI and neither path:
// see logSoftwareSceneGraphDrawing.
//
// Thread affinity: chooseVideoDrawPath reads the RHI's driver facts on the render thread.

#include <QByteArray>

class QRhi;

namespace koc::media {

enum class VideoDrawPath { Nv12Shader, CpuRgb };

// The path for a scene graph drawing through rhi. The first call in the process writes the
// path chosen and the renderer's name to the log; later calls write nothing.
VideoDrawPath chooseVideoDrawPath(QRhi& rhi);

// The same line for a window drawn by Qt Quick's software scene graph, where no RHI exists:
// shared pictures are converted to RGB off the GUI thread and painted (software_video_node.h).
void logSoftwareSceneGraphDrawing();

// Whether a renderer of this name and CPU-device flag rasterises in software.
bool isSoftwareRasteriser(const QByteArray& rendererName, bool cpuDevice);

}  // namespace koc::media
