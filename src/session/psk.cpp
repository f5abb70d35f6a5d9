/*
 * Stretches a pairing code into the fixed-size TLS key with the library's PBKDF2, returning the
 * first error code met.
 */
#include "session/psk.h"

#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>

namespace koc::session {

int derivePsk(std::string_view secret, PskKey& out) {
    mbedtls_md_context_t md;
    mbedtls_md_init(&md);
    // The final 1 asks for HMAC state, which PBKDF2 needs; if setup fails, the derivation is
    // skipped and `out` stays untouched.
    int rc = mbedtls_md_setup(&md, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1);
    if (rc == 0)
        rc = mbedtls_pkcs5_pbkdf2_hmac(&md, reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                                       reinterpret_cast<const unsigned char*>(kPskLabel.data()), kPskLabel.size(),
                                       kPskIterations, static_cast<std::uint32_t>(out.bytes.size()), out.bytes.data());
    mbedtls_md_free(&md);  // also wipes the HMAC state
    return rc;
}

}  // namespace koc::session
