/*
 * Converts between SDP text and the fields that a data-channel connection needs. Parsing walks the
 * lines once, tracking whether it is at session level, in the data section or in another section,
 * and collects session-level credentials apart from those of the section. Only after the last line
 * are the gaps filled from the session values and the required fields tested. Generation writes
 * the stored fields back as one media section, followed by the candidates.
 */
#include "crossnet/rtc/description.h"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>

namespace koc::rtc {
namespace {

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return s;
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// A SHA-256 fingerprint: 32 hex pairs separated by ':'.
bool isSha256Fingerprint(const std::string& f) {
    // 64 hex digits and 31 colons make 95 characters.
    if (f.size() != 32 * 3 - 1)
        return false;
    for (std::size_t i = 0; i < f.size(); ++i) {
        // Positions 2, 5, 8 and so on must hold a colon, and the others a hex digit.
        if (i % 3 == 2 ? f[i] != ':' : !std::isxdigit(static_cast<unsigned char>(f[i])))
            return false;
    }
    return true;
}

}  // namespace

Description::Description(Type type, std::string ufrag, std::string password, std::string fingerprint, Role role,
                         std::size_t maxMessageSize)
    : type_(type), ufrag_(std::move(ufrag)), password_(std::move(password)), fingerprint_(upper(std::move(fingerprint))),
      role_(role), maxMessageSize_(maxMessageSize) {
    // If getrandom fails, the id stays 0. The shift keeps it below 2^62, so it also fits a signed
    // 64-bit number.
    std::uint64_t id = 0;
    [[maybe_unused]] ssize_t n = getrandom(&id, sizeof id, 0);
    sessionId_ = std::to_string(id >> 2);
}

std::string Description::typeToString(Type type) {
    switch (type) {
    case Type::Offer: return "offer";
    case Type::Answer: return "answer";
    default: return "unset";
    }
}

std::string Description::typeString() const { return typeToString(type_); }

void Description::addCandidate(const Candidate& candidate) {
    // Candidates past the limit are dropped without a word, which bounds what a long remote text
    // can store.
    if (candidates_.size() < kMaxCandidates)
        candidates_.push_back(candidate);
}

std::optional<Description> Description::parse(const std::string& sdp, Type type) {
    if (sdp.size() > kMaxText)
        return std::nullopt;
    Description d;
    d.type_ = type;
    bool inData = false;    // inside the data-channel media section
    bool sawData = false;
    bool inOther = false;   // inside another media section: its attributes are not ours
    std::string sessionUfrag, sessionPassword, sessionFingerprint;
    std::istringstream in(sdp);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (startsWith(line, "m=")) {
            // The first data section wins. A later section, even another data section, counts as
            // foreign, so it cannot overwrite the credentials already read.
            if (sawData) {
                inData = false;
                inOther = true;
                continue;
            }
            // Both ways of writing the section are accepted: "UDP/DTLS/SCTP webrtc-datachannel"
            // and the older "DTLS/SCTP 5000".
            inData = line.find("webrtc-datachannel") != std::string::npos || line.find("DTLS/SCTP") != std::string::npos;
            inOther = !inData;
            sawData = inData;
            std::istringstream m(line.substr(2));
            std::string media, port, proto, format;
            m >> media >> port >> proto >> format;
            // In the older form the format field is the SCTP port itself, so "DTLS/SCTP 5000"
            // yields 5000. In the newer form the port comes from the sctp-port attribute.
            if (inData && proto == "DTLS/SCTP")
                std::from_chars(format.data(), format.data() + format.size(), d.sctpPort_);
            continue;
        }
        if (inOther || !startsWith(line, "a="))
            continue;
        std::string attr = line.substr(2);
        std::string value;
        if (auto colon = attr.find(':'); colon != std::string::npos) {
            value = attr.substr(colon + 1);
            attr.resize(colon);
        }
        // Lines of foreign sections were skipped above, so no data section at this point means
        // that no media line has been seen at all.
        bool session = !sawData;
        if (attr == "ice-ufrag")
            (session ? sessionUfrag : d.ufrag_) = value;
        else if (attr == "ice-pwd")
            (session ? sessionPassword : d.password_) = value;
        else if (attr == "fingerprint") {
            std::istringstream f(value);
            std::string algorithm, hex;
            f >> algorithm >> hex;
            std::transform(algorithm.begin(), algorithm.end(), algorithm.begin(),
                           [](unsigned char c) { return char(std::tolower(c)); });
            // Fingerprints of other algorithms or of a wrong shape are ignored and leave an
            // earlier good one in place. Upper case gives the same form as
            // Certificate::fingerprintOf, so the two can be compared as plain text.
            if (algorithm == "sha-256" && isSha256Fingerprint(hex))
                (session ? sessionFingerprint : d.fingerprint_) = upper(hex);
        } else if (attr == "setup") {
            // Anything other than "active" or "passive" counts as ActPass. A session-level value
            // is stored directly and holds unless the data section has its own.
            d.role_ = value == "active" ? Role::Active : value == "passive" ? Role::Passive : Role::ActPass;
        } else if (attr == "mid" && !session) {
            d.mid_ = value.substr(0, 32);
        } else if (attr == "sctp-port" && !session) {
            // from_chars leaves the port untouched when the text is no number or exceeds 16 bits,
            // so the earlier value stays.
            std::from_chars(value.data(), value.data() + value.size(), d.sctpPort_);
        } else if (attr == "max-message-size" && !session) {
            std::size_t size = 0;
            auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), size);
            // An unreadable or overflowing size keeps the default of 65536.
            if (ec == std::errc())
                d.maxMessageSize_ = size == 0 ? SIZE_MAX : size;  // 0: no limit
        } else if (attr == "candidate") {
            // A candidate that cannot be read is skipped; it does not fail the whole description.
            if (auto c = Candidate::parse(line))
                d.addCandidate(*c);
        } else if (attr == "end-of-candidates") {
            d.endOfCandidates_ = true;
        }
    }
    // Each value falls back on its own, so a section may carry its own password and still inherit
    // the session's fingerprint.
    if (d.ufrag_.empty())
        d.ufrag_ = sessionUfrag;
    if (d.password_.empty())
        d.password_ = sessionPassword;
    if (d.fingerprint_.empty())
        d.fingerprint_ = sessionFingerprint;
    if (!sawData || d.ufrag_.empty() || d.password_.empty() || d.fingerprint_.empty() || d.ufrag_.size() > 256 ||
        d.password_.size() > 256)
        return std::nullopt;
    return d;
}

std::string Description::generateSdp(const std::string& eol) const {
    // The role is written as stored. ActPass leaves the choice of DTLS client to the other side.
    const char* setup = role_ == Role::Active ? "active" : role_ == Role::Passive ? "passive" : "actpass";
    std::string out;
    out += "v=0" + eol;
    // The constructor draws a session id but parse() sets none, so a parsed description is written
    // with 0.
    out += "o=- " + (sessionId_.empty() ? std::string("0") : sessionId_) + " 0 IN IP4 127.0.0.1" + eol;
    out += "s=-" + eol;
    out += "t=0 0" + eol;
    out += "a=group:BUNDLE " + mid_ + eol;
    out += "a=msid-semantic:WMS *" + eol;
    // Port 9 is only a placeholder; the real addresses and ports travel in the candidate lines.
    out += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel" + eol;
    out += "c=IN IP4 0.0.0.0" + eol;
    out += "a=mid:" + mid_ + eol;
    out += "a=sendrecv" + eol;
    out += "a=ice-ufrag:" + ufrag_ + eol;
    out += "a=ice-pwd:" + password_ + eol;
    out += "a=fingerprint:sha-256 " + fingerprint_ + eol;
    out += std::string("a=setup:") + setup + eol;
    out += "a=sctp-port:" + std::to_string(sctpPort_) + eol;
    out += "a=max-message-size:" + std::to_string(maxMessageSize_) + eol;
    for (const auto& c : candidates_)
        out += "a=" + c.candidate() + eol;
    if (endOfCandidates_)
        out += "a=end-of-candidates" + eol;
    return out;
}

}  // namespace koc::rtc
