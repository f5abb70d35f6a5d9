/*
 * These tests feed JSON bodies to recordServerInfo and parseServerDisplays and compare the
 * resulting ServerInfo with a table of expected values. A fresh ServerInfo is made for each row,
 * so a refused field shows up as the struct's default. No result is reported by the calls
 * themselves: the record is the only evidence of what was accepted.
 */
#include "session/server_info.h"

#include <gtest/gtest.h>

namespace koc::session {
namespace {

// What the first SERVER_INFO of a connection leaves in the record, from hostile and odd bodies.
TEST(ServerInfoRecord, FieldsAreTakenOnlyWhenUsable) {
    struct Case {
        const char* body;
        std::string name;
        int width, height;
        bool clipText;
        int clipTextMax;
        bool hevc;
    };
    // A refused field falls back alone: in the first row "1280" as a string is still taken as a
    // width. 4294969216 is 2^32 + 1920, so it must be judged before any narrowing to 32 bits. The
    // clipboard pair stands or falls together: a limit of 4194304 is accepted, while 5000000
    // leaves clipText false and the limit 0.
    const Case cases[] = {
        {R"({"name":"dev","width":"1280","height":720})", "dev", 1280, 720, false, 0, false},
        {R"({"width":0,"height":-5})", "RDPServer", 1920, 1080, false, 0, false},
        {R"({"width":4294969216,"height":99999})", "RDPServer", 1920, 1080, false, 0, false},
        {R"({"name":"a\u0000b"})", "RDPServer", 1920, 1080, false, 0, false},  // NUL: refused
        {R"({"clipText":1,"clipTextMax":5000000})", "RDPServer", 1920, 1080, false, 0, false},
        {R"({"clipText":1,"clipTextMax":4194304})", "RDPServer", 1920, 1080, true, 4194304, false},
        {R"({"clipText":2,"clipTextMax":100})", "RDPServer", 1920, 1080, false, 0, false},
        {R"({"codecs":["h264","hevc"]})", "RDPServer", 1920, 1080, false, 0, true},
        {R"({"name":"x","name":"y"})", "RDPServer", 1920, 1080, false, 0, false},  // duplicate key: absent
        {R"(not json at all)", "RDPServer", 1920, 1080, false, 0, false},
    };
    for (const auto& c : cases) {
        ServerInfo info;
        recordServerInfo(c.body, info);
        EXPECT_EQ(info.name, c.name) << c.body;
        EXPECT_EQ(info.width, c.width) << c.body;
        EXPECT_EQ(info.height, c.height) << c.body;
        EXPECT_EQ(info.clipText, c.clipText) << c.body;
        EXPECT_EQ(info.clipTextMax, c.clipTextMax) << c.body;
        EXPECT_EQ(info.hevc, c.hevc) << c.body;
    }
}

TEST(ServerInfoRecord, DisplayEntriesWithOutOfRangeMembersDropTheList) {
    const char* good = R"({"id":0,"width":1920,"height":1080})";
    // The first x is 2^32, which would become 0 if cut to 32 bits.
    const std::string cases[] = {
        R"({"id":1,"width":800,"height":600,"x":4294967296})",
        R"({"id":1,"width":800,"height":600,"name":"a\u0000"})",
        R"({"id":1,"width":"800","height":600,"x":"-1920"})",
    };
    // Parallel to cases, index by index. One bad entry costs the good one too, giving 0 displays
    // and a current id of -1 rather than 1.
    const bool kept[] = {false, false, true};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        ServerInfo info;
        parseServerDisplays(std::string(R"({"displays":[)") + good + "," + cases[i] + R"(],"targetDisplayId":1})", info);
        EXPECT_EQ(info.displays.size(), kept[i] ? 2u : 0u) << cases[i];
        EXPECT_EQ(info.currentDisplayId, kept[i] ? 1 : -1) << cases[i];
    }
}

}  // namespace
}  // namespace koc::session
