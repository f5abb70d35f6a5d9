#pragma once
// What the device reports about itself in SERVER_INFO, and the reading of it.
// Plain values; the readers are pure and safe on any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace koc::session {

struct DisplayInfo {
    std::int64_t id = 0;  // at least 0
    std::string name;     // UTF-8, may be empty
    std::int32_t width = 0;   // at least 1
    std::int32_t height = 0;  // at least 1
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool primary = false;
};

// `versionMode` is a VersionFieldsMode (version_gate.h): 1 until SERVER_INFO said otherwise.
struct ServerInfo {
    std::string name = "RDPServer";
    std::int32_t width = 1920;
    std::int32_t height = 1080;
    bool isEmulator = false;
    bool audio = false;
    bool clipText = false;
    std::int32_t clipTextMax = 0;  // 1..4194304 when clipText, else 0
    bool privacyShield = false;
    bool hevc = false;
    std::vector<DisplayInfo> displays;  // empty or at least two
    std::int64_t currentDisplayId = -1;
    std::string serverVersion;
    std::string minClientVersion;
    std::string recommendedClientVersion;
    std::int32_t versionMode = 1;
};

// The largest clipboard text either side may announce, in bytes.
inline constexpr std::int64_t kMaxClipTextBytes = 4194304;

// Largest screen or display side we accept from the device. Sizes beyond it (or not positive)
// leave the previous value in place, so later scaling never sees a zero, negative or
// truncated size.
inline constexpr std::int64_t kMaxScreenSide = 16384;

// Records the first SERVER_INFO of a connection into `info` (keys that are missing or of the
// wrong kind leave their field as it is), including the version fields and the displays.
void recordServerInfo(std::string_view body, ServerInfo& info);

// Replaces the display list and current display from "displays" / "targetDisplayId". A list
// of fewer than two entries, or any entry failing its checks, leaves no displays at all.
void parseServerDisplays(std::string_view body, ServerInfo& info);

// A screen or display side that later code may scale by.
bool isUsableScreenSide(std::int64_t v);

}  // namespace koc::session
