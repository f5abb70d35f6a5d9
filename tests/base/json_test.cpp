/*
 * Checks the JSON reader and writer against tables of exact inputs and outputs. For the getters,
 * each body and key is condensed into one line of text, so a row pins down all their answers at
 * once, including those that must find nothing. Field lookup and array splitting are checked on
 * raw text and on what a failure leaves behind. The writer is compared byte for byte, then its
 * output is fed back through the reader to show that the two agree. The tests share no mutable
 * state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/json.h"

namespace {

using namespace std::string_literals;

// Bytes outside printable ASCII as \xHH, so that expectations stay readable.
std::string printable(std::string_view s) {
    std::string out;
    for (const char ch : s) {
        // Plain char may be signed: without the cast, 0xe9 would be passed on as a negative int
        // and print as ffffffe9, cut short by the buffer.
        const auto c = static_cast<unsigned char>(ch);
        // The backslash is escaped as well, as \x5c, so one in the value cannot be mistaken for
        // the start of an escape made here.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(ch);
        } else {
            // Room for four characters such as \xe9 and the terminating NUL.
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

template <class T>
std::string show(const std::optional<T>& v) {
    // A missing value shows as a dash and an empty string as nothing, so "str= int=-" means that a
    // string was found and is empty.
    if (!v) return "-";
    // Has to be if constexpr: std::to_string has no overload for std::string, so the other branch
    // would not compile for that type.
    if constexpr (std::is_same_v<T, std::string>) {
        return printable(*v);
    } else {
        return std::to_string(*v);
    }
}

// Every getter's answer for one body and key, in one line.
std::string readAll(std::string_view body, std::string_view key) {
    // int= takes a number or a string of digits, num= only a number: {"n":"123"} gives int=123
    // num=-. has= separates a missing key from a value no getter can deliver, such as null. obj=
    // does not depend on the key.
    return "str=" + show(koc::jsonString(body, key)) + " int=" + show(koc::jsonInt64(body, key)) +
           " num=" + show(koc::jsonNumberInt64(body, key)) + " bool=" + show(koc::jsonBool(body, key)) +
           " has=" + std::to_string(koc::jsonHasField(body, key)) +
           " obj=" + std::to_string(koc::isJsonObject(body));
}

// nested(65) has its outermost array at depth 0 and its empty innermost one at 64, the last depth
// accepted; nested(66) reaches 65 and makes the body invalid.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The answer for a body that is not one whole, well-formed object. Nothing is served from a part
// that would still be readable: {"a":1 without its closing brace yields no a.
constexpr const char* kInvalid = "str=- int=- num=- bool=- has=0 obj=0";

struct ReadCase {
    // A std::string can carry a NUL byte: the row written with the s suffix keeps its trailing \0,
    // which makes that body invalid.
    std::string body;
    std::string key;
    std::string expected;
};

TEST(JsonReader, GettersOverBodiesAndKeys) {
    const ReadCase cases[] = {
        // Shape of the body.
        {"{}", "a", "str=- int=- num=- bool=- has=0 obj=1"},
        {"", "a", kInvalid},
        {" \t\r\n", "a", kInvalid},
        {"[]", "a", kInvalid},
        {"\"a\"", "a", kInvalid},
        {"{} x", "a", kInvalid},
        {"{}{}", "a", kInvalid},
        {"{\"a\":1}\0"s, "a", kInvalid},
        {" \t\r\n{ \"a\" :\n1 }\r\n", "a", "str=- int=1 num=1 bool=- has=1 obj=1"},
        {"{\f\"a\":1}", "a", kInvalid},  // form feed is not whitespace here
        {"{\"a\":1,}", "a", kInvalid},
        {"{\"a\":1 \"b\":2}", "a", kInvalid},
        {"{\"a\"}", "a", kInvalid},
        {"{\"a\":1", "a", kInvalid},
        // Keys: duplicates, escapes, top level only.
        {"{\"a\":1,\"b\":2,\"a\":3}", "a", "str=- int=- num=- bool=- has=1 obj=1"},
        {"{\"a\":1,\"b\":2,\"a\":3}", "b", "str=- int=2 num=2 bool=- has=1 obj=1"},
        {"{\"\\u0061\":\"x\"}", "a", "str=x int=- num=- bool=- has=1 obj=1"},
        {"{\"ab\":1}", "a", "str=- int=- num=- bool=- has=0 obj=1"},
        {"{\"a\":1}", "ab", "str=- int=- num=- bool=- has=0 obj=1"},
        {"{\"o\":{\"a\":1}}", "a", "str=- int=- num=- bool=- has=0 obj=1"},
        {"{\"o\":{\"k\":1,\"k\":2},\"a\":5}", "a", "str=- int=5 num=5 bool=- has=1 obj=1"},
        // Integers from numbers and from unescaped strings.
        {"{\"n\":\"123\"}", "n", "str=123 int=123 num=- bool=- has=1 obj=1"},
        {"{\"n\":\"\\u003123\"}", "n", "str=123 int=- num=- bool=- has=1 obj=1"},
        {"{\"n\":9223372036854775807}", "n", "str=- int=9223372036854775807 num=9223372036854775807 bool=- has=1 obj=1"},
        {"{\"n\":-9223372036854775808}", "n", "str=- int=-9223372036854775808 num=-9223372036854775808 bool=- has=1 obj=1"},
        {"{\"n\":9223372036854775808}", "n", "str=- int=- num=- bool=- has=1 obj=1"},
        {"{\"n\":-9223372036854775809}", "n", "str=- int=- num=- bool=- has=1 obj=1"},
        {"{\"n\":99999999999999999999999}", "n", "str=- int=- num=- bool=- has=1 obj=1"},
        {"{\"n\":\"007\"}", "n", "str=007 int=7 num=- bool=- has=1 obj=1"},
        {"{\"n\":\"-0\"}", "n", "str=-0 int=0 num=- bool=- has=1 obj=1"},
        {"{\"n\":-0}", "n", "str=- int=0 num=0 bool=- has=1 obj=1"},
        {"{\"n\":\"+1\"}", "n", "str=+1 int=- num=- bool=- has=1 obj=1"},
        {"{\"n\":\" 1\"}", "n", "str= 1 int=- num=- bool=- has=1 obj=1"},
        {"{\"n\":\"-\"}", "n", "str=- int=- num=- bool=- has=1 obj=1"},
        {"{\"n\":\"\"}", "n", "str= int=- num=- bool=- has=1 obj=1"},
        {"{\"n\":1.5}", "n", "str=- int=- num=- bool=- has=1 obj=1"},
        {"{\"n\":1e3}", "n", "str=- int=- num=- bool=- has=1 obj=1"},
        {"{\"n\":-1.25E-2}", "n", "str=- int=- num=- bool=- has=1 obj=1"},
        // A malformed number anywhere spoils the whole body.
        {"{\"a\":1,\"n\":01}", "a", kInvalid},
        {"{\"a\":1,\"n\":1.}", "a", kInvalid},
        {"{\"a\":1,\"n\":.5}", "a", kInvalid},
        {"{\"a\":1,\"n\":-}", "a", kInvalid},
        {"{\"a\":1,\"n\":+1}", "a", kInvalid},
        {"{\"a\":1,\"n\":1e}", "a", kInvalid},
        {"{\"a\":1,\"n\":1e+}", "a", kInvalid},
        {"{\"a\":1,\"n\":0x1}", "a", kInvalid},
        // Booleans and literals.
        {"{\"b\":true}", "b", "str=- int=- num=- bool=1 has=1 obj=1"},
        {"{\"b\":false}", "b", "str=- int=- num=- bool=0 has=1 obj=1"},
        {"{\"b\":\"true\"}", "b", "str=true int=- num=- bool=1 has=1 obj=1"},
        {"{\"b\":\"\\u0074rue\"}", "b", "str=true int=- num=- bool=- has=1 obj=1"},
        {"{\"b\":\"True\"}", "b", "str=True int=- num=- bool=- has=1 obj=1"},
        {"{\"b\":1}", "b", "str=- int=1 num=1 bool=- has=1 obj=1"},
        {"{\"b\":null}", "b", "str=- int=- num=- bool=- has=1 obj=1"},
        {"{\"b\":True}", "b", kInvalid},
        {"{\"b\":truex}", "b", kInvalid},
        {"{\"b\":nul}", "b", kInvalid},
        // String escapes.
        {"{\"s\":\"a\\tb\\\"\\\\\\/\\b\\f\\n\\r\"}", "s", "str=a\\x09b\"\\x5c/\\x08\\x0c\\x0a\\x0d int=- num=- bool=- has=1 obj=1"},
        {"{\"s\":\"a\tb\"}", "s", kInvalid},
        {"{\"s\":\"\\u0000\"}", "s", "str=\\x00 int=- num=- bool=- has=1 obj=1"},
        {"{\"s\":\"\\u00e9\\u4E2D\"}", "s", "str=\\xc3\\xa9\\xe4\\xb8\\xad int=- num=- bool=- has=1 obj=1"},
        {"{\"s\":\"\\ud83d\\ude00\"}", "s", "str=\\xf0\\x9f\\x98\\x80 int=- num=- bool=- has=1 obj=1"},
        {"{\"s\":\"\\ude00\"}", "s", kInvalid},
        {"{\"s\":\"\\ud83dx\"}", "s", kInvalid},
        {"{\"s\":\"\\ud83d\\u0041\"}", "s", kInvalid},
        {"{\"s\":\"\\ud83d\"}", "s", kInvalid},
        {"{\"s\":\"\\x\"}", "s", kInvalid},
        {"{\"s\":\"\\u12\"}", "s", kInvalid},
        {"{\"s\":\"\\u12g4\"}", "s", kInvalid},
        {"{\"s\":\"\\", "s", kInvalid},
        {"{\"s\":\"abc", "s", kInvalid},
        // Raw UTF-8 in strings.
        {"{\"s\":\"\xE0\xA0\x80\"}", "s", "str=\\xe0\\xa0\\x80 int=- num=- bool=- has=1 obj=1"},
        {"{\"s\":\"\xF0\x90\x80\x80\"}", "s", "str=\\xf0\\x90\\x80\\x80 int=- num=- bool=- has=1 obj=1"},
        {"{\"s\":\"\xED\xA0\x80\"}", "s", kInvalid},
        {"{\"s\":\"\xC0\x80\"}", "s", kInvalid},
        {"{\"s\":\"\xF4\x90\x80\x80\"}", "s", kInvalid},
        {"{\"s\":\"\xE0\x9F\xBF\"}", "s", kInvalid},
        {"{\"s\":\"\xF5\x80\x80\x80\"}", "s", kInvalid},
        {"{\"s\":\"\x80\"}", "s", kInvalid},
        {"{\"s\":\"\xE2\x82\"}", "s", kInvalid},
        {"{\"s\":\"\xE2\x82", "s", kInvalid},
        {"{\"\xFF\":1,\"a\":2}", "a", kInvalid},
        // Nesting: the member value is depth 0, an empty container may stand at depth 64.
        {"{\"d\":" + nested(65) + ",\"a\":1}", "a", "str=- int=1 num=1 bool=- has=1 obj=1"},
        {"{\"d\":" + nested(66) + ",\"a\":1}", "a", kInvalid},
        {"{\"d\":" + std::string(64, '[') + "{}" + std::string(64, ']') + ",\"a\":1}", "a",
         "str=- int=1 num=1 bool=- has=1 obj=1"},
        {"{\"d\":" + std::string(64, '[') + "{\"x\":1}" + std::string(64, ']') + ",\"a\":1}", "a", kInvalid},
        {"{\"d\":" + std::string(100000, '[') + "}", "a", kInvalid},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readAll(c.body, c.key), c.expected) << "body: " << printable(c.body) << " key: " << c.key;
    }
}

TEST(JsonReader, FindJsonFieldReportsKindAndRawText) {
    struct Case {
        std::string body;
        // Without decoding, decoded stays empty even for a string, while raw and hasEscapes are
        // still filled in.
        bool decode;
        koc::JsonKind kind;
        // For a string, the text between the quotes with its escapes as written; for numbers and
        // literals, the bare token; for objects and arrays, empty.
        std::string raw;
        // Concerns the value itself: an array reports false even if a string inside it has an
        // escape.
        bool escapes;
        std::string decoded;
    };
    const Case cases[] = {
        {"{\"v\":\"a\\nb\"}", true, koc::JsonKind::String, "a\\nb", true, "a\nb"},
        {"{\"v\":\"a\\nb\"}", false, koc::JsonKind::String, "a\\nb", true, ""},
        {"{\"v\":\"plain\"}", true, koc::JsonKind::String, "plain", false, "plain"},
        {"{\"v\": -1.5e+3 }", true, koc::JsonKind::Number, "-1.5e+3", false, ""},
        {"{\"v\":true}", true, koc::JsonKind::Bool, "true", false, ""},
        {"{\"v\":null}", true, koc::JsonKind::Null, "null", false, ""},
        {"{\"v\":{\"x\":[1]}}", true, koc::JsonKind::Object, "", false, ""},
        {"{\"v\":[\"\\n\"]}", true, koc::JsonKind::Array, "", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        koc::JsonField f;
        ASSERT_TRUE(koc::findJsonField(c.body, "v", c.decode, f));
        EXPECT_EQ(f.kind, c.kind);
        EXPECT_EQ(f.raw, c.raw);
        EXPECT_EQ(f.hasEscapes, c.escapes);
        EXPECT_EQ(f.decoded, c.decoded);
        // The raw view points into the body, not into a copy.
        if (!f.raw.empty()) {
            // Because raw is a view, the body has to outlive the field, as c.body does here.
            EXPECT_GE(f.raw.data(), c.body.data());
            EXPECT_LE(f.raw.data() + f.raw.size(), c.body.data() + c.body.size());
        }
    }
    // A failed lookup must leave the output argument alone, so the text planted here has to
    // survive. The lookup fails on the repeated key, although the two values differ in type.
    koc::JsonField untouched;
    untouched.decoded = "keep";
    EXPECT_FALSE(koc::findJsonField("{\"v\":\"x\",\"v\":1}", "v", true, untouched));
    EXPECT_EQ(untouched.decoded, "keep");
}

TEST(JsonReader, ObjectArrayElements) {
    struct Case {
        std::string body;
        // Raw text of each element without the spaces around it; strings keep their quotes, and a
        // comma or bracket inside one does not split it. An empty list also stands for failure: a
        // missing or repeated key, a value that is no array, or an error elsewhere in the body,
        // such as "b":01 after a well-formed array.
        std::vector<std::string> elements;
    };
    const Case cases[] = {
        {"{\"a\":[{\"x\":1}, {\"y\":[2]} ,5]}", {"{\"x\":1}", "{\"y\":[2]}", "5"}},
        {"{\"a\":[ \"s,]\" ,\nnull ]}", {"\"s,]\"", "null"}},
        {"{\"a\":[]}", {}},
        {"{\"a\":[1],\"a\":[2]}", {}},
        {"{\"a\":{}}", {}},
        {"{\"a\":\"[1]\"}", {}},
        {"{\"b\":[1]}", {}},
        {"{\"a\":[1,2],\"b\":01}", {}},
        {"{\"a\":[1,]}", {}},
        {"{\"a\":[1 2]}", {}},
        {"{\"a\":[1]", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto got = koc::jsonObjectArray(c.body, "a");
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.elements);
    }
}

TEST(JsonWriter, EscapesControlBytesAndCopiesTheRest) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "\"\""},
        {"\x01", "\"\\u0001\""},
        {"\x1f", "\"\\u001f\""},
        {"/", "\"/\""},
        {"\b\t\n\f\r\"\\", "\"\\b\\t\\n\\f\\r\\\"\\\\\""},
        {"a\0b"s, "\"a\\u0000b\""},
        {"\x7f\xc3\xa9\xff", "\"\x7f\xc3\xa9\xff\""},
    };
    for (const auto& [text, quoted] : cases) {
        EXPECT_EQ(koc::jsonQuoted(text), quoted) << printable(text);
        // Starting from a non-empty string shows that appendJsonQuoted adds to the end and keeps
        // what is there.
        std::string out = "{\"k\":";
        koc::appendJsonQuoted(out, text);
        EXPECT_EQ(out, "{\"k\":" + quoted);
    }
}

TEST(JsonWriter, QuotedTextReadsBackUnchanged) {
    std::string text;
    // Stops below 0x80 because a lone higher byte is not valid UTF-8 and the reader would refuse
    // the body.
    for (int c = 0; c < 0x80; ++c) text.push_back(static_cast<char>(c));
    // One character each of two, three and four bytes, covering the longer UTF-8 forms.
    text += "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80";
    const std::string body = "{\"k\":" + koc::jsonQuoted(text) + "}";
    // Had the reader refused the body, the optional would be empty, which compares unequal to any
    // text.
    EXPECT_EQ(koc::jsonString(body, "k"), text);
}

}  // namespace
