/*
 * Builds the SERVER_INFO JSON object piece by piece from the options, adding the keys of an
 * optional feature only when that feature is on. versionFields yields a bare run of key-value
 * pairs that serverInfoBody splices into its object and that another message can reuse.
 */
#include "device-sim/sim_server_info.h"

#include "base/json.h"

namespace koc::sim {

// The result has no braces and no leading comma, and is empty for a legacy device, so a caller
// must add the separator only when there is something to separate.
std::string versionFields(const ServerInfoOptions& o) {
    if (!o.versioned) return {};
    return "\"versionNegotiation\":1,\"versionStatus\":\"compatible\",\"versionReason\":\"none\",\"serverVersion\":" +
           jsonQuoted(o.serverVersion) + ",\"minClientVersion\":" + jsonQuoted(o.minClientVersion) +
           ",\"recommendedClientVersion\":" + jsonQuoted(o.recommendedClientVersion);
}

std::string serverInfoBody(const ServerInfoOptions& o) {
    std::string body = "{\"name\":" + jsonQuoted(o.name) + ",\"width\":" + std::to_string(o.width) +
                       ",\"height\":" + std::to_string(o.height) + ",\"isEmulator\":false,\"audio\":" +
                       (o.audio ? "true" : "false") + ",\"codecs\":[\"h264\"" + (o.hevc ? ",\"hevc\"" : "") + "]";
    // Sent as the number 0 or 1, unlike audio, which is a JSON boolean.
    body += ",\"privacyShield\":" + std::to_string(o.privacyShield ? 1 : 0);
    if (o.clipTextMax > 0) body += ",\"clipText\":1,\"clipTextMax\":" + std::to_string(o.clipTextMax);
    if (!o.displays.empty()) {
        body += ",\"displays\":[";
        for (std::size_t i = 0; i < o.displays.size(); ++i) {
            const SimDisplay& d = o.displays[i];
            if (i) body += ",";
            body += "{\"id\":" + std::to_string(d.id) + ",\"name\":" + jsonQuoted(d.name) +
                    ",\"width\":" + std::to_string(d.width) + ",\"height\":" + std::to_string(d.height) +
                    ",\"x\":" + std::to_string(d.x) + ",\"y\":" + std::to_string(d.y) +
                    ",\"primary\":" + (d.primary ? "true" : "false") + "}";
        }
        body += "]";
        // Announced only together with a display list; a negative id leaves the key out.
        if (o.targetDisplayId >= 0) body += ",\"targetDisplayId\":" + std::to_string(o.targetDisplayId);
    }
    const std::string version = versionFields(o);
    if (!version.empty()) body += "," + version;
    body += "}";
    return body;
}

}  // namespace koc::sim
