// ko-device-sim: runs the simulated device beside the client for the demo.
//   ko-device-sim [--port 8888] [--code 12345678] [--bind 127.0.0.1]
//                 [--video h264|hevc|off] [--size 1280x720] [--fps 30] [--chunks]
//                 [--displays N] [--privacy-shield]
// Without --code it makes a pairing code and prints it. Runs until interrupted.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "device-sim/sim_device.h"
#include "device-sim/video/sim_video_service.h"

namespace {

volatile std::sig_atomic_t gStop = 0;

void onSignal(int) { gStop = 1; }

int usage() {
    std::fprintf(stderr,
                 "usage: ko-device-sim [--port N] [--code CODE] [--bind ADDRESS]\n"
                 "                     [--video h264|hevc|off] [--size WxH] [--fps N] [--chunks]\n"
                 "                     [--displays N] [--privacy-shield]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    koc::sim::SimDeviceConfig device;
    koc::sim::DeviceSimConfig& config = device.link;
    config.port = 8888;
    config.recordLines = false;
    koc::sim::LiveVideoSource::Config video;
    video.encoder.width = 1280;
    video.encoder.height = 720;
    bool videoOn = true;
    int displayCount = 0;  // 0: no display list
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--chunks") {
            video.framing = koc::sim::LiveVideoSource::Framing::Chunks;
            continue;
        }
        if (arg == "--privacy-shield") {
            device.info.privacyShield = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        const char* value = argv[++i];
        if (arg == "--port") {
            char* end = nullptr;
            const long port = std::strtol(value, &end, 10);
            if (!*value || *end || port < 0 || port > 65535) return usage();
            config.port = static_cast<std::uint16_t>(port);
        } else if (arg == "--code") {
            config.pairingCode = value;
            if (config.pairingCode.size() != 8) {
                std::fprintf(stderr, "ko-device-sim: the pairing code must have 8 characters\n");
                return 2;
            }
        } else if (arg == "--bind") {
            config.bindAddress = value;
        } else if (arg == "--video") {
            const std::string v = value;
            if (v == "off") videoOn = false;
            else if (v == "h264") video.encoder.codec = koc::sim::SimCodec::H264;
            else if (v == "hevc") video.encoder.codec = koc::sim::SimCodec::Hevc;
            else return usage();
        } else if (arg == "--size") {
            int w = 0, h = 0;
            if (std::sscanf(value, "%dx%d", &w, &h) != 2 || w < 64 || h < 32 || w > 7680 || h > 4320) return usage();
            video.encoder.width = w;
            video.encoder.height = h;
        } else if (arg == "--fps") {
            char* end = nullptr;
            const long fps = std::strtol(value, &end, 10);
            if (!*value || *end || fps < 1 || fps > 240) return usage();
            video.encoder.fps = static_cast<int>(fps);
        } else if (arg == "--displays") {
            char* end = nullptr;
            const long n = std::strtol(value, &end, 10);
            if (!*value || *end || n < 2 || n > 4) return usage();
            displayCount = static_cast<int>(n);
        } else {
            return usage();
        }
    }
    const bool madeCode = config.pairingCode.empty();
    if (madeCode) config.pairingCode = koc::sim::makePairingCode();
    device.info.width = video.encoder.width;
    device.info.height = video.encoder.height;
    device.info.hevc = video.encoder.codec == koc::sim::SimCodec::Hevc;
    // Displays side by side, all of the stream's size (the one stream shows whichever is chosen).
    for (int i = 0; i < displayCount; ++i) {
        device.info.displays.push_back({i, "Display " + std::to_string(i + 1), video.encoder.width,
                                        video.encoder.height, i * video.encoder.width, 0, i == 0});
    }
    device.controls.displays = device.info.displays;

    koc::sim::SimDevice sim(device);
    koc::sim::SimVideoService videoService(video);
    if (videoOn) videoService.attach(sim.server());
    if (!sim.start()) return 1;
    std::printf("ko-device-sim listening on %s:%u\n", config.bindAddress.c_str(), static_cast<unsigned>(sim.port()));
    if (madeCode) std::printf("pairing code: %s\n", config.pairingCode.c_str());
    std::fflush(stdout);

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    while (!gStop) ::pause();
    sim.stop();
    return 0;
}
