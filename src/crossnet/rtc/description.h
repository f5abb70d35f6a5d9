#pragma once
// The session description of one data-channel peer connection (JSEP, RFC 8829, with the
// SCTP attributes of RFC 8841): one "application" media section carrying ICE credentials,
// the DTLS fingerprint and role, the SCTP port, the maximum message size and the candidates
// (no trickle: a description is complete when it is handed over).
//
// parse() takes the far side's text: it is bounded (64 KiB, 64 candidates kept), tolerant of
// "\n" or "\r\n" line ends and of attributes it does not know, and fails cleanly when what a
// data channel needs is missing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crossnet/rtc/candidate.h"

namespace koc::rtc {

class Description {
public:
    enum class Type { Unset, Offer, Answer };
    enum class Role { ActPass, Passive, Active };

    static constexpr std::size_t kMaxText = 64 * 1024;
    static constexpr std::size_t kMaxCandidates = 64;
    static constexpr std::size_t kDefaultMaxMessageSize = 65536;  // when the far side names none

    Description() = default;
    Description(Type type, std::string ufrag, std::string password, std::string fingerprint, Role role,
                std::size_t maxMessageSize);

    // nullopt when the text is too long, has no data-channel media section, or lacks the ICE
    // credentials or a SHA-256 fingerprint.
    static std::optional<Description> parse(const std::string& sdp, Type type);

    std::string generateSdp(const std::string& eol = "\r\n") const;
    explicit operator std::string() const { return generateSdp(); }

    Type type() const { return type_; }
    std::string typeString() const;
    static std::string typeToString(Type type);
    const std::string& iceUfrag() const { return ufrag_; }
    const std::string& icePassword() const { return password_; }
    const std::string& fingerprint() const { return fingerprint_; }  // upper-case "AB:.."
    Role role() const { return role_; }
    std::uint16_t sctpPort() const { return sctpPort_; }
    std::size_t maxMessageSize() const { return maxMessageSize_; }
    const std::string& mid() const { return mid_; }

    const std::vector<Candidate>& candidates() const { return candidates_; }
    void addCandidate(const Candidate& candidate);
    void endCandidates() { endOfCandidates_ = true; }
    bool ended() const { return endOfCandidates_; }

private:
    Type type_ = Type::Unset;
    std::string sessionId_;
    std::string ufrag_;
    std::string password_;
    std::string fingerprint_;
    Role role_ = Role::ActPass;
    std::uint16_t sctpPort_ = 5000;
    std::size_t maxMessageSize_ = kDefaultMaxMessageSize;
    std::string mid_ = "0";
    std::vector<Candidate> candidates_;
    bool endOfCandidates_ = false;
};

}  // namespace koc::rtc
