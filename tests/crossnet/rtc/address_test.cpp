// Endpoint texts of the diagnostic lines: numeric only in verbose mode, otherwise the
// address's scope word, so that the log never keeps the user's or the device's address.
#include <gtest/gtest.h>

#include "crossnet/rtc/address.h"

namespace koc::rtc {
namespace {

// Runs numeric hosts through formatSafeEndpoint with reveal on and off and compares the exact
// text, then repeats it for an empty Address and for one carrying an IPv6 zone. A second test
// checks that an IPv4 address survives the trip into its IPv6-mapped form and back.
TEST(SafeEndpoint, RevealsOnlyWhenAskedAndNeverAZone) {
    struct Case {
        const char* host;
        std::uint16_t port;
        bool reveal;
        const char* text;
    } cases[] = {
        {"127.0.0.1", 3478, true, "127.0.0.1:3478"},
        {"127.0.0.1", 3478, false, "loopback:3478"},
        {"::1", 19302, true, "[::1]:19302"},
        {"::1", 19302, false, "loopback:19302"},
        {"192.168.1.20", 5000, false, "private:5000"},
        {"10.1.2.3", 5000, false, "private:5000"},
        {"172.16.0.1", 5000, false, "private:5000"},
        {"100.64.0.1", 5000, false, "private:5000"},
        {"172.32.0.1", 5000, false, "public:5000"},
        {"8.8.8.8", 53, false, "public:53"},
        {"fd00::1", 80, false, "private:80"},
        {"2001:db8::1", 80, true, "[2001:db8::1]:80"},
        {"2001:db8::1", 80, false, "public:80"},
    };
    for (const auto& c : cases) {
        char out[64];
        formatSafeEndpoint(*Address::fromNumeric(c.host, c.port), c.reveal, out);
        EXPECT_STREQ(out, c.text) << c.host;
    }
    char out[64];
    formatSafeEndpoint(Address{}, true, out);
    EXPECT_STREQ(out, "unknown:0");
    Address scoped = *Address::fromNumeric("fe80::1", 9);
    // The zone goes straight into the socket address; no "%" suffix may show up in the text.
    reinterpret_cast<sockaddr_in6*>(&scoped.storage)->sin6_scope_id = 1;
    formatSafeEndpoint(scoped, true, out);
    EXPECT_STREQ(out, "[fe80::1]:9");
}

TEST(SafeEndpoint, MappedAddressesCompareAsTheirIpv4Form) {
    Address v4 = *Address::fromNumeric("127.0.0.1", 9);
    EXPECT_EQ(v4.mapped().family(), AF_INET6);
    EXPECT_TRUE(v4.mapped().unmapped() == v4);
    EXPECT_TRUE(v4.mapped().isLoopback());
}

}  // namespace
}  // namespace koc::rtc
