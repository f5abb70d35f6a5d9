#include "session/psk.h"

#include <gtest/gtest.h>

#include <cstring>

namespace koc::session {
namespace {

// Pins the derivation (salt, iterations, digest, length): the device computes the same key
// independently, so any change here breaks every pairing.
TEST(Psk, DerivationMatchesAnIndependentPbkdf2) {
    PskKey key;
    ASSERT_EQ(derivePsk("12345678", key), 0);
    static const std::uint8_t kExpected[32] = {
        0xde, 0x36, 0xec, 0x83, 0x76, 0x14, 0x7b, 0x5d, 0x79, 0x29, 0x4c, 0x4e, 0x9d, 0x71, 0x25, 0xbd,
        0x69, 0x3f, 0x83, 0xa6, 0x71, 0x19, 0x82, 0xc8, 0x09, 0x96, 0xbd, 0xf0, 0x34, 0xd7, 0x98, 0xc2};
    EXPECT_EQ(0, std::memcmp(key.bytes.data(), kExpected, sizeof kExpected));
}

TEST(SecretString, ReplacingKeepsOnlyTheNewValue) {
    SecretString s = std::string_view("first-secret");
    s = std::string_view("x");
    EXPECT_EQ(s.view(), "x");
    s = s;  // self-assignment keeps the value
    EXPECT_EQ(s.view(), "x");
    s.clear();
    EXPECT_TRUE(s.empty());
}

}  // namespace
}  // namespace koc::session
