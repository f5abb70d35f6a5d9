// Feeds hostile SERVER_INFO / AUTH_OK / clipboard bodies to the readers of the device's
// messages and checks the invariants that later code relies on.
#include <cstdlib>
#include <string>

#include "session/clip_text.h"
#include "session/server_info.h"
#include "session/version_gate.h"

// Passes one body to each reader in turn, carrying the recorded info on into the version status
// and gate, and aborts when a result breaks its range or consistency rules.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace koc::session;
    const std::string body(reinterpret_cast<const char*>(data), size);

    ServerInfo info;
    recordServerInfo(body, info);
    // No result is looked at first, so even an empty or unreadable body must leave usable sides.
    if (!isUsableScreenSide(info.width) || !isUsableScreenSide(info.height)) std::abort();
    // The flag and the limit must agree: true with 0 aborts, and so does false with 1.
    if (info.clipText != (info.clipTextMax > 0) || info.clipTextMax > kMaxClipTextBytes) std::abort();
    // A display list is empty or has at least two entries.
    if (!info.displays.empty() && info.displays.size() < 2) std::abort();
    for (const auto& d : info.displays)
        if (d.id < 0 || !isUsableScreenSide(d.width) || !isUsableScreenSide(d.height) ||
            d.name.find('\0') != std::string::npos)
            std::abort();
    if (info.name.find('\0') != std::string::npos) std::abort();
    (void)parseVersionStatus(body, info);
    const auto gate = evaluateVersionGate(localVersionMetadata(), serverMetadataOf(info), info.versionMode);
    if (gate.level < 0 || gate.level > 3) std::abort();

    std::string decoded;
    if (decodeClipTextChunk(body, decoded) && decoded.size() > kClipChunkBytes) std::abort();
    (void)isValidUtf8(body);
    IncomingClipText incoming;
    // The whole body serves as the id, so an accepted start must keep it unshortened.
    if (beginIncomingClipText(incoming, body, static_cast<std::int64_t>(size)) && incoming.id != body) std::abort();
    return 0;
}
