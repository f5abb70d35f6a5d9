/*
 * Creates a P-256 key with a self-signed certificate and the SHA-256 fingerprint of its encoding.
 * generate() seeds a random generator, makes the key, writes the certificate as DER and parses
 * that back into crt_. The working contexts live only for that call, while key_ and crt_ belong to
 * the Certificate and are freed by its destructor. A failure at any checked step yields a null
 * pointer, not a half-filled object.
 */
#include "crossnet/rtc/certificate.h"

#include <mbedtls/ecp.h>
#include <mbedtls/sha256.h>
#include <mbedtls/x509_crt.h>

#include <cstdio>
#include <ctime>
#include <vector>

namespace koc::rtc {
namespace {

// Gives UTC as YYYYMMDDhhmmss, the form the mbedTLS validity setter takes: time 0 becomes
// "19700101000000". tm_year counts from 1900 and tm_mon from 0, hence the additions.
std::string validityTime(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    // Fourteen characters for any year up to 9999; sized for every int the fields may hold,
    // so that no value can cut the text short.
    char text[72];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

}  // namespace

// Both members are initialized here so that the destructor can free them even when generate()
// stops before filling them.
Certificate::Certificate() {
    mbedtls_pk_init(&key_);
    mbedtls_x509_crt_init(&crt_);
}

Certificate::~Certificate() {
    mbedtls_x509_crt_free(&crt_);
    mbedtls_pk_free(&key_);
}

// Upper-case hex pairs joined by colons, 95 characters for 32 bytes; bytes 0x0A, 0xFF start it as
// "0A:FF". A hashing failure gives an empty string, which generate() treats as its own failure.
std::string Certificate::fingerprintOf(const unsigned char* der, std::size_t length) {
    unsigned char hash[32];
    if (mbedtls_sha256_ret(der, length, hash, 0) != 0)
        return {};
    std::string out;
    char pair[4];
    for (int i = 0; i < 32; ++i) {
        std::snprintf(pair, sizeof pair, i ? ":%02X" : "%02X", hash[i]);
        out += pair;
    }
    return out;
}

std::shared_ptr<Certificate> Certificate::generate() {
    std::shared_ptr<Certificate> c(new Certificate());
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    // Every context is initialized before the first step that can break, because the frees at the
    // end run on every path.
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_x509write_cert writer;
    mbedtls_x509write_crt_init(&writer);
    mbedtls_mpi serial;
    mbedtls_mpi_init(&serial);
    bool ok = false;
    do {
        static const unsigned char personal[] = "koc-rtc-certificate";
        if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, personal, sizeof personal - 1) != 0)
            break;
        // mbedtls_pk_setup has to come first: it allocates the EC context that mbedtls_pk_ec()
        // returns for the key to be generated into.
        if (mbedtls_pk_setup(&c->key_, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) != 0 ||
            mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(c->key_), mbedtls_ctr_drbg_random, &drbg) != 0)
            break;
        unsigned char serialBytes[16];
        if (mbedtls_ctr_drbg_random(&drbg, serialBytes, sizeof serialBytes) != 0)
            break;
        // DER integers are signed, so a clear top bit keeps the serial positive within its sixteen
        // bytes; 0x9C becomes 0x1C.
        serialBytes[0] &= 0x7F;
        if (mbedtls_mpi_read_binary(&serial, serialBytes, sizeof serialBytes) != 0)
            break;
        std::time_t now = std::time(nullptr);
        mbedtls_x509write_crt_set_version(&writer, MBEDTLS_X509_CRT_VERSION_3);
        mbedtls_x509write_crt_set_md_alg(&writer, MBEDTLS_MD_SHA256);
        // Subject and issuer share one key and one name, which makes the certificate self-signed.
        mbedtls_x509write_crt_set_subject_key(&writer, &c->key_);
        mbedtls_x509write_crt_set_issuer_key(&writer, &c->key_);
        // Validity starts a day (86400 seconds) in the past, so a peer whose clock runs somewhat
        // behind still accepts it, and ends 30 days ahead.
        if (mbedtls_x509write_crt_set_subject_name(&writer, "CN=koc-rtc") != 0 ||
            mbedtls_x509write_crt_set_issuer_name(&writer, "CN=koc-rtc") != 0 ||
            mbedtls_x509write_crt_set_serial(&writer, &serial) != 0 ||
            mbedtls_x509write_crt_set_validity(&writer, validityTime(now - 86400).c_str(),
                                               validityTime(now + 30 * 86400).c_str()) != 0)
            break;
        std::vector<unsigned char> buffer(4096);
        // Returns the encoded length or a negative error; a length of 400 in this buffer would
        // start at offset 3696.
        int n = mbedtls_x509write_crt_der(&writer, buffer.data(), buffer.size(), mbedtls_ctr_drbg_random, &drbg);
        if (n <= 0)
            break;
        // The DER is written at the end of the buffer.
        const unsigned char* der = buffer.data() + buffer.size() - n;
        // The parser keeps its own copy, so crt_ stays valid after buffer is gone.
        if (mbedtls_x509_crt_parse_der(&c->crt_, der, std::size_t(n)) != 0)
            break;
        // Hashes the same bytes that were parsed into crt_, so the fingerprint matches the
        // certificate held there.
        c->fingerprint_ = fingerprintOf(der, std::size_t(n));
        ok = !c->fingerprint_.empty();
    } while (false);
    mbedtls_mpi_free(&serial);
    mbedtls_x509write_crt_free(&writer);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    // On failure c is released on return, and its destructor frees whatever key or certificate was
    // already made.
    return ok ? c : nullptr;
}

}  // namespace koc::rtc
