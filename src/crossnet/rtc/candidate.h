#pragma once
// One ICE candidate as an SDP "candidate:" line carries it (RFC 8839), and its numeric
// resolution. Parsing takes any text from the far side; it fails cleanly on anything it does
// not understand.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crossnet/rtc/address.h"

namespace koc::rtc {

class Candidate {
public:
    enum class Type { Unknown, Host, ServerReflexive, PeerReflexive, Relayed };
    enum class TransportType { Unknown, Udp, TcpActive, TcpPassive, TcpSo, TcpUnknown };
    enum class Family { Unresolved, Ipv4, Ipv6 };
    enum class ResolveMode { Simple, Lookup };

    Candidate() = default;
    // A candidate of the local agent.
    Candidate(Type type, std::uint32_t priority, const Address& address, std::string foundation,
              std::optional<Address> related = std::nullopt);

    // "candidate:..." or "a=candidate:..."; nullopt when fewer than eight fields or the numbers
    // do not parse.
    static std::optional<Candidate> parse(std::string_view line);

    // Turns the connection address into a numeric endpoint; Simple does no name lookup.
    bool resolve(ResolveMode mode = ResolveMode::Simple);
    bool isResolved() const { return resolved_.valid(); }

    Type type() const { return type_; }
    TransportType transportType() const { return transport_; }
    std::uint32_t priority() const { return priority_; }
    const std::string& foundation() const { return foundation_; }
    // The resolved address and port; empty before a successful resolve().
    std::optional<std::string> address() const;
    std::optional<std::uint16_t> port() const;
    Family family() const;
    const Address& resolvedAddress() const { return resolved_; }
    // The host text as the line wrote it.
    const std::string& hostText() const { return host_; }

    // "candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type>..."
    std::string candidate() const;

    static const char* typeWord(Type type);

private:
    std::string foundation_;
    unsigned component_ = 1;
    std::string transportText_ = "UDP";
    TransportType transport_ = TransportType::Udp;
    std::uint32_t priority_ = 0;
    std::string host_;
    std::uint16_t port_ = 0;
    Type type_ = Type::Unknown;
    std::string typeText_;
    std::string tail_;  // the fields after the type, as written
    Address resolved_;
};

}  // namespace koc::rtc
