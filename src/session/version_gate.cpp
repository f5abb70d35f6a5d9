/*
 * Turns dotted version texts into comparable triples and decides from them whether client and
 * device may go on together. parseServerVersionFields reads the device's JSON body into metadata
 * plus a mode, and evaluateVersionGate takes both with the local metadata and returns the first
 * verdict that applies. Later parseVersionStatus reads a second body through the same parser and
 * demands that it repeat what ServerInfo recorded. Versions travel as strings and are parsed again
 * at each comparison, so metadata has to be validated before it is compared.
 */
#include "session/version_gate.h"

#include "base/json.h"
#include "session/server_info.h"

namespace koc::session {
namespace {

// One part: non-empty digits, no leading zero, at most 65535.
bool parsePart(std::string_view part, std::uint32_t& out) {
    // "0" passes but "01" and "" do not, so each accepted number has exactly one spelling.
    if (part.empty() || (part.size() > 1 && part[0] == '0')) return false;
    std::uint32_t value = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return false;
        const std::uint32_t digit = static_cast<std::uint32_t>(c - '0');
        // Tests the bound before multiplying. With value 6553, digit 5 gives (65535 - 5) / 10 =
        // 6553 and passes as 65535, while digit 6 gives 6552 and is refused.
        if (value > (65535 - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

// Compares numbers rather than text: "1.9.0" is below "1.10.0", which a string comparison would
// reverse.
bool below(const std::string& a, const std::string& b) {
    // Only called on validated metadata, so both parse.
    return *parseVersionTriple(a) < *parseVersionTriple(b);
}

VersionGateResult result(std::int32_t level, std::int32_t status, const char* target, const std::string& required,
                         const std::string& recommended) {
    return VersionGateResult{level, status, target, required, recommended};
}

}  // namespace

std::optional<VersionTriple> parseVersionTriple(std::string_view text) {
    const std::size_t d1 = text.find('.');
    if (d1 == std::string_view::npos) return std::nullopt;
    const std::size_t d2 = text.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    VersionTriple v;
    if (!parsePart(text.substr(0, d1), v.major) || !parsePart(text.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
        !parsePart(text.substr(d2 + 1), v.patch))
        return std::nullopt;
    return v;
}

bool validateVersionMetadata(const VersionMetadata& m) {
    const auto own = parseVersionTriple(m.version);
    const auto minimum = parseVersionTriple(m.minimumPeerVersion);
    const auto recommended = parseVersionTriple(m.recommendedPeerVersion);
    // The && chain reaches the dereferences only when all three have parsed. An equal minimum and
    // recommendation is accepted.
    return own && minimum && recommended && !(*recommended < *minimum);
}

const VersionMetadata& localVersionMetadata() {
    static const VersionMetadata kLocal{"1.6.1", "1.2.0", "1.3.0"};  // magic statics are thread-safe
    return kLocal;
}

std::int32_t parseServerVersionFields(std::string_view body, VersionMetadata& metadata) {
    if (!isJsonObject(body)) return kVersionFieldsInvalid;
    static constexpr std::string_view kKeys[] = {"versionNegotiation", "versionStatus", "versionReason",
                                                 "serverVersion", "minClientVersion", "recommendedClientVersion"};
    bool any = false;
    // One key is enough to count as negotiating, so a body with only serverVersion ends as
    // invalid, not as absent.
    for (auto key : kKeys) any = any || jsonHasField(body, key);
    if (!any) {
        metadata = VersionMetadata{};
        return kVersionFieldsAbsent;
    }
    JsonField negotiation;
    if (!findJsonField(body, "versionNegotiation", false, negotiation) || negotiation.kind != JsonKind::Number ||
        negotiation.raw != "1")
        return kVersionFieldsInvalid;
    auto version = jsonString(body, "serverVersion");
    auto minimum = jsonString(body, "minClientVersion");
    auto recommended = jsonString(body, "recommendedClientVersion");
    if (!version || !minimum || !recommended) return kVersionFieldsInvalid;
    metadata = VersionMetadata{std::move(*version), std::move(*minimum), std::move(*recommended)};
    return validateVersionMetadata(metadata) ? kVersionFieldsValid : kVersionFieldsInvalid;
}

// The order of the tests is the policy: unusable metadata first, then both minimums, then both
// recommendations. For local 1.6.1 (1.2.0, 1.3.0) and peer 1.2.5 (1.0.0, 1.5.0) both minimums hold
// and 1.6.1 reaches 1.5.0, but 1.2.5 is below 1.3.0, so the result is level 1 with target
// "server".
VersionGateResult evaluateVersionGate(const VersionMetadata& local, const VersionMetadata& peer, std::int32_t mode) {
    if (mode == kVersionFieldsInvalid) return makeRejectedGateResult(kVersionStatusInvalidServerMetadata);
    if (!validateVersionMetadata(local)) return makeRejectedGateResult(kVersionStatusInvalidClientMetadata);
    // Has to come before the peer is validated, because absent fields leave its metadata empty and
    // it would be rejected instead of treated as legacy.
    if (mode == kVersionFieldsAbsent)
        return result(kGateLevelLegacy, kVersionStatusUnknownServerVersion, "server", local.minimumPeerVersion,
                      local.recommendedPeerVersion);
    // below() dereferences its parse results unchecked, so no comparison with the peer may move
    // above this test.
    if (!validateVersionMetadata(peer)) return makeRejectedGateResult(kVersionStatusInvalidServerMetadata);
    // When each side is too old for the other, only the client is reported.
    if (below(local.version, peer.minimumPeerVersion))
        return result(kGateLevelRejected, kVersionStatusClientTooOld, "client", peer.minimumPeerVersion,
                      peer.recommendedPeerVersion);
    if (below(peer.version, local.minimumPeerVersion))
        return result(kGateLevelRejected, kVersionStatusServerTooOld, "server", local.minimumPeerVersion,
                      local.recommendedPeerVersion);
    // Reached only with both minimums met, so a rejection is never softened to a recommendation.
    if (below(local.version, peer.recommendedPeerVersion))
        return result(kGateLevelRecommended, kVersionStatusBelowRecommendation, "client", peer.minimumPeerVersion,
                      peer.recommendedPeerVersion);
    if (below(peer.version, local.recommendedPeerVersion))
        return result(kGateLevelRecommended, kVersionStatusBelowRecommendation, "server", local.minimumPeerVersion,
                      local.recommendedPeerVersion);
    return VersionGateResult{};
}

// Leaves the upgrade target and both version texts empty, since unusable metadata offers no
// version to name.
VersionGateResult makeRejectedGateResult(std::int32_t status) {
    VersionGateResult r;
    r.level = kGateLevelRejected;
    r.status = status;
    return r;
}

const char* versionStatusName(std::int32_t code) {
    switch (code) {
    case kVersionStatusVersionMismatch: return "versionMismatch";
    case kVersionStatusBelowRecommendation: return "belowRecommendation";
    case kVersionStatusUnknownClientVersion: return "unknownClientVersion";
    case kVersionStatusUnknownServerVersion: return "unknownServerVersion";
    case kVersionStatusClientTooOld: return "clientTooOld";
    case kVersionStatusServerTooOld: return "serverTooOld";
    case kVersionStatusInvalidClientMetadata: return "invalidClientMetadata";
    case kVersionStatusInvalidServerMetadata: return "invalidServerMetadata";
    default: return "none";
    }
}

bool parseVersionStatus(std::string_view body, const ServerInfo& info) {
    VersionMetadata fresh;
    const std::int32_t mode = parseServerVersionFields(body, fresh);
    if (mode != info.versionMode) return false;
    // Both bodies lack version fields here, so there is nothing further to compare.
    if (mode == kVersionFieldsAbsent) return true;
    const auto status = jsonString(body, "versionStatus");
    const auto reason = jsonString(body, "versionReason");
    if (!status || !reason) return false;
    // Status and reason are accepted only as these pairs; "recommended" with "none" fails, for
    // example.
    const bool acceptable = (*status == "compatible" && *reason == "none") ||
                            (*status == "recommended" && *reason == "belowRecommendation") ||
                            (*status == "recommended" && *reason == "versionMismatch");
    return acceptable && fresh.version == info.serverVersion && fresh.minimumPeerVersion == info.minClientVersion &&
           fresh.recommendedPeerVersion == info.recommendedClientVersion;
}

VersionMetadata serverMetadataOf(const ServerInfo& info) {
    return VersionMetadata{info.serverVersion, info.minClientVersion, info.recommendedClientVersion};
}

}  // namespace koc::session
