#pragma once
// A UDP endpoint (IPv4 or IPv6) as the ICE agent stores and compares it, and the texts that
// diagnostic lines may carry for it.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace koc::rtc {

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;  // 0: no address

    static Address fromSockaddr(const sockaddr* sa, socklen_t len);
    // Numeric text only ("127.0.0.1", "::1"); no name lookup.
    static std::optional<Address> fromNumeric(const std::string& host, std::uint16_t port);

    bool valid() const { return length != 0; }
    int family() const { return storage.ss_family; }
    std::uint16_t port() const;
    void setPort(std::uint16_t port);
    // The address without the port ("192.0.2.1", "2001:db8::1"); empty when invalid.
    std::string host() const;
    // An IPv4-mapped IPv6 address becomes plain IPv4 (a dual-stack socket reports those).
    Address unmapped() const;
    // Plain IPv4 becomes IPv4-mapped IPv6, for sending on a dual-stack socket.
    Address mapped() const;
    bool isLoopback() const;
    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }

    // Same family, address and port (the length is implied by the family).
    friend bool operator==(const Address& a, const Address& b);
};

// "loopback", "private" (RFC 1918, shared 100.64/10, link-local, unique local) or "public".
const char* addressScope(const Address& address);

// Into a 64-byte buffer: with `reveal`, "a.b.c.d:port" or "[v6]:port" without a zone index;
// without it, the scope word, ':' and the port, so that the log does not keep the user's or
// the device's address. "unknown:0" when the address cannot be written.
void formatSafeEndpoint(const Address& address, bool reveal, char out[64]);

}  // namespace koc::rtc
