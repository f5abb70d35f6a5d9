#pragma once
// SERVER_INFO bodies the simulated device can announce: legacy (no version keys) or
// versioned, with or without a display list, clipboard text and HEVC.

#include <cstdint>
#include <string>
#include <vector>

namespace koc::sim {

struct SimDisplay {
    std::int64_t id = 0;
    std::string name;
    int width = 1920;
    int height = 1080;
    int x = 0;
    int y = 0;
    bool primary = false;
};

struct ServerInfoOptions {
    std::string name = "KoSimDevice";
    int width = 1280;
    int height = 720;
    bool audio = true;
    bool hevc = false;                 // lists "hevc" among the codecs
    std::int64_t clipTextMax = 65536;  // 0: no clipboard text
    bool privacyShield = false;
    bool versioned = true;             // false: a legacy device without version keys
    std::string serverVersion = "1.3.0";
    std::string minClientVersion = "1.0.0";
    std::string recommendedClientVersion = "1.6.1";
    std::vector<SimDisplay> displays;  // two or more to announce a list
    std::int64_t targetDisplayId = -1;
};

std::string serverInfoBody(const ServerInfoOptions& options);

// The version statement that AUTH_OK repeats for the same options.
std::string versionFields(const ServerInfoOptions& options);

}  // namespace koc::sim
