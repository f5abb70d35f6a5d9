/*
 * Checks an RSA signature over a SHA-256 digest with Mbed TLS: the key is loaded into a context
 * whose padding is fixed at construction, then validated, then used for one verify call. A step
 * that fails ends the check with false.
 */
#include "platform/rsa_verify.h"

#include <mbedtls/md.h>
#include <mbedtls/rsa.h>

namespace koc::platform {
namespace {

// Owns one public-key context for the length of a check, so every return path frees it.
class RsaContext {
public:
    explicit RsaContext(RsaPadding padding) {
        if (padding == RsaPadding::PssSalt32) {
            mbedtls_rsa_init(&ctx_, MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA256);
        } else {
            mbedtls_rsa_init(&ctx_, MBEDTLS_RSA_PKCS_V15, 0);
        }
    }
    ~RsaContext() { mbedtls_rsa_free(&ctx_); }
    RsaContext(const RsaContext&) = delete;
    RsaContext& operator=(const RsaContext&) = delete;
    mbedtls_rsa_context* get() { return &ctx_; }

private:
    mbedtls_rsa_context ctx_;
};

}  // namespace

bool verifyRsaSha256(std::span<const unsigned char> digest, std::span<const unsigned char> signature,
                     std::span<const unsigned char> modulus, std::span<const unsigned char> exponent,
                     RsaPadding padding) {
    constexpr std::size_t kSha256Bytes = 32;
    // An empty modulus or exponent is refused here, before its data pointer reaches the library.
    if (digest.size() != kSha256Bytes || modulus.empty() || exponent.empty()) return false;
    RsaContext rsa(padding);
    // Only N and E are given; the null arguments stand for P, Q and D, which a public key lacks.
    if (mbedtls_rsa_import_raw(rsa.get(), modulus.data(), modulus.size(), nullptr, 0, nullptr, 0, nullptr, 0,
                               exponent.data(), exponent.size()) != 0 ||
        mbedtls_rsa_complete(rsa.get()) != 0 || mbedtls_rsa_check_pubkey(rsa.get()) != 0) {
        return false;
    }
    // The verify calls read exactly the modulus's length from the signature.
    if (signature.size() != mbedtls_rsa_get_len(rsa.get())) return false;
    if (padding == RsaPadding::PssSalt32) {
        // The _ext form pins the salt to 32 bytes; the plain PSS verify would accept a salt of any
        // length.
        return mbedtls_rsa_rsassa_pss_verify_ext(rsa.get(), nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_SHA256,
                                                 kSha256Bytes, digest.data(), MBEDTLS_MD_SHA256, kSha256Bytes,
                                                 signature.data()) == 0;
    }
    // No random source is passed, because a public-key operation needs no blinding.
    return mbedtls_rsa_rsassa_pkcs1_v15_verify(rsa.get(), nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_SHA256,
                                               kSha256Bytes, digest.data(), signature.data()) == 0;
}

}  // namespace koc::platform
