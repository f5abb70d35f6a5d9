/*
 * Looks up single fields in a message body by plain text search, and turns strings and digests
 * into text. The getters and the key test share one search for the quoted key and its colon, which
 * yields the offset right behind the colon; each getter then reads its own kind of value from
 * there. Nothing is cached, so each call scans the body from its start.
 */
#include "files/flat_json.h"

#include <limits>

namespace koc {
namespace {

// Position of the first byte after `"key":`, or npos.
std::size_t valueStart(std::string_view body, std::string_view key) {
    // The colon must touch the key, and the getters skip no space after it: "a" :1 is not found
    // and "a": 1 reads as invalid. A body that ends at the colon gives body.size(), so callers
    // check bounds before they read a byte.
    std::string pattern;
    pattern.reserve(key.size() + 3);
    pattern += '"';
    pattern += key;
    pattern += "\":";
    const std::size_t at = body.find(pattern);
    return at == std::string_view::npos ? at : at + pattern.size();
}

}  // namespace

std::string jsonGetString(std::string_view body, std::string_view key) {
    std::size_t i = valueStart(body, key);
    if (i == std::string_view::npos || i >= body.size() || body[i] != '"') return {};
    std::string out;
    for (++i; i < body.size(); ++i) {
        const char c = body[i];
        if (c == '"') return out;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= body.size()) return {};
        switch (body[i]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: return {};
        }
    }
    return {};  // no closing quote
}

std::int64_t jsonGetInt(std::string_view body, std::string_view key) {
    std::size_t i = valueStart(body, key);
    if (i == std::string_view::npos) return -1;
    bool negative = false;
    if (i < body.size() && body[i] == '-') {
        negative = true;
        ++i;
    }
    // Accumulated as a negative number so that the smallest int64 fits too.
    std::int64_t value = 0;
    bool digits = false;
    for (; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i) {
        const int d = body[i] - '0';
        // Division rounds toward zero, which makes this the exact limit. At value
        // -922337203685477580 a next digit 8 still fits and gives the minimum, while 9 moves the
        // bound to -922337203685477579 and is refused.
        if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) return -1;
        value = value * 10 - d;
        digits = true;
    }
    if (!digits) return -1;
    if (negative) return value;
    // Without a sign, 9223372036854775808 has no int64 form, and negating the minimum would
    // overflow.
    if (value == std::numeric_limits<std::int64_t>::min()) return -1;
    return -value;
}

int jsonGetBool(std::string_view body, std::string_view key) {
    const std::size_t i = valueStart(body, key);
    if (i == std::string_view::npos) return -1;
    const std::string_view rest = body.substr(i);
    if (rest.substr(0, 4) == "true") return 1;
    if (rest.substr(0, 5) == "false") return 0;
    return -1;
}

bool jsonHasKey(std::string_view body, std::string_view key) {
    return valueStart(body, key) != std::string_view::npos;
}

std::string jsonEscape(std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 8);
    for (const char ch : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the test below
        // as control bytes.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            if (c == '"' || c == '\\') out += '\\';
            out += ch;
        }
    }
    return out;
}

std::string digestHex(const std::uint8_t digest[32]) {
    static const char kHex[] = "0123456789abcdef";
    std::string out(64, '0');
    for (int i = 0; i < 32; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0xF];
    }
    return out;
}

std::string logEscape(std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    constexpr std::size_t kMaxLogged = 200;
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < kMaxLogged; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // A backslash is escaped too, so a \x in the output cannot be mistaken for the value's own
        // text.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    if (text.size() > kMaxLogged) out += "...";
    return out;
}

}  // namespace koc
