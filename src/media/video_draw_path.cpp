/*
 * Works out how a window's video is drawn from the driver facts of its RHI and reports the first
 * decision to the log. Each call to choose a path decides afresh; only the log line is limited to
 * one per process, through a flag that the RHI and the software scene graph entry points share.
 */
#include "media/video_draw_path.h"

#include <atomic>
#include <private/qrhi_p.h>

#include "base/log.h"

namespace koc::media {

// Lower-casing makes the match ignore case, and searching inside the name allows for extra text:
// "llvmpipe (LLVM)" matches even with cpuDevice false.
bool isSoftwareRasteriser(const QByteArray& rendererName, bool cpuDevice) {
    const QByteArray name = rendererName.toLower();
    return cpuDevice || name.contains("llvmpipe") || name.contains("softpipe");
}

namespace {

// The first call in the process writes the line; later ones write nothing.
void logDrawPathOnce(const char* how, const char* renderer) {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) appLog(stderr, "[VideoSurface] video drawn %s (renderer: %s)\n", how, renderer);
}

}  // namespace

VideoDrawPath chooseVideoDrawPath(QRhi& rhi) {
    const QRhiDriverInfo info = rhi.driverInfo();
    const VideoDrawPath path = isSoftwareRasteriser(info.deviceName, info.deviceType == QRhiDriverInfo::CpuDevice)
                                   ? VideoDrawPath::CpuRgb
                                   : VideoDrawPath::Nv12Shader;
    logDrawPathOnce(path == VideoDrawPath::CpuRgb ? "as RGB converted on the CPU, one texel per pixel"
                                                  : "through the NV12 shader",
                    info.deviceName.isEmpty() ? "unknown" : info.deviceName.constData());
    return path;
}

void logSoftwareSceneGraphDrawing() {
    logDrawPathOnce("as RGB converted on the CPU off the GUI thread, painted one pixel per pixel",
                    "Qt Quick's software scene graph");
}

}  // namespace koc::media
