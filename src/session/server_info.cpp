/*
 * Turns the JSON a device sends about itself into a ServerInfo, checking each value before it is
 * stored. Name, screen size and the simple flags keep their earlier value when the body has no
 * usable one, while clipboard support, the HEVC flag and the display list are set anew by each
 * call. The display list is taken whole or not at all.
 */
#include "session/server_info.h"

#include <limits>

#include "base/json.h"
#include "session/version_gate.h"

namespace koc::session {
namespace {

// Tested before narrowing, since a cast of a larger value would silently change it.
bool fitsInt32(std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

// Device strings end up in Qt strings and C strings; an embedded NUL would cut them silently.
std::optional<std::string> textWithoutNul(std::string_view body, std::string_view key) {
    auto s = jsonString(body, key);
    if (s && s->find('\0') != std::string::npos) return std::nullopt;
    return s;
}

// One entry of "displays"; false when a required member is missing or out of range.
bool readDisplay(std::string_view element, DisplayInfo& d) {
    const auto id = jsonInt64(element, "id");
    const auto width = jsonInt64(element, "width");
    const auto height = jsonInt64(element, "height");
    // Negative ids are refused because -1 stands for "no current display" in ServerInfo.
    if (!id || *id < 0 || !width || !isUsableScreenSide(*width) || !height || !isUsableScreenSide(*height))
        return false;
    d.id = *id;
    d.width = static_cast<std::int32_t>(*width);
    d.height = static_cast<std::int32_t>(*height);
    // An absent name is fine, but one that is present and unusable rejects the entry. The same
    // goes for x and y below.
    if (jsonHasField(element, "name")) {
        auto name = textWithoutNul(element, "name");
        if (!name) return false;
        d.name = std::move(*name);
    }
    for (auto [key, field] : {std::pair{"x", &d.x}, std::pair{"y", &d.y}}) {
        if (!jsonHasField(element, key)) continue;
        const auto v = jsonInt64(element, key);
        if (!v || !fitsInt32(*v)) return false;
        *field = static_cast<std::int32_t>(*v);
    }
    d.primary = jsonBool(element, "primary").value_or(false);
    return true;
}

}  // namespace

bool isUsableScreenSide(std::int64_t v) { return v >= 1 && v <= kMaxScreenSide; }

// The result is either a full list of two or more displays or an empty list with current id -1. A
// single display counts as none.
void parseServerDisplays(std::string_view body, ServerInfo& info) {
    info.displays.clear();
    info.currentDisplayId = -1;
    const auto elements = jsonObjectArray(body, "displays");
    if (elements.size() < 2) return;
    std::vector<DisplayInfo> displays;
    displays.reserve(elements.size());
    for (auto element : elements) {
        DisplayInfo d;
        // One bad entry drops them all: with three displays, the second of width 0, the list stays
        // empty.
        if (!isJsonObject(element) || !readDisplay(element, d)) return;
        displays.push_back(std::move(d));
    }
    // Reached only when every entry has passed, so a half-read list never shows in info;
    // targetDisplayId is looked at only then.
    info.displays = std::move(displays);
    if (const auto target = jsonInt64(body, "targetDisplayId"); target && *target >= 0) info.currentDisplayId = *target;
}

void recordServerInfo(std::string_view body, ServerInfo& info) {
    if (auto name = textWithoutNul(body, "name")) info.name = std::move(*name);
    const auto width = jsonInt64(body, "width");
    const auto height = jsonInt64(body, "height");
    // Width and height are judged separately, so one may be updated while the other keeps its old
    // value.
    if (width && isUsableScreenSide(*width)) info.width = static_cast<std::int32_t>(*width);
    if (height && isUsableScreenSide(*height)) info.height = static_cast<std::int32_t>(*height);
    if (auto v = jsonBool(body, "isEmulator")) info.isEmulator = *v;
    if (auto v = jsonBool(body, "audio")) info.audio = *v;
    // Sent as a number: 0 is off and any other value is on.
    if (auto v = jsonInt64(body, "privacyShield")) info.privacyShield = *v != 0;
    const auto clipText = jsonInt64(body, "clipText");
    const auto clipTextMax = jsonInt64(body, "clipTextMax");
    // Needs both clipText equal to 1 and a limit from 1 to kMaxClipTextBytes. If either is missing
    // or out of range, the feature is off and its limit is 0.
    info.clipText = clipText == 1 && clipTextMax && *clipTextMax >= 1 && *clipTextMax <= kMaxClipTextBytes;
    info.clipTextMax = info.clipText ? static_cast<std::int32_t>(*clipTextMax) : 0;
    info.hevc = body.find("\"hevc\"") != std::string_view::npos;
    // Filled with the present values first, so a field the parser leaves alone comes back
    // unchanged when it is moved into info below.
    VersionMetadata metadata{info.serverVersion, info.minClientVersion, info.recommendedClientVersion};
    info.versionMode = parseServerVersionFields(body, metadata);
    info.serverVersion = std::move(metadata.version);
    info.minClientVersion = std::move(metadata.minimumPeerVersion);
    info.recommendedClientVersion = std::move(metadata.recommendedPeerVersion);
    parseServerDisplays(body, info);
}

}  // namespace koc::session
