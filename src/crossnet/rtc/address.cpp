/*
 * Stores an IPv4 or IPv6 endpoint in its socket form and reads it through casts chosen by the
 * family field. Address and port stay in network byte order in storage; port() and setPort()
 * convert at the edge. A default object is all zero, so its family matches neither branch and the
 * accessors fall through to an empty result. Classification goes through unmapped() first, so an
 * IPv4 address is judged alike whether an IPv4 or a dual-stack socket delivered it.
 */
#include "crossnet/rtc/address.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdio>
#include <cstring>

namespace koc::rtc {

// Null, an unsupported family or a length too short for the family gives an invalid Address. Only
// the family's own structure is copied, and length is its size rather than len, so extra bytes
// from the caller are ignored.
Address Address::fromSockaddr(const sockaddr* sa, socklen_t len) {
    Address a;
    if (!sa)
        return a;
    if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
        std::memcpy(&a.storage, sa, sizeof(sockaddr_in));
        a.length = sizeof(sockaddr_in);
    } else if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        std::memcpy(&a.storage, sa, sizeof(sockaddr_in6));
        a.length = sizeof(sockaddr_in6);
    }
    return a;
}

// IPv4 is tried first, and inet_pton accepts only the full dotted form, so "127.1" fails. Text
// with a zone index such as "fe80::1%eth0" fails as well.
std::optional<Address> Address::fromNumeric(const std::string& host, std::uint16_t port) {
    Address a;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        a.length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        a.length = sizeof(sockaddr_in6);
    } else {
        return std::nullopt;
    }
    // Must follow the family assignment: setPort() does nothing while the family is unset.
    a.setPort(port);
    return a;
}

std::uint16_t Address::port() const {
    if (family() == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    if (family() == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    return 0;
}

void Address::setPort(std::uint16_t port) {
    if (family() == AF_INET)
        reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(port);
    else if (family() == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(port);
}

std::string Address::host() const {
    // INET6_ADDRSTRLEN has room for both families, and the zero fill is what yields the empty
    // string for an invalid address.
    char text[INET6_ADDRSTRLEN] = {};
    if (family() == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, text, sizeof text);
    else if (family() == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, text, sizeof text);
    return text;
}

Address Address::unmapped() const {
    if (family() != AF_INET6)
        return *this;
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    if (!IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr))
        return *this;
    Address a;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = v6->sin6_port;
    std::memcpy(&v4->sin_addr, v6->sin6_addr.s6_addr + 12, 4);
    a.length = sizeof(sockaddr_in);
    return a;
}

Address Address::mapped() const {
    if (family() != AF_INET)
        return *this;
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    Address a;
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = v4->sin_port;
    // Bytes 0 to 9 are already zero from initialization, so two 0xff bytes complete the mapped
    // prefix.
    v6->sin6_addr.s6_addr[10] = 0xff;
    v6->sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(v6->sin6_addr.s6_addr + 12, &v4->sin_addr, 4);
    a.length = sizeof(sockaddr_in6);
    return a;
}

bool Address::isLoopback() const {
    Address a = unmapped();
    if (a.family() == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr.s_addr) >> 24) == 127;
    if (a.family() == AF_INET6)
        return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr);
    return false;
}

// Fields are compared one by one, so the IPv6 flow label and scope id play no part. A mapped
// address and its plain IPv4 form are unequal; callers that want them to match must unmap both
// first.
bool operator==(const Address& a, const Address& b) {
    if (a.family() != b.family())
        return false;
    if (a.family() == AF_INET) {
        const auto* x = reinterpret_cast<const sockaddr_in*>(&a.storage);
        const auto* y = reinterpret_cast<const sockaddr_in*>(&b.storage);
        return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    if (a.family() == AF_INET6) {
        const auto* x = reinterpret_cast<const sockaddr_in6*>(&a.storage);
        const auto* y = reinterpret_cast<const sockaddr_in6*>(&b.storage);
        return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0;
    }
    // Reached when neither family applies: two invalid addresses have length 0 and are equal.
    return a.length == b.length;
}

const char* addressScope(const Address& address) {
    Address a = address.unmapped();
    if (a.isLoopback())
        return "loopback";
    if (a.family() == AF_INET) {
        std::uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr.s_addr);
        bool priv = (ip >> 24) == 10 || (ip >> 20) == 0xAC1 || (ip >> 16) == 0xC0A8 ||
                    (ip >> 22) == (100u << 2 | 1) || (ip >> 16) == 0xA9FE;
        return priv ? "private" : "public";
    }
    if (a.family() == AF_INET6) {
        const auto& b = reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr.s6_addr;
        // The first mask accepts fc and fd as leading byte; the second pair accepts fe80 through
        // febf.
        bool priv = (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
        return priv ? "private" : "public";
    }
    return "unknown";
}

void formatSafeEndpoint(const Address& address, bool reveal, char out[64]) {
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    // The numeric flags make getnameinfo format the address without a name lookup.
    if (!address.valid() ||
        getnameinfo(address.sa(), address.length, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV | NI_DGRAM) != 0) {
        std::snprintf(out, 64, "unknown:0");
        return;
    }
    // A link-local address may come back as "fe80::1%eth0"; cutting at the percent sign drops the
    // interface name.
    if (char* zone = std::strchr(host, '%'))
        *zone = '\0';
    int n;
    if (!reveal)
        n = std::snprintf(out, 64, "%s:%s", addressScope(address), service);
    else if (address.family() == AF_INET6)
        n = std::snprintf(out, 64, "[%s]:%s", host, service);
    else
        n = std::snprintf(out, 64, "%s:%s", host, service);
    // snprintf returns the length it wanted, so 64 or more means the text was cut; a fixed text
    // replaces the fragment.
    if (n < 0 || n >= 64)
        std::snprintf(out, 64, "unknown:0");
}

}  // namespace koc::rtc
