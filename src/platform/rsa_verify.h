#pragma once
// RSA signature check over a SHA-256 digest, for signatures made by an outside party whose
// public key arrives as raw big-endian modulus and exponent (a published key set).

#include <cstddef>
#include <span>

namespace koc::platform {

enum class RsaPadding {
    Pkcs1v15,   // RSASSA-PKCS1-v1_5
    PssSalt32,  // RSASSA-PSS, MGF1 with SHA-256, a salt of exactly 32 bytes
};

// True only when `signature` is a valid signature of `digest` (32 bytes of SHA-256) under the
// public key (n, e) with `padding`. Keys the library refuses (an even exponent or 1, a modulus
// beyond its size limit) and a signature whose length differs from the modulus's give false.
// Holds nothing after it returns; any thread.
[[nodiscard]] bool verifyRsaSha256(std::span<const unsigned char> digest, std::span<const unsigned char> signature,
                                   std::span<const unsigned char> modulus, std::span<const unsigned char> exponent,
                                   RsaPadding padding);

}  // namespace koc::platform
