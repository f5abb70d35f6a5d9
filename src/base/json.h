#pragma once
// Strict, minimal reader of control-message bodies and the escaper for the strings written
// into them.
//
// The reader builds no tree: every lookup validates the whole body again and extracts one
// member of the top-level object. A body is valid only when it is exactly one JSON object
// (whitespace around it allowed) with strict numbers, strict escapes, well-formed UTF-8 and
// at most 64 levels of nesting below the top-level members. Only top-level keys are looked
// up, compared after decoding their escapes; a key that occurs twice is treated as absent by
// every lookup except jsonHasField.
//
// Views returned by the reader point into the body: keep the body alive while using them.
// Nothing here throws (allocation failure reads as "absent") and nothing is logged: the
// caller decides what a missing member means. Pure functions, safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace koc {

enum class JsonKind : std::uint8_t { String = 0, Number = 1, Bool = 2, Null = 3, Object = 4, Array = 5 };

// One looked-up member value.
struct JsonField {
    JsonKind kind = JsonKind::Null;
    // String: the bytes between the quotes, escapes not decoded. Number: the whole token.
    // Bool/Null: the literal. Object/Array: empty.
    std::string_view raw;
    bool hasEscapes = false;  // String held at least one backslash escape
    std::string decoded;      // String value with escapes resolved, when decoding was asked
};

// True when `body` is one valid object in which `key` occurs exactly once at the top level;
// `out` then describes its value (`decoded` filled for a String when `decode` is true).
// `out` is left untouched when the result is false.
[[nodiscard]] bool findJsonField(std::string_view body, std::string_view key, bool decode, JsonField& out);

// The decoded text of a String member.
std::optional<std::string> jsonString(std::string_view body, std::string_view key);

// An integer from a Number token or from a String without escapes, either spelled as an
// optional '-' and one or more digits only ("007" gives 7), within the signed 64-bit range.
std::optional<std::int64_t> jsonInt64(std::string_view body, std::string_view key);

// As jsonInt64, but only from a Number token.
std::optional<std::int64_t> jsonNumberInt64(std::string_view body, std::string_view key);

// From the literals true/false, or a String without escapes spelled exactly "true"/"false".
std::optional<bool> jsonBool(std::string_view body, std::string_view key);

// The exact text of each element of an Array member, in order (elements of any kind). Empty
// when the member is absent, duplicated, not an array, or the body is invalid anywhere.
std::vector<std::string_view> jsonObjectArray(std::string_view body, std::string_view key);

// The body is valid and `key` occurs at least once at the top level (duplicates allowed).
bool jsonHasField(std::string_view body, std::string_view key);

// The body is exactly one valid object.
bool isJsonObject(std::string_view body);

// `text` as a double-quoted JSON string: \b \t \n \f \r \" \\ escaped, other bytes below 0x20
// as \u00xx (lower-case hex), every other byte copied unchanged (no UTF-8 check, '/' kept).
std::string jsonQuoted(std::string_view text);

// Appends exactly what jsonQuoted(text) returns.
void appendJsonQuoted(std::string& out, std::string_view text);

}  // namespace koc
