/*
 * Turns raw log messages of the WebRTC stack into short checked lines and drops whatever does not
 * fit a known shape. A message first meets the STUN table, then the DTLS and SCTP branches; the
 * first marker found decides, so a message that carries it but fails its checks is dropped and not
 * tried further. Fields are split, their keys matched against the expected list and their values
 * tested before the output line is rebuilt from them. The one value shared with other code is the
 * active generation, which is read when a line is printed.
 */
#include "session/rtc_log_filter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>

#include "base/log.h"

namespace koc::crossnet {

// createPeer stores the new number here, and printing reads it on whichever thread logs, hence the
// atomic. A late message from an older connection is therefore printed with the newer number. Zero
// means no attempt has been started yet.
std::atomic<std::uint64_t> activeRtcGeneration{0};

namespace {

// A fixed list rather than isspace, so the result depends neither on the locale nor on the sign of
// char.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The whole text after the marker must equal one entry, so "handshake_start" passes while the same
// word followed by a blank or more text is dropped.
const std::set<std::string>& dtlsPhases() {
    static const std::set<std::string> s{"handshake_start", "handshake_complete", "fingerprint_ok"};
    return s;
}
const std::set<std::string>& sctpPhases() {
    static const std::set<std::string> s{"association_start", "association_complete"};
    return s;
}

// Compared by position, so the order is part of the format. "id" must stay first because
// filterDtlsSctp reads it as f[0], and the "_count" ending selects the smaller limit for a value;
// any other ending gets the byte limit.
const std::vector<std::string>& handshakeKeys() {
    static const std::vector<std::string> k{
        "id", "in_init_count", "in_init_bytes", "out_init_count", "out_init_bytes", "in_init_ack_count",
        "in_init_ack_bytes", "out_init_ack_count", "out_init_ack_bytes", "in_cookie_echo_count",
        "in_cookie_echo_bytes", "out_cookie_echo_count", "out_cookie_echo_bytes", "in_cookie_ack_count",
        "in_cookie_ack_bytes", "out_cookie_ack_count", "out_cookie_ack_bytes"};
    return k;
}

// The size test comes first because s.size() - n would wrap around for a string shorter than the
// suffix.
bool endsWith(const std::string& s, const char* suffix) {
    std::size_t n = std::char_traits<char>::length(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// One STUN line shape. The word is printed and also selects the value checks in stunValuesValid;
// the keys are both the required set and the order of output.
struct StunRule {
    const char* marker;
    const char* word;
    std::vector<std::string> keys;
};

// The blank at the end of a marker keeps it from matching a longer word. The capacity marker has
// none because its line may end right there.
const std::vector<StunRule>& stunRules() {
    static const std::vector<StunRule> rules{
        {"KO_SAFE_STUN_RESOLVE_BEGIN ", "resolve_begin", {"index", "port"}},
        {"KO_SAFE_STUN_RESOLVE_FAILED ", "resolve_failed", {"index"}},
        {"KO_SAFE_STUN_TARGET_RESOLVED ", "target_resolved", {"index", "endpoint"}},
        {"KO_SAFE_STUN_TARGET_DUPLICATE ", "target_duplicate", {"index", "endpoint"}},
        {"KO_SAFE_STUN_MAPPED ", "mapped", {"server", "mapped"}},
        {"KO_SAFE_STUN_TIMEOUT ", "timeout", {"endpoint"}},
        {"KO_SAFE_STUN_MAPPING_DUPLICATE ", "mapping_duplicate", {"endpoint"}},
        {"KO_SAFE_STUN_CONFIG_INVALID ", "config_invalid", {"index"}},
        {"KO_SAFE_STUN_CAPACITY_REACHED", "capacity_reached", {}},
        {"KO_SAFE_STUN_RESPONSE ", "response", {"endpoint"}},
        {"KO_SAFE_STUN_ERROR ", "error", {"endpoint", "code"}},
    };
    return rules;
}

// Expects keys already matched by hasExactKeys. A word without a branch of its own falls through
// to the endpoint test, so a new rule without an "endpoint" key needs a branch here or its lines
// are all dropped.
bool stunValuesValid(const std::string& word, const std::vector<SafeField>& f) {
    if (word == "resolve_begin") {
        std::string port = fieldValue(f, "port");
        return isDecimalAtMost(fieldValue(f, "index"), 3) && isDecimalAtMost(port, 65535) && port != "0";
    }
    if (word == "resolve_failed" || word == "config_invalid")
        return isDecimalAtMost(fieldValue(f, "index"), 3);
    if (word == "target_resolved" || word == "target_duplicate")
        return isDecimalAtMost(fieldValue(f, "index"), 3) && isEndpointLiteral(fieldValue(f, "endpoint"));
    if (word == "mapped")
        return isEndpointLiteral(fieldValue(f, "server")) && isEndpointLiteral(fieldValue(f, "mapped"));
    if (word == "error")
        return isEndpointLiteral(fieldValue(f, "endpoint")) && isCodeValue(fieldValue(f, "code"));
    return isEndpointLiteral(fieldValue(f, "endpoint"));  // timeout, mapping_duplicate, response
}

// Steps 2 to 8 of the marker order: the DTLS and SCTP lines.
std::optional<std::string> filterDtlsSctp(const std::string& message) {
    std::vector<SafeField> f;
    // Returns an empty but present string when the marker ends the message. The branch is then
    // still taken and drops the message, instead of passing it on to later markers.
    auto rest = [&](const char* marker) -> std::optional<std::string> {
        auto at = message.find(marker);
        if (at == std::string::npos)
            return std::nullopt;
        return message.substr(at + std::char_traits<char>::length(marker));
    };
    if (auto phase = rest("KO_SAFE_DTLS_PHASE=")) {
        if (dtlsPhases().count(*phase))
            return "[RTC] phase name=" + *phase;
        return std::nullopt;
    }
    if (message.find("KO_SAFE_DTLS_ERROR ") != std::string::npos) {
        // The two keys may come in either order: "code=-5 phase=read" and "phase=read code=-5"
        // both give "name=dtls_read code=-5".
        if (!parseSafeFields(message, "KO_SAFE_DTLS_ERROR ", f) || !hasExactKeys(f, {"phase", "code"}) ||
            !isCodeValue(fieldValue(f, "code")))
            return std::nullopt;
        std::string phase = fieldValue(f, "phase");
        if (phase != "handshake" && phase != "read" && phase != "write")
            return std::nullopt;
        return "[RTC] phase name=dtls_" + phase + " code=" + fieldValue(f, "code");
    }
    if (message.find("KO_SAFE_DTLS_VERIFY_ERROR code=") != std::string::npos) {
        // The search above includes "code=", but parsing starts at the shorter marker. With the
        // longer one the first token would be a bare number without '=' and every line would fail.
        if (!parseSafeFields(message, "KO_SAFE_DTLS_VERIFY_ERROR ", f) || !hasExactKeys(f, {"code"}) ||
            !isCodeValue(fieldValue(f, "code")))
            return std::nullopt;
        return "[RTC] phase name=dtls_verify code=" + fieldValue(f, "code");
    }
    if (auto phase = rest("KO_SAFE_SCTP_PHASE=")) {
        if (sctpPhases().count(*phase))
            return "[RTC] phase name=" + *phase;
        return std::nullopt;
    }
    if (message.find("KO_SAFE_SCTP_ERROR ") != std::string::npos) {
        if (!parseSafeFields(message, "KO_SAFE_SCTP_ERROR ", f) || !hasExactKeys(f, {"phase", "code"}) ||
            !isCodeValue(fieldValue(f, "code")))
            return std::nullopt;
        std::string phase = fieldValue(f, "phase");
        if (phase != "bind" && phase != "connect" && phase != "association")
            return std::nullopt;
        return "[RTC] phase name=sctp_" + phase + " code=" + fieldValue(f, "code");
    }
    if (message.find("KO_SAFE_SCTP_HANDSHAKE ") != std::string::npos) {
        // The order check proves that all 17 fields are present, which makes f[0] and the loop
        // below valid.
        if (!parseSafeFields(message, "KO_SAFE_SCTP_HANDSHAKE ", f) || !hasKeysInOrder(f, handshakeKeys()) ||
            !isUnsigned64Decimal(f[0].value))
            return std::nullopt;
        std::string out = "[RTC] sctp_handshake_summary id=" + f[0].value;
        for (std::size_t i = 1; i < f.size(); ++i) {
            // A count may reach 255 and a byte total 16711425: in_init_count=256 drops the whole
            // line, in_init_bytes=256 passes.
            bool count = endsWith(f[i].key, "_count");
            if (!isDecimalAtMost(f[i].value, count ? 255u : 16711425u))
                return std::nullopt;
            out += " " + f[i].key + "=" + f[i].value;
        }
        return out;
    }
    if (message.find("KO_SAFE_SCTP_ASSOC ") != std::string::npos) {
        if (!parseSafeFields(message, "KO_SAFE_SCTP_ASSOC ", f) || !hasKeysInOrder(f, {"state", "code"}) ||
            !isDecimalAtMost(f[0].value, 65535) || !isDecimalAtMost(f[1].value, 65535))
            return std::nullopt;
        return "[RTC] sctp_assoc_failure state=" + f[0].value + " code=" + f[1].value;
    }
    return std::nullopt;
}

}  // namespace

// Splits the text after the marker into key=value tokens, all or nothing: one token without '=',
// key or value fails the call and leaves `fields` as it was. Only the first '=' splits, so "a=1
// b=x=y" gives a with "1" and b with "x=y". No tokens at all is a failure too.
bool parseSafeFields(const std::string& message, const std::string& marker, std::vector<SafeField>& fields) {
    auto at = message.find(marker);
    if (at == std::string::npos)
        return false;
    std::size_t i = at + marker.size();
    std::vector<SafeField> parsed;
    while (i < message.size()) {
        while (i < message.size() && isBlank(message[i]))
            ++i;
        std::size_t start = i;
        while (i < message.size() && !isBlank(message[i]))
            ++i;
        // Only blanks were left at the end of the message; that is no bad token.
        if (start == i)
            break;
        std::string token = message.substr(start, i - start);
        auto eq = token.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == token.size())
            return false;
        parsed.push_back({token.substr(0, eq), token.substr(eq + 1)});
    }
    if (parsed.empty())
        return false;
    fields.insert(fields.end(), parsed.begin(), parsed.end());
    return true;
}

// Equal sizes plus one match for each name rule out missing, unknown and repeated keys. For index
// and port, the fields index, index have the right size but fail because index occurs twice.
bool hasExactKeys(const std::vector<SafeField>& fields, const std::vector<std::string>& names) {
    if (fields.size() != names.size())
        return false;
    for (const auto& name : names)
        if (std::count_if(fields.begin(), fields.end(), [&](const SafeField& f) { return f.key == name; }) != 1)
            return false;
    return true;
}

bool hasKeysInOrder(const std::vector<SafeField>& fields, const std::vector<std::string>& names) {
    if (fields.size() != names.size())
        return false;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (fields[i].key != names[i])
            return false;
    return true;
}

// An empty result means the key is missing, since parseSafeFields refuses empty values.
std::string fieldValue(const std::vector<SafeField>& fields, const std::string& name) {
    for (const auto& f : fields)
        if (f.key == name)
            return f.value;
    return {};
}

// Ten digits at most keep the sum far inside 64 bits, so it cannot wrap before it is compared.
// Leading zeros are accepted.
bool isDecimalAtMost(const std::string& value, std::uint32_t limit) {
    if (value.empty() || value.size() > 10)
        return false;
    std::uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + std::uint64_t(c - '0');
    }
    return n <= 4294967295ull && n <= limit;
}

// The sign is skipped and never applied, so the limit holds for the magnitude: -1000000 to 1000000
// pass, -1000001 does not. A lone "-" is refused.
bool isCodeValue(const std::string& value) {
    if (value.empty() || value.size() > 11)
        return false;
    std::size_t i = value[0] == '-' ? 1 : 0;
    if (i == value.size())
        return false;
    std::int64_t n = 0;
    for (; i < value.size(); ++i) {
        if (value[i] < '0' || value[i] > '9')
            return false;
        n = n * 10 + (value[i] - '0');
    }
    return n <= 1000000;
}

bool isUnsigned64Decimal(const std::string& value) {
    if (value.empty() || value.size() > 20)
        return false;
    for (char c : value)
        if (c < '0' || c > '9')
            return false;
    // For two digit strings of equal length, text order is number order, so the 20-digit case
    // needs no arithmetic that could overflow.
    return value.size() < 20 || value <= "18446744073709551615";
}

bool isEndpointLiteral(const std::string& value) {
    std::string host, port;
    bool v6 = false;
    if (!value.empty() && value[0] == '[') {
        auto close = value.find("]:");
        if (value.size() == 1 || close == std::string::npos)
            return false;
        host = value.substr(1, close - 1);
        port = value.substr(close + 2);
        v6 = true;
    } else {
        // The last colon splits off the port. An IPv6 address without brackets leaves colons in
        // the host, which the IPv4 parse then refuses.
        auto colon = value.rfind(':');
        if (colon == std::string::npos)
            return false;
        host = value.substr(0, colon);
        port = value.substr(colon + 1);
    }
    if (host.empty() || port.empty() || host.find('%') != std::string::npos)
        return false;
    bool scope = !v6 && (host == "loopback" || host == "private" || host == "public");
    unsigned char buffer[16];
    // Sixteen bytes hold either address family. The parsed address is not used; only the result 1,
    // meaning valid text, counts.
    if (!scope && inet_pton(v6 ? AF_INET6 : AF_INET, host.c_str(), buffer) != 1)
        return false;
    return isDecimalAtMost(port, 65535) && port.find_first_not_of('0') != std::string::npos;
}

std::optional<std::string> filterRtcMessage(const std::string& message) {
    for (const auto& rule : stunRules()) {
        if (message.find(rule.marker) == std::string::npos)
            continue;
        std::vector<SafeField> f;
        std::string marker = rule.marker;
        if (rule.keys.empty()) {
            // The capacity line: nothing after the marker, or a well-formed field list.
            std::string after = message.substr(message.find(marker) + marker.size());
            // Fields after the capacity marker must be well formed, yet they are not printed.
            if (after.empty() || parseSafeFields(message, marker, f))
                return std::string("[RTC] stun ") + rule.word;
            return std::nullopt;
        }
        if (!parseSafeFields(message, marker, f) || !hasExactKeys(f, rule.keys) || !stunValuesValid(rule.word, f))
            return std::nullopt;
        std::string out = std::string("[RTC] stun ") + rule.word;
        // Output follows the rule's key order, not the message's: "code=-3 endpoint=public:3478"
        // is printed as "endpoint=public:3478 code=-3".
        for (const auto& key : rule.keys)
            out += " " + key + "=" + fieldValue(f, key);
        return out;
    }
    return filterDtlsSctp(message);
}

void printRtcDiagnostic(const std::string& text) {
    const char* body = text.c_str();
    // Skips the six characters of the prefix, because the format below writes it again ahead of
    // the generation.
    if (text.rfind("[RTC] ", 0) == 0)
        body += 6;
    appLog(stderr, "[RTC] active_generation=%llu %s\n",
           static_cast<unsigned long long>(activeRtcGeneration.load()), body);
}

void rtcLogFilter(rtc::LogLevel, std::string message) {
    if (auto text = filterRtcMessage(message))
        printRtcDiagnostic(*text);
}

void installRtcLogFilter() {
    // Every KO_SAFE_ line is Info, Warning or Error: at Info the output is complete, and the
    // stack's debug records are never even formatted.
    static std::once_flag once;
    // Concurrent first callers wait until one has installed the logger. If that throws, the flag
    // stays unset and the next call tries again.
    std::call_once(once, [] { rtc::InitLogger(rtc::LogLevel::Info, rtcLogFilter); });
}

}  // namespace koc::crossnet
