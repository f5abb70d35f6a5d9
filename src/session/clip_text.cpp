/*
 * Checks and converts clipboard text: a UTF-8 validator, a Base64 decoder and encoder, and the
 * start and reset of an incoming transfer's record. Input that breaks a rule is refused whole with
 * false, and the caller's output or record changes only after the last check has passed. The
 * record's id outlives the start of a transfer, so that a repeated id is noticed until the record
 * is reset.
 */
#include "session/clip_text.h"

namespace koc::session {
namespace {

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

bool isValidUtf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned lead = p[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        int extra;
        std::uint32_t value, minimum;
        // C0 and C1 could only begin overlong two-byte forms and leads above F4 lie beyond
        // U+10FFFF, so none of them is accepted.
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1, value = lead & 0x1F, minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2, value = lead & 0x0F, minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3, value = lead & 0x07, minimum = 0x10000;
        } else {
            return false;
        }
        if (n - i <= static_cast<std::size_t>(extra)) return false;  // continuation bytes missing
        for (int k = 1; k <= extra; ++k) {
            const unsigned c = p[i + k];
            if (c < 0x80 || c > 0xBF) return false;
            value = (value << 6) | (c & 0x3F);
        }
        // The lead ranges still let some bad forms through: E0 80 80 decodes to 0, below its
        // minimum 0x800, and ED A0 80 gives the surrogate 0xD800.
        if (value < minimum || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return false;
        i += 1 + extra;
    }
    return true;
}

bool decodeClipTextChunk(std::string_view in, std::string& out) {
    if (in.size() % 4 != 0 || in.size() > kClipChunkBase64Chars) return false;
    std::string result;
    result.reserve(in.size() / 4 * 3);
    for (std::size_t g = 0; g < in.size(); g += 4) {
        const bool last = g + 4 == in.size();
        const int a = base64Value(in[g]), b = base64Value(in[g + 1]);
        if (a < 0 || b < 0) return false;
        int pad = 0;
        if (in[g + 2] == '=' && in[g + 3] == '=') {
            pad = 2;
        } else if (in[g + 3] == '=') {
            pad = 1;
        }
        if (pad && !last) return false;
        // Padded places count as 0. A '=' in the third place without one in the fourth is not
        // padding, so base64Value gives -1 and the chunk is refused.
        const int c = pad == 2 ? 0 : base64Value(in[g + 2]);
        const int d = pad ? 0 : base64Value(in[g + 3]);
        if (c < 0 || d < 0) return false;
        // Two pads leave one byte, so the low 4 bits of b are spare and must be 0: "QQ==" decodes
        // to 'A', "QR==" is refused.
        if (pad == 2 && (b & 0x0F) != 0) return false;
        if (pad == 1 && (c & 0x03) != 0) return false;
        const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
        result.push_back(static_cast<char>(v >> 16));
        if (pad < 2) result.push_back(static_cast<char>((v >> 8) & 0xFF));
        if (pad < 1) result.push_back(static_cast<char>(v & 0xFF));
    }
    // The character limit alone is not enough: 21848 characters without padding decode to 16386
    // bytes.
    if (result.size() > kClipChunkBytes) return false;
    out = std::move(result);
    return true;
}

std::string encodeBase64(std::string_view s) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((s.size() + 2) / 3 * 4);
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0;
    for (; i + 3 <= s.size(); i += 3) {
        const std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 0x3F]);
    }
    const std::size_t rest = s.size() - i;
    if (rest) {
        const std::uint32_t v = (p[i] << 16) | (rest == 2 ? p[i + 1] << 8 : 0);
        out.push_back(kAlphabet[(v >> 18) & 0x3F]);
        out.push_back(kAlphabet[(v >> 12) & 0x3F]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=');
        out.push_back('=');
    }
    return out;
}

bool beginIncomingClipText(IncomingClipText& state, std::string_view idText, std::int64_t size) {
    // 2^64-1 has 20 digits. Refusing a leading 0 rules out zero and gives each number one
    // spelling, so comparing ids as text below compares their values.
    if (idText.empty() || idText.size() > 20 || idText[0] == '0') return false;
    std::uint64_t value = 0;
    for (char c : idText) {
        if (c < '0' || c > '9') return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so value cannot wrap: 18446744073709551615 passes, while a
        // final 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    if (size < 0 || static_cast<std::uint64_t>(size) > kClipTextMaxBytes || idText == state.id) return false;
    state.id.assign(idText);
    state.expected = static_cast<std::uint64_t>(size);
    state.text.clear();
    state.text.reserve(static_cast<std::size_t>(size));
    state.active = true;
    state.started = state.lastActivity = std::chrono::steady_clock::now();
    return true;
}

void resetIncomingClipText(IncomingClipText& state) {
    state.id.clear();
    state.text.clear();
    state.text.shrink_to_fit();
    state.expected = 0;
    state.active = false;
}

}  // namespace koc::session
