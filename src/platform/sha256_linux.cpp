/*
 * Runs a digest on one libcrypto context; a failed step stays recorded in failed_ until restart(),
 * and finish() sets the context up afresh whatever the outcome.
 */
#include "platform/sha256.h"

#include <openssl/evp.h>

namespace koc::platform {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { restart(); }

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::restart() { failed_ = ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1; }

void Sha256::update(const void* data, std::size_t size) {
    // Returning early on size 0 lets data be null when there is nothing to feed.
    if (failed_ || size == 0) return;
    failed_ = EVP_DigestUpdate(ctx_, data, size) != 1;
}

std::optional<Sha256Digest> Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    const bool ok = !failed_ && EVP_DigestFinal_ex(ctx_, digest.data(), &length) == 1 && length == digest.size();
    restart();
    if (!ok) return std::nullopt;
    return digest;
}

std::optional<Sha256Digest> sha256(const void* data, std::size_t size) {
    Sha256 digest;
    digest.update(data, size);
    return digest.finish();
}

}  // namespace koc::platform
