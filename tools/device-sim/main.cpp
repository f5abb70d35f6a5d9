// ko-device-sim: runs the simulated device beside the client for the demo.
//   ko-device-sim [--port 8888] [--code 12345678] [--bind 127.0.0.1]
// Without --code it makes a pairing code and prints it. Runs until interrupted.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "device-sim/device_sim.h"
#include "device-sim/sim_server_info.h"

namespace {

volatile std::sig_atomic_t gStop = 0;

void onSignal(int) { gStop = 1; }

int usage() {
    std::fprintf(stderr, "usage: ko-device-sim [--port N] [--code CODE] [--bind ADDRESS]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    koc::sim::DeviceSimConfig config;
    config.port = 8888;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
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
        } else {
            return usage();
        }
    }
    const bool madeCode = config.pairingCode.empty();
    if (madeCode) config.pairingCode = koc::sim::makePairingCode();
    config.serverInfo = koc::sim::serverInfoBody(koc::sim::ServerInfoOptions{});

    koc::sim::DeviceSim sim(config);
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
