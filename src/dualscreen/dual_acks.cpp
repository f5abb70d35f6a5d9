/*
 * Turns two JSON replies into structs, giving back either a checked value or nothing. Numbers are
 * read as 64-bit and narrowed only after a range test. A bad required field empties the result,
 * while a bad optional one falls back to a default. The session id arrives as a string of digits,
 * which jsonDecimalId reads.
 */
#include "dualscreen/dual_acks.h"

#include <limits>

#include "base/json.h"
#include "udp/hex32.h"

namespace koc::dualscreen {

namespace {

// A required 32-bit field: empty when absent or outside [low, high].
std::optional<std::int32_t> requiredInt(std::string_view body, std::string_view key, std::int64_t low,
                                        std::int64_t high) {
    const std::optional<std::int64_t> v = jsonInt64(body, key);
    if (!v || *v < low || *v > high) return std::nullopt;
    return static_cast<std::int32_t>(*v);
}

// An optional 32-bit field used only when it is above `floor`: a value beyond the field's
// range counts as absent.
std::optional<std::int32_t> optionalIntAbove(std::string_view body, std::string_view key, std::int64_t floor) {
    const std::optional<std::int64_t> v = jsonInt64(body, key);
    // The floor itself counts as absent: with floor 0 the lowest value used is 1.
    if (!v || *v <= floor || *v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(*v);
}

}  // namespace

std::optional<DualStartAck> parseDualStartAck(std::string_view body) {
    const std::optional<bool> ok = jsonBool(body, "ok");
    if (!ok) return std::nullopt;  // also covers a body that is not one valid object
    DualStartAck ack;
    ack.ok = *ok;
    if (std::optional<std::string> reason = jsonString(body, "reason")) ack.reason = std::move(*reason);
    // A refusal is complete with its reason; the remaining fields are not read and keep their
    // defaults.
    if (!ack.ok) return ack;

    constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
    const std::optional<std::int32_t> stream = requiredInt(body, "stream", 0, kInt32Max);
    const std::optional<std::int32_t> width = requiredInt(body, "width", 1, kInt32Max);
    const std::optional<std::int32_t> height = requiredInt(body, "height", 1, kInt32Max);
    const std::optional<std::int32_t> port = requiredInt(body, "port", 1, 65535);
    if (!stream || !width || !height || !port) return std::nullopt;
    ack.stream = *stream;
    ack.width = *width;
    ack.height = *height;
    ack.port = static_cast<std::uint16_t>(*port);
    const std::optional<std::int64_t> displayId = jsonInt64(body, "displayId");
    ack.displayId = displayId && *displayId >= 0 ? *displayId : 0;
    // Without a usable encode size the display size stands in: width 1920 with encodeWidth 0 gives
    // 1920.
    ack.encodeWidth = optionalIntAbove(body, "encodeWidth", 0).value_or(ack.width);
    ack.encodeHeight = optionalIntAbove(body, "encodeHeight", 0).value_or(ack.height);
    return ack;
}

std::optional<std::uint64_t> jsonDecimalId(std::string_view body, std::string_view key) {
    JsonField field;
    // The digits are checked on the raw text, so a string with escapes is refused rather than
    // decoded.
    if (!findJsonField(body, key, false, field) || field.kind != JsonKind::String || field.hasEscapes ||
        field.raw.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : field.raw) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before it can happen. After 1844674407370955161 a last digit of 5
        // just reaches the 64-bit maximum; for a 6 the bound drops to 1844674407370955160 and the
        // id is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<DualUdpGrant> parseDualUdpGrant(std::string_view body) {
    const std::optional<std::uint64_t> sessionId = jsonDecimalId(body, "sessionId");
    const std::optional<std::string> token = jsonString(body, "token");
    const std::optional<std::string> salt = jsonString(body, "salt");
    // jsonDecimalId accepts "0" and "000", so zero is ruled out here.
    if (!sessionId || *sessionId == 0 || !token || !salt) return std::nullopt;
    const auto tokenBytes = udp::parseHex32(*token);
    const auto saltBytes = udp::parseHex32(*salt);
    if (!tokenBytes || !saltBytes) return std::nullopt;
    DualUdpGrant grant;
    grant.sessionId = *sessionId;
    grant.token = *tokenBytes;
    grant.salt = *saltBytes;
    const std::optional<std::int64_t> port = jsonInt64(body, "port");
    // Unlike in parseDualStartAck, a bad port does not void the reply.
    grant.port = port && *port >= 1 && *port <= 65535 ? static_cast<std::uint16_t>(*port) : 0;
    // An empty optional never equals 1, so an absent field leaves the flag off, as does 0 or 2.
    grant.audioRed = jsonInt64(body, "audioRed") == 1;
    grant.frameRepair = jsonInt64(body, "frameRepair") == 1;
    return grant;
}

}  // namespace koc::dualscreen
