#pragma once
// SHA-256 of bulk data: the contents of files sent and received. It runs at the processor's
// own speed (libcrypto's EVP digest uses the SHA extensions where the processor has them), so
// hashing a file costs a fraction of carrying it. The TLS and DTLS connections keep their own
// hashing inside the TLS library; this is for file contents only.
//
// One Sha256 is one running digest and belongs to one thread at a time; it may change hands
// when the hand-over is ordered (a lock, a queue, a join).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

struct evp_md_ctx_st;

namespace koc::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
public:
    Sha256();  // ready for the first update
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // Drops what was fed and starts a new digest.
    void restart();
    void update(const void* data, std::size_t size);
    // The digest of everything fed since the start, then starts afresh. Nothing when the
    // library failed at any step since the start: such a digest would not be of these bytes.
    [[nodiscard]] std::optional<Sha256Digest> finish();

private:
    evp_md_ctx_st* ctx_;
    bool failed_ = false;
};

// The digest of one block of memory; nothing when the library fails. Any thread.
[[nodiscard]] std::optional<Sha256Digest> sha256(const void* data, std::size_t size);

}  // namespace koc::platform
