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
// Thread affinity: chooseVideoDrawPath reads the RHI's driver facts on the render thread.

#include <QByteArray>

class QRhi;

namespace koc::media {

enum class VideoDrawPath { Nv12Shader, CpuRgb };

// The path for a scene graph drawing through rhi. The first call in the process writes the
// path chosen and the renderer's name to the log; later calls write nothing.
VideoDrawPath chooseVideoDrawPath(QRhi& rhi);

// Whether a renderer of this name and CPU-device flag rasterises in software.
bool isSoftwareRasteriser(const QByteArray& rendererName, bool cpuDevice);

}  // namespace koc::media
