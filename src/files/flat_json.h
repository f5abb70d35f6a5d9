#pragma once
// The small text helpers of a file connection: the flat field scanner that reads message
// bodies from the device, the escaping of string values the client writes, and the hex form
// of a SHA-256 digest.
//
// The scanner is deliberately not a JSON parser: it finds the first `"key":` anywhere in the
// body (nested objects and string values included) and reads the value right after the colon.
// Missing and malformed fields read as empty, -1 or 0, and every caller treats those as
// invalid. Pure functions; any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace koc {

// The string value of `key`, unescaped (\" \\ \/ \n \r \t); empty when the key is missing,
// the value is not a string, has another escape or no closing quote.
std::string jsonGetString(std::string_view body, std::string_view key);
// An optional '-' and the decimal digits that follow. -1 when the key is missing, when no
// digit follows (a quoted number, a boolean) and when the number does not fit in 64 bits:
// every caller reads -1 as invalid.
std::int64_t jsonGetInt(std::string_view body, std::string_view key);
// 1 for a value starting with true, 0 for false, -1 otherwise (also a quoted "true").
int jsonGetBool(std::string_view body, std::string_view key);
bool jsonHasKey(std::string_view body, std::string_view key);

// Bytes 0x00..0x1F as \u00xx (lower-case hex), '"' and '\' with a backslash, all else as is.
std::string jsonEscape(std::string_view text);

// 64 lower-case hexadecimal digits of a 32-byte digest.
std::string digestHex(const std::uint8_t digest[32]);

// The text of a device-given value as it may stand in a log line: printable ASCII stays,
// every other byte becomes \xNN, and it is cut at 200 bytes.
std::string logEscape(std::string_view text);

}  // namespace koc
