#include "files/flat_json.h"

#include <gtest/gtest.h>

namespace koc {
namespace {

TEST(FlatJson, StringsReadTheFirstKeyAnywhereAndRefuseWhatTheyCannotDecode) {
    struct Row {
        const char* body;
        const char* expected;
    };
    const Row rows[] = {
        {R"({"id":"42"})", "42"},
        {R"({"id":"a\"b\\c\/d\ne\rf\tg"})", "a\"b\\c/d\ne\rf\tg"},
        {R"({"id":"\u0041"})", ""},              // \u escapes are not decoded
        {R"({"id": "42"})", ""},                 // no space allowed after the colon
        {R"({"x":{"id":"inner"},"id":"top"})", "inner"},  // the first occurrence wins
        {R"({"id":42})", ""},                    // not a string
        {R"({"id":"open)", ""},                  // no closing quote
        {R"({"name":"x"})", ""},                 // missing
        {R"({"id":"x\)", ""},                    // escape at the end
    };
    for (const Row& row : rows) EXPECT_EQ(jsonGetString(row.body, "id"), row.expected) << row.body;
}

TEST(FlatJson, IntegersAndBooleansReadMissingAndMalformedAsInvalid) {
    struct Row {
        const char* body;
        std::int64_t integer;
        int boolean;
    };
    const Row rows[] = {
        {R"({"v":-18})", -18, -1},
        {R"({"v":262144,"w":1})", 262144, -1},
        {R"({"v":"7"})", -1, -1},  // quoted number: no digits
        {R"({"v":true})", -1, 1},
        {R"({"v":false})", -1, 0},
        {R"({"v":"false"})", -1, -1},  // only the bare literal rejects
        {R"({"w":1})", -1, -1},
        {R"({"v":9223372036854775807})", 9223372036854775807LL, -1},
        {R"({"v":9223372036854775808})", -1, -1},  // out of range
        {R"({"v":-9223372036854775808})", INT64_MIN, -1},
        {R"({"v":-})", -1, -1},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(jsonGetInt(row.body, "v"), row.integer) << row.body;
        EXPECT_EQ(jsonGetBool(row.body, "v"), row.boolean) << row.body;
    }
    EXPECT_TRUE(jsonHasKey(R"({"v":1})", "v"));
    EXPECT_FALSE(jsonHasKey(R"({"vv":1})", "v"));
}

TEST(FlatJson, EscapeUsesLongFormsForControlBytesAndKeepsUtf8) {
    EXPECT_EQ(jsonEscape("a\tb"), "a\\u0009b");
    EXPECT_EQ(jsonEscape("\n\x1f"), "\\u000a\\u001f");
    EXPECT_EQ(jsonEscape(std::string("\0", 1)), "\\u0000");
    EXPECT_EQ(jsonEscape("q\"b\\"), "q\\\"b\\\\");
    EXPECT_EQ(jsonEscape("\xe6\x96\x87/x"), "\xe6\x96\x87/x");
    // What the client escapes, the scanner reads back (for the escapes it knows).
    EXPECT_EQ(jsonGetString("{\"k\":\"" + jsonEscape("a\"b\\c") + "\"}", "k"), "a\"b\\c");
}

TEST(FlatJson, DigestHexAndLogEscape) {
    std::uint8_t digest[32];
    for (int i = 0; i < 32; ++i) digest[i] = static_cast<std::uint8_t>(i * 17);
    EXPECT_EQ(digestHex(digest).substr(0, 8), "00112233");
    EXPECT_EQ(digestHex(digest).size(), 64u);
    EXPECT_EQ(logEscape("id\n\x1b[2J"), "id\\x0a\\x1b[2J");
    EXPECT_EQ(logEscape(std::string(300, 'a')).size(), 203u);
}

}  // namespace
}  // namespace koc
