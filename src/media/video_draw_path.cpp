#include "media/video_draw_path.h"

#include <atomic>
#include <private/qrhi_p.h>

#include "base/log.h"

namespace koc::media {

bool isSoftwareRasteriser(const QByteArray& rendererName, bool cpuDevice) {
    const QByteArray name = rendererName.toLower();
    return cpuDevice || name.contains("llvmpipe") || name.contains("softpipe");
}

VideoDrawPath chooseVideoDrawPath(QRhi& rhi) {
    const QRhiDriverInfo info = rhi.driverInfo();
    const VideoDrawPath path = isSoftwareRasteriser(info.deviceName, info.deviceType == QRhiDriverInfo::CpuDevice)
                                   ? VideoDrawPath::CpuRgb
                                   : VideoDrawPath::Nv12Shader;
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
        appLog(stderr, "[VideoSurface] video drawn %s (renderer: %s)\n",
               path == VideoDrawPath::CpuRgb ? "as RGB converted on the CPU, one texel per pixel"
                                             : "through the NV12 shader",
               info.deviceName.isEmpty() ? "unknown" : info.deviceName.constData());
    }
    return path;
}

}  // namespace koc::media
