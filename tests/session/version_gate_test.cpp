/*
 * These tests follow version data from text to verdict. parseVersionTriple reads a single version,
 * parseServerVersionFields turns a body into metadata plus a mode, and evaluateVersionGate weighs
 * the metadata of both sides into a level, a status and upgrade advice. parseVersionStatus then
 * checks AUTH_OK against the ServerInfo recorded earlier, so SERVER_INFO has to be recorded first.
 */
#include "session/version_gate.h"

#include <gtest/gtest.h>

#include "session/server_info.h"

namespace koc::session {
namespace {

TEST(VersionTriple, Syntax) {
    struct Case {
        const char* text;
        bool ok;
        VersionTriple value;
    };
    // A version is exactly three decimal parts, each from 0 to 65535, without sign, prefix, spaces
    // or leading zeros. 4294967297 is 2^32 + 1 and would pass as 1 if the range were checked after
    // narrowing to 32 bits.
    const Case cases[] = {
        {"0.0.0", true, {0, 0, 0}},     {"65535.0.1", true, {65535, 0, 1}}, {"1.6.1", true, {1, 6, 1}},
        {"10.20.30", true, {10, 20, 30}}, {"v1.2.3", false, {}},            {"1.2", false, {}},
        {"1.2.3.4", false, {}},          {"01.2.3", false, {}},             {"1.2.70000", false, {}},
        {"1.2.65536", false, {}},        {"", false, {}},                   {"1..3", false, {}},
        {"1.2.", false, {}},             {".1.2", false, {}},               {"1.2.3 ", false, {}},
        {"+1.2.3", false, {}},           {"1.-2.3", false, {}},             {"4294967297.0.0", false, {}},
    };
    for (const auto& c : cases) {
        const auto v = parseVersionTriple(c.text);
        EXPECT_EQ(v.has_value(), c.ok) << c.text;
        // Dereferencing an empty optional is undefined, so values are compared only when parsing
        // succeeded.
        if (v && c.ok) {
            EXPECT_EQ(*v, c.value) << c.text;
        }
    }
    // Parts compare as numbers: as plain text, "1.10.0" would sort before "1.9.9".
    EXPECT_LT(*parseVersionTriple("1.9.9"), *parseVersionTriple("1.10.0"));
    EXPECT_LT(*parseVersionTriple("1.2.3"), *parseVersionTriple("2.0.0"));
}

TEST(VersionGate, AgainstTheClientsMetadata) {
    struct Case {
        VersionMetadata peer;
        std::int32_t mode;
        VersionGateResult expected;
    };
    // A peer is given as its own version, the lowest client it accepts and the client it
    // recommends. Server 1.2.5 meets the client's minimum of 1.2.0 but not its recommended 1.3.0,
    // so level 1 points at the server; 1.1.9 misses the minimum and gets level 3. Mode 1 stops at
    // level 2, while mode 2 gives level 3 even with well-formed versions. A minimum of 1.7.0 above
    // a recommendation of 1.6.1 contradicts itself and is invalid.
    const Case cases[] = {
        {{"1.3.0", "1.0.0", "1.6.1"}, 0, {0, kVersionStatusNone, "", "", ""}},
        {{"1.3.0", "1.0.0", "1.7.0"}, 0, {1, kVersionStatusBelowRecommendation, "client", "1.0.0", "1.7.0"}},
        {{"1.2.5", "1.0.0", "1.6.1"}, 0, {1, kVersionStatusBelowRecommendation, "server", "1.2.0", "1.3.0"}},
        {{"1.1.9", "1.0.0", "1.6.1"}, 0, {3, kVersionStatusServerTooOld, "server", "1.2.0", "1.3.0"}},
        // clientTooOld wins when both sides are too old.
        {{"1.1.9", "2.0.0", "2.1.0"}, 0, {3, kVersionStatusClientTooOld, "client", "2.0.0", "2.1.0"}},
        {{"", "", ""}, 1, {2, kVersionStatusUnknownServerVersion, "server", "1.2.0", "1.3.0"}},
        {{"1.3.0", "1.0.0", "1.6.1"}, 2, {3, kVersionStatusInvalidServerMetadata, "", "", ""}},
        {{"1.3.0", "1.7.0", "1.6.1"}, 0, {3, kVersionStatusInvalidServerMetadata, "", "", ""}},
        {{"1.3.0", "1.6.1", "1.6.1"}, 0, {0, kVersionStatusNone, "", "", ""}},  // equal versions pass
    };
    for (const auto& c : cases) {
        const auto r = evaluateVersionGate(localVersionMetadata(), c.peer, c.mode);
        const auto where = c.peer.version + "/" + c.peer.minimumPeerVersion + "/" + c.peer.recommendedPeerVersion +
                           " mode " + std::to_string(c.mode);
        EXPECT_EQ(r.level, c.expected.level) << where;
        // Statuses are compared by name so that a failure prints readable text.
        EXPECT_STREQ(versionStatusName(r.status), versionStatusName(c.expected.status)) << where;
        EXPECT_EQ(r.upgradeTarget, c.expected.upgradeTarget) << where;
        EXPECT_EQ(r.requiredVersion, c.expected.requiredVersion) << where;
        EXPECT_EQ(r.recommendedVersion, c.expected.recommendedVersion) << where;
    }
    // Here the client's own metadata is inconsistent, with a minimum of 1.4.0 above a
    // recommendation of 1.3.0, and the blame falls on the client although the peer's data is fine.
    const auto bad = evaluateVersionGate({"1.6.1", "1.4.0", "1.3.0"}, {"1.3.0", "1.0.0", "1.6.1"}, 0);
    EXPECT_EQ(bad.status, kVersionStatusInvalidClientMetadata);
    // A status outside the known set still yields a printable name.
    EXPECT_STREQ(versionStatusName(99), "none");
}

TEST(VersionFields, ModesOfBodies) {
    struct Case {
        const char* body;
        std::int32_t mode;
    };
    // Mode 0 needs the complete, consistent set; mode 1 means no version field is present;
    // anything between is mode 2. The marker must be the integer 1: "1", 2 and even 1.0 are
    // refused. A lone versionReason counts as a version field, so that body is mode 2 and not mode
    // 1.
    const Case cases[] = {
        {R"({"versionNegotiation":1,"serverVersion":"1.3.0","minClientVersion":"1.0.0","recommendedClientVersion":"1.6.1"})", 0},
        {R"({"name":"x"})", 1},
        {R"(not json)", 2},
        {R"({"versionNegotiation":"1","serverVersion":"1.3.0","minClientVersion":"1.0.0","recommendedClientVersion":"1.6.1"})", 2},
        {R"({"versionNegotiation":2,"serverVersion":"1.3.0","minClientVersion":"1.0.0","recommendedClientVersion":"1.6.1"})", 2},
        {R"({"versionNegotiation":1.0,"serverVersion":"1.3.0","minClientVersion":"1.0.0","recommendedClientVersion":"1.6.1"})", 2},
        {R"({"versionNegotiation":1,"serverVersion":"1.3.0","minClientVersion":"1.0.0"})", 2},
        {R"({"versionNegotiation":1,"serverVersion":"1.3.0","minClientVersion":"1.7.0","recommendedClientVersion":"1.6.1"})", 2},
        {R"({"versionReason":"none"})", 2},
    };
    for (const auto& c : cases) {
        VersionMetadata m;
        EXPECT_EQ(parseServerVersionFields(c.body, m), c.mode) << c.body;
    }
}

TEST(VersionStatus, AuthOkMustAgreeWithServerInfo) {
    ServerInfo info;
    recordServerInfo(R"({"versionNegotiation":1,"serverVersion":"1.3.0","minClientVersion":"1.0.0","recommendedClientVersion":"1.6.1"})",
                     info);
    // The rows below mean nothing unless the reference was recorded as versioned.
    ASSERT_EQ(info.versionMode, 0);
    const std::string fields = R"("versionNegotiation":1,"serverVersion":"1.3.0","minClientVersion":"1.0.0","recommendedClientVersion":"1.6.1")";
    struct Case {
        std::string body;
        bool ok;
    };
    // Two things must hold: the version fields equal those recorded, so 1.3.1 against 1.3.0 fails,
    // and status and reason fit together. "compatible" goes with "none", and "recommended" accepts
    // either of the two reasons shown.
    const Case cases[] = {
        {"{" + fields + R"(,"versionStatus":"compatible","versionReason":"none"})", true},
        {"{" + fields + R"(,"versionStatus":"recommended","versionReason":"belowRecommendation"})", true},
        {"{" + fields + R"(,"versionStatus":"recommended","versionReason":"versionMismatch"})", true},
        {"{" + fields + R"(,"versionStatus":"compatible","versionReason":"belowRecommendation"})", false},
        {"{" + fields + R"(,"versionStatus":"compatible"})", false},
        {R"({"versionNegotiation":1,"serverVersion":"1.3.1","minClientVersion":"1.0.0","recommendedClientVersion":"1.6.1","versionStatus":"compatible","versionReason":"none"})", false},
        {R"({"codec":"h264"})", false},  // mode 1 against a versioned SERVER_INFO
    };
    for (const auto& c : cases) EXPECT_EQ(parseVersionStatus(c.body, info), c.ok) << c.body;

    // When SERVER_INFO carried no version fields either, an AUTH_OK without them agrees with it
    // and passes.
    ServerInfo legacy;
    recordServerInfo(R"({"name":"old"})", legacy);
    EXPECT_TRUE(parseVersionStatus(R"({"codec":"h264"})", legacy));
}

}  // namespace
}  // namespace koc::session
