/*
 * Converts between candidate lines and a structured form that keeps the original words beside
 * their classified values. parse() leaves the endpoint unresolved until resolve() fills resolved_,
 * while the constructor for local candidates fills it at once. address(), port() and family() read
 * resolved_, but candidate() writes the stored text, so resolving a name does not change the line.
 */
#include "crossnet/rtc/candidate.h"

#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>
#include <vector>

namespace koc::rtc {
namespace {

// The unsigned char parameter matters: std::tolower is undefined for negative values, which plain
// char can give for non-ASCII input.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// The whole text must be a number that fits T: "12x", an empty string and a port of 70000 in
// sixteen bits all fail.
template <typename T>
bool toNumber(const std::string& text, T& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// A mapped address is written as plain IPv4.
Candidate::Candidate(Type type, std::uint32_t priority, const Address& address, std::string foundation,
                     std::optional<Address> related)
    : foundation_(std::move(foundation)), priority_(priority), host_(address.unmapped().host()),
      port_(address.port()), type_(type), typeText_(typeWord(type)), resolved_(address.unmapped()) {
    // The tail starts with a space because candidate() appends it directly to the type word.
    if (related && related->valid())
        tail_ = " raddr " + related->unmapped().host() + " rport " + std::to_string(related->port());
}

std::optional<Candidate> Candidate::parse(std::string_view line) {
    if (line.substr(0, 2) == "a=")
        line.remove_prefix(2);
    if (line.substr(0, 10) != "candidate:" || line.size() > 1024)
        return std::nullopt;
    line.remove_prefix(10);
    std::istringstream in{std::string(line)};
    std::vector<std::string> f;
    // The size test comes before the extraction, so reading stops right after the type and the
    // rest of the line stays in the stream for tail_.
    for (std::string token; f.size() < 8 && in >> token;)
        f.push_back(token);
    if (f.size() < 8 || lower(f[6]) != "typ")
        return std::nullopt;
    Candidate c;
    c.foundation_ = f[0];
    if (!toNumber(f[1], c.component_) || !toNumber(f[3], c.priority_) || !toNumber(f[5], c.port_))
        return std::nullopt;
    c.transportText_ = f[2];
    std::string transport = lower(f[2]);
    // An unfamiliar transport or type does not fail the parse; it is classed as Unknown and its
    // word is kept.
    c.transport_ = transport == "udp" ? TransportType::Udp
                   : transport == "tcp" ? TransportType::TcpUnknown
                                        : TransportType::Unknown;
    c.host_ = f[4];
    c.typeText_ = f[7];
    std::string type = lower(f[7]);
    c.type_ = type == "host"    ? Type::Host
              : type == "srflx" ? Type::ServerReflexive
              : type == "prflx" ? Type::PeerReflexive
              : type == "relay" ? Type::Relayed
                                : Type::Unknown;
    // For "... typ host generation 0" this keeps " generation 0" with its leading space.
    std::getline(in, c.tail_);
    return c;
}

// Numeric text succeeds in either mode. With a name, Simple returns false, and Lookup calls
// getaddrinfo, which blocks the calling thread until it answers.
bool Candidate::resolve(ResolveMode mode) {
    if (auto a = Address::fromNumeric(host_, port_)) {
        resolved_ = *a;
        return true;
    }
    if (mode != ResolveMode::Lookup)
        return false;
    addrinfo hints{};
    // Without a socket type, getaddrinfo may list the same address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* result = nullptr;
    if (getaddrinfo(host_.c_str(), std::to_string(port_).c_str(), &hints, &result) != 0)
        return false;
    for (addrinfo* ai = result; ai; ai = ai->ai_next) {
        Address a = Address::fromSockaddr(ai->ai_addr, ai->ai_addrlen);
        if (a.valid()) {
            resolved_ = a;
            break;
        }
    }
    // fromSockaddr() copied the bytes, so resolved_ does not depend on the list.
    freeaddrinfo(result);
    return resolved_.valid();
}

std::optional<std::string> Candidate::address() const {
    if (!resolved_.valid())
        return std::nullopt;
    return resolved_.host();
}

std::optional<std::uint16_t> Candidate::port() const {
    if (!resolved_.valid())
        return std::nullopt;
    return resolved_.port();
}

Candidate::Family Candidate::family() const {
    if (resolved_.family() == AF_INET)
        return Family::Ipv4;
    if (resolved_.family() == AF_INET6)
        return Family::Ipv6;
    return Family::Unresolved;
}

// Numbers are printed from their parsed values, so "007" comes back as "7"; there is no "a="
// prefix.
std::string Candidate::candidate() const {
    return "candidate:" + foundation_ + " " + std::to_string(component_) + " " + transportText_ + " " +
           std::to_string(priority_) + " " + host_ + " " + std::to_string(port_) + " typ " + typeText_ + tail_;
}

const char* Candidate::typeWord(Type type) {
    switch (type) {
    case Type::Host: return "host";
    case Type::ServerReflexive: return "srflx";
    case Type::PeerReflexive: return "prflx";
    case Type::Relayed: return "relay";
    default: return "unknown";
    }
}

}  // namespace koc::rtc
