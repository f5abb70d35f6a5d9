#pragma once
// The self-signed ECDSA P-256 certificate that a peer connection presents in its DTLS
// handshake, and its SHA-256 fingerprint as the SDP "a=fingerprint:sha-256" line carries it.
// Immutable after creation; shared by the peer connection and its DTLS transport.

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include <memory>
#include <string>

namespace koc::rtc {

class Certificate {
public:
    // Null when the key or the certificate cannot be made.
    static std::shared_ptr<Certificate> generate();
    ~Certificate();
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

    // "AB:CD:..." (32 upper-case hex pairs).
    const std::string& fingerprint() const { return fingerprint_; }
    mbedtls_x509_crt* crt() { return &crt_; }
    mbedtls_pk_context* key() { return &key_; }

    // The SHA-256 fingerprint of any DER certificate, in the same form.
    static std::string fingerprintOf(const unsigned char* der, std::size_t length);

private:
    Certificate();
    mbedtls_pk_context key_;
    mbedtls_x509_crt crt_;
    std::string fingerprint_;
};

}  // namespace koc::rtc
