// ko-device-sim: runs the simulated device beside the client for the demo.
//   ko-device-sim [--port 8888] [--code 12345678] [--bind 127.0.0.1]
//                 [--video h264|hevc|off] [--size 1280x720] [--fps 30] [--chunks]
//                 [--displays N] [--privacy-shield] [--no-udp] [--refuse-display-switch REASON]
//                 [--refuse-dual-start REASON] [--audio off|tone|beep] [--offer FILE]...
//                 [--publish-tree ok|ERROR] [--clip-text-every MS] [--print-handoffs]
// Without --code it makes a pairing code and prints it. With two displays or more (and video
// over UDP) the second display streams on its own when the client's dual screen asks for it.
// Every authenticated client is given a file connection (FILETOKEN) that takes its pastes;
// each --offer FILE is then offered to it as copied on the device, and pushed when the
// client's clipboard is read. With --publish-tree every pasted folder is also reported as
// published (CLIPFILE_BATCH_PUBLISHED), as a success with "ok" or else failed with that error
// word, before the clipboard confirmation. With --clip-text-every each authenticated client is
// sent a new clipboard text every MS milliseconds. With --print-handoffs each encoded picture
// handed to a client's socket is printed as "handed PTS_US STEADY_US" (the steady clock is the
// machine's, which a benchmark in another process reads too), and the encoder uses 4 slice
// threads so that it keeps up with full HD at 60. Runs until SIGINT or SIGTERM.

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/json.h"
#include "device-sim/audio/sim_audio_service.h"
#include "device-sim/dual/sim_dual_display.h"
#include "device-sim/sim_clip_text_timer.h"
#include "device-sim/sim_device.h"
#include "device-sim/sim_file_service.h"
#include "device-sim/udp/service/sim_udp_service.h"
#include "device-sim/video/sim_video_service.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: ko-device-sim [--port N] [--code CODE] [--bind ADDRESS]\n"
                 "                     [--video h264|hevc|off] [--size WxH] [--fps N] [--chunks]\n"
                 "                     [--displays N] [--privacy-shield] [--no-udp] [--refuse-display-switch REASON]\n"
                 "                     [--refuse-dual-start REASON] [--audio off|tone|beep] [--offer FILE]...\n"
                 "                     [--publish-tree ok|ERROR] [--clip-text-every MS] [--print-handoffs]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // SIGINT and SIGTERM are blocked in every thread (each inherits this mask) and taken by the
    // main thread's sigwait at the end. A handler would run on whichever thread the kernel
    // picks, which after a stop and continue is often not the main one, and the main thread
    // would wait on.
    sigset_t endSignals;
    sigemptyset(&endSignals);
    sigaddset(&endSignals, SIGINT);
    sigaddset(&endSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);

    koc::sim::SimDeviceConfig device;
    koc::sim::DeviceSimConfig& config = device.link;
    config.port = 8888;
    config.recordLines = false;
    koc::sim::LiveVideoSource::Config video;
    video.encoder.width = 1280;
    video.encoder.height = 720;
    bool videoOn = true;
    bool udpOn = true;
    int displayCount = 0;  // 0: no display list
    koc::sim::LiveAudioSource::Config audio;
    koc::sim::SimOffer offer;
    koc::sim::SimFileOptions fileOptions;
    fileOptions.keepContent = false;
    long clipTextEveryMs = 0;  // 0: no clipboard text of the device's own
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
        if (arg == "--no-udp") {
            udpOn = false;
            continue;
        }
        if (arg == "--print-handoffs") {
            video.encoder.sliceThreads = 4;
            video.onHanded = [](const koc::sim::EncodedAccessUnit& unit, std::uint64_t handedUs) {
                std::printf("handed %llu %llu\n", static_cast<unsigned long long>(unit.ptsUs),
                            static_cast<unsigned long long>(handedUs));
                std::fflush(stdout);
            };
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
        } else if (arg == "--audio") {
            const std::string a = value;
            if (a == "off") device.info.audio = false;
            else if (a == "tone") audio.signal = koc::sim::SimAudioEncoder::Signal::Tone;
            else if (a == "beep") audio.signal = koc::sim::SimAudioEncoder::Signal::Beep;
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
        } else if (arg == "--refuse-display-switch") {
            // Every SELECT_DISPLAY of a listed display is answered with this failure reason.
            device.controls.selectDisplay = koc::sim::ControlAnswer::Fail;
            device.controls.selectDisplayFailReason = value;
        } else if (arg == "--refuse-dual-start") {
            // The client's dual screen is refused with this reason; no second display streams.
            device.dualScreen.start = koc::sim::DualAnswer::Refuse;
            device.dualScreen.refuseReason = value;
        } else if (arg == "--offer") {
            std::ifstream in(value, std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "ko-device-sim: cannot read %s\n", value);
                return 2;
            }
            const std::string path = value;
            offer.files.push_back(koc::sim::SimPushFile{std::to_string(offer.files.size() + 1),
                                                        path.substr(path.rfind('/') + 1), {},
                                                        {std::istreambuf_iterator<char>(in), {}}, {}});
        } else if (arg == "--publish-tree") {
            fileOptions.faults.publishResult = value;
        } else if (arg == "--clip-text-every") {
            char* end = nullptr;
            clipTextEveryMs = std::strtol(value, &end, 10);
            if (!*value || *end || clipTextEveryMs < 10 || clipTextEveryMs > 3'600'000) return usage();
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

    // Outlives the simulator and the video service: their hooks and router call into it.
    koc::sim::SimUdpService udpService(config.pairingCode);
    // With two displays or more, the second one streams on a UDP port of its own when the
    // client asks for it (its dual screen); its picture has the main one's size and rate.
    std::shared_ptr<koc::sim::SimDualDisplay> dualDisplay;
    if (displayCount >= 2 && videoOn && udpOn && device.dualScreen.start == koc::sim::DualAnswer::Reply) {
        koc::sim::SimDualDisplay::Config dual;
        dual.pairingCode = config.pairingCode;
        dual.width = video.encoder.width;
        dual.height = video.encoder.height;
        dual.video.encoder = video.encoder;
        dualDisplay = std::make_shared<koc::sim::SimDualDisplay>(dual);
        if (dualDisplay->start(0, config.bindAddress)) {
            device.dualScreen.media = dualDisplay;
        } else {
            std::fprintf(stderr, "ko-device-sim: second display off (no UDP port)\n");
            dualDisplay.reset();
        }
    }
    koc::sim::SimDevice sim(device);
    koc::sim::SimVideoService videoService(video);
    if (videoOn) videoService.attach(sim.server());
    if (videoOn && udpOn) udpService.attach(sim.server(), videoService);
    if (dualDisplay) dualDisplay->attach(sim.server(), &udpService);
    koc::sim::SimAudioService audioService(audio);
    audioService.attach(sim.server(), device.info.audio);
    koc::sim::SimFileService files(config.pairingCode, fileOptions);
    koc::sim::SimClipTextTimer clipTexts{std::chrono::milliseconds(clipTextEveryMs)};
    // After the device's own hook has answered AUTH: the session is up, so its file token follows.
    sim.server().addLineHook([&](koc::sim::SimPeer& peer, const koc::session::ProtocolMessage& line) {
        if (line.type != "AUTH" || koc::jsonString(line.payload, "code") != config.pairingCode) return;
        if (const auto control = sim.server().sharedPeer(&peer)) {
            files.announce(control);
            if (!offer.files.empty()) files.offer(offer);
            if (clipTextEveryMs > 0) clipTexts.add(control);
        }
    });
    // The file service listens before the first client can authenticate: the AUTH hook names
    // its port.
    if (!files.start() || !sim.start()) return 1;
    if (clipTextEveryMs > 0) clipTexts.start();
    std::printf("ko-device-sim listening on %s:%u\n", config.bindAddress.c_str(), static_cast<unsigned>(sim.port()));
    if (madeCode) std::printf("pairing code: %s\n", config.pairingCode.c_str());
    std::fflush(stdout);

    int signal = 0;
    (void)sigwait(&endSignals, &signal);
    clipTexts.stop();
    sim.stop();
    files.stop();
    return 0;
}
