#pragma once
// Version numbers of both sides and the gate that decides, before AUTH and again at AUTH_OK,
// whether the session may go on. Pure functions, safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace koc::session {

struct ServerInfo;

// X.Y.Z, each part 0..65535, ordered lexicographically.
struct VersionTriple {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    auto operator<=>(const VersionTriple&) const = default;
};

// One side's version and what it requires and recommends of the other side.
struct VersionMetadata {
    std::string version;
    std::string minimumPeerVersion;
    std::string recommendedPeerVersion;
};

// How the device's version fields read (stored in ServerInfo::versionMode).
enum VersionFieldsMode : std::int32_t {
    kVersionFieldsValid = 0,    // present, negotiation 1, metadata valid
    kVersionFieldsAbsent = 1,   // none of the six keys: a device that does not negotiate
    kVersionFieldsInvalid = 2,  // not an object, or fields incomplete, mistyped or invalid
};

enum VersionStatus : std::int32_t {
    kVersionStatusNone = 0,
    kVersionStatusVersionMismatch = 1,
    kVersionStatusBelowRecommendation = 2,
    kVersionStatusUnknownClientVersion = 3,
    kVersionStatusUnknownServerVersion = 4,
    kVersionStatusClientTooOld = 5,
    kVersionStatusServerTooOld = 6,
    kVersionStatusInvalidClientMetadata = 7,
    kVersionStatusInvalidServerMetadata = 8,
};

// level: 0 nothing to report, 1 upgrade recommended, 2 device does not negotiate versions,
// 3 rejected (the session must not authenticate).
struct VersionGateResult {
    std::int32_t level = 0;
    std::int32_t status = kVersionStatusNone;
    std::string upgradeTarget;  // "client", "server" or empty
    std::string requiredVersion;
    std::string recommendedVersion;
};

inline constexpr std::int32_t kGateLevelNone = 0;
inline constexpr std::int32_t kGateLevelRecommended = 1;
inline constexpr std::int32_t kGateLevelLegacy = 2;
inline constexpr std::int32_t kGateLevelRejected = 3;

[[nodiscard]] std::optional<VersionTriple> parseVersionTriple(std::string_view text);

// All three parse and the minimum is not above the recommended version.
[[nodiscard]] bool validateVersionMetadata(const VersionMetadata& metadata);

// The client's own metadata: "1.6.1", minimum server "1.2.0", recommended server "1.3.0".
const VersionMetadata& localVersionMetadata();

// Reads the version fields of a SERVER_INFO or AUTH_OK body. Mode 1 (none of the six version
// keys present) empties `metadata`; when negotiation is 1 and the three version strings are
// present they are stored even if they do not form valid metadata (mode 2 then); any other
// failure returns mode 2 and leaves `metadata` as it was.
[[nodiscard]] std::int32_t parseServerVersionFields(std::string_view body, VersionMetadata& metadata);

[[nodiscard]] VersionGateResult evaluateVersionGate(const VersionMetadata& local, const VersionMetadata& peer,
                                                    std::int32_t mode);

[[nodiscard]] VersionGateResult makeRejectedGateResult(std::int32_t status);

// "none" for unknown codes.
const char* versionStatusName(std::int32_t code);

// True when AUTH_OK's version statement agrees with what SERVER_INFO recorded.
[[nodiscard]] bool parseVersionStatus(std::string_view body, const ServerInfo& serverInfo);

// The device's metadata as recorded in ServerInfo.
VersionMetadata serverMetadataOf(const ServerInfo& info);

}  // namespace koc::session
