/*
 * Checks clipboard text handling where it must refuse bad input: UTF-8 validation, base64 chunk
 * decoding and the opening of an incoming transfer. Each test runs a table of accepted and refused
 * inputs and names the failing case. The decoding test then adds round trips through encodeBase64,
 * and the transfer test reuses one state to see how a second begin treats the first.
 */
#include "session/clip_text.h"

#include <gtest/gtest.h>

namespace koc::session {
namespace {

TEST(ClipText, Utf8Validation) {
    struct Case {
        // A std::string with an explicit length, because a plain C string would end at the zero
        // byte in the last case and lose the "b".
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xC3\xA9", true},                // é
        {"\xE4\xB8\xAD\xE6\x96\x87", true},  // 中文
        {"\xF0\x9F\x98\x80", true},        // U+1F600
        {"\xF4\x8F\xBF\xBF", true},        // U+10FFFF
        {"\x80", false},                   // lone continuation byte
        {"\xC0\xAF", false},               // overlong
        {"\xE0\x80\xAF", false},           // overlong three-byte
        {"\xED\xA0\x80", false},           // encoded surrogate
        {"\xF4\x90\x80\x80", false},       // above U+10FFFF
        {"\xE4\xB8", false},               // truncated
        {"a\xC3", false},                  // truncated at the end
        {"\xF5\x80\x80\x80", false},
        {std::string("a\0b", 3), true},
    };
    // PrintToString escapes the bytes, so a failure on malformed text stays readable.
    for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(ClipText, Base64ChunksAreStrict) {
    struct Case {
        std::string in;
        bool ok;
        std::string out;
    };
    // Pad bits are the unused low bits of the last character. In "TQ==" Q is 16, binary 010000:
    // its top two bits finish the "M" and the other four are zero. R is 17, which sets one of
    // those four, so "TR==" is refused although it would give the same byte.
    const Case cases[] = {
        {"", true, ""},
        {"TWFu", true, "Man"},
        {"TWE=", true, "Ma"},
        {"TQ==", true, "M"},
        {"TR==", false, ""},    // pad bits not zero
        {"TWF=", false, ""},    // pad bits not zero
        {"T===", false, ""},    // "=" in the second place
        {"TW=u", false, ""},    // single "=" in the third place
        {"TQ==TWFu", false, ""},  // padding before the last group
        {"TWF", false, ""},     // not a multiple of four
        {"TW-u", false, ""},    // outside the alphabet
    };
    for (const auto& c : cases) {
        // The marker shows that a refused chunk leaves the caller's string as it was.
        std::string out = "untouched";
        EXPECT_EQ(decodeClipTextChunk(c.in, out), c.ok) << c.in;
        EXPECT_EQ(out, c.ok ? c.out : "untouched") << c.in;
    }
    // The largest chunk must encode to exactly the character limit and still decode.
    const std::string full(kClipChunkBytes, 'q');
    const std::string encoded = encodeBase64(full);
    ASSERT_EQ(encoded.size(), kClipChunkBase64Chars);
    std::string out;
    EXPECT_TRUE(decodeClipTextChunk(encoded, out));
    EXPECT_EQ(out, full);
    EXPECT_FALSE(decodeClipTextChunk(encoded + "AAAA", out));  // 21852 characters
    // Lengths 0 to 6 cover each padding form: none for 0, 3 and 6, two signs for 1 and 4, one for
    // 2 and 5.
    for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        std::string back;
        ASSERT_TRUE(decodeClipTextChunk(encodeBase64(s), back));
        EXPECT_EQ(back, s);
    }
}

TEST(ClipText, BeginIncomingTransfer) {
    struct Case {
        const char* id;
        std::int64_t size;
        bool ok;
    };
    // The bounds are tested from both sides: 18446744073709551615 is the largest unsigned 64-bit
    // value, and 4194304 bytes is 4 MiB.
    const Case cases[] = {
        {"1", 0, true},
        {"18446744073709551615", 4194304, true},
        {"0", 1, false},
        {"007", 1, false},
        {"18446744073709551616", 1, false},
        {"-1", 1, false},
        {"12a", 1, false},
        {"", 1, false},
        {"5", 4194305, false},
        {"5", -1, false},
    };
    for (const auto& c : cases) {
        // A fresh state for each case, since an id accepted earlier could make a later begin fail.
        IncomingClipText state;
        EXPECT_EQ(beginIncomingClipText(state, c.id, c.size), c.ok) << c.id << " " << c.size;
        EXPECT_EQ(state.active, c.ok);
    }
    IncomingClipText state;
    ASSERT_TRUE(beginIncomingClipText(state, "9", 3));
    EXPECT_FALSE(beginIncomingClipText(state, "9", 3));  // same id again
    EXPECT_TRUE(beginIncomingClipText(state, "10", 3));   // a new one replaces it
    EXPECT_EQ(state.id, "10");
}

}  // namespace
}  // namespace koc::session
