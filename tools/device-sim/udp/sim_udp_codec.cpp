/*
 * Turns secrets, headers and payloads into sealed datagrams and back, and computes parity shards.
 * simUdpKey() makes the shared key from the secret; SimUdpCrypto mixes it with the session's salt
 * into one key per direction, then seals with one and opens with the other. The parity code is
 * separate from this and works on a multiplication table built at first use.
 */
#include "device-sim/udp/sim_udp_codec.h"

#include <mbedtls/sha256.h>

#include <cstring>

#include "session/protocol_constants.h"

namespace koc::sim {

namespace {

Bytes32 sha256(const Bytes& input) {
    Bytes32 out{};
    // The last argument, 0, selects SHA-256 rather than SHA-224.
    mbedtls_sha256_ret(input.data(), input.size(), out.data(), 0);
    return out;
}

// The order label, key, salt, tag is part of the result, so both ends must join them alike. The
// tag alone makes the two directions differ.
Bytes32 directionDigest(const Bytes32& key, const Bytes32& salt, std::string_view tag) {
    Bytes in(session::kUdpDirectionLabel.begin(), session::kUdpDirectionLabel.end());
    in.insert(in.end(), key.begin(), key.end());
    in.insert(in.end(), salt.begin(), salt.end());
    in.insert(in.end(), tag.begin(), tag.end());
    return sha256(in);
}

// 256 × 256 products, by shift-and-add multiplication.
struct ProductTable {
    std::uint8_t cell[256][256];
    std::uint8_t inverse[256] = {};
    ProductTable() {
        for (int a = 0; a < 256; ++a)
            for (int b = 0; b < 256; ++b) {
                unsigned x = a, y = b, r = 0;
                // Adds x for each set bit of y, doubling x at each step and folding it back to 8
                // bits with 0x11d. For 2 × 128, x reaches 0x100 after seven doublings and is
                // reduced to 0x1d, which is the product.
                while (y) {
                    if (y & 1) r ^= x;
                    y >>= 1;
                    x <<= 1;
                    if (x & 0x100) x ^= 0x11d;
                }
                cell[a][b] = std::uint8_t(r);
                // Each nonzero a meets exactly one such b. Zero has no inverse, and its cell stays
                // 0.
                if (r == 1) inverse[a] = std::uint8_t(b);
            }
    }
};

const ProductTable& products() {
    // A local static is initialised once even when several threads arrive together.
    static const ProductTable t;
    return t;
}

}  // namespace

// 16 bytes, with seq at offset 4 and the session id at offset 8; open() and the endpoint read them
// at these places.
Bytes simPacketHeader(std::uint8_t type, std::uint32_t seq, std::uint64_t sessionId) {
    Bytes h{'K', 'U', 2, type};
    putLe(h, seq, 4);
    putLe(h, sessionId, 8);
    return h;
}

Bytes32 simUdpKey(std::string_view secret) {
    Bytes in(session::kPskLabel.begin(), session::kPskLabel.end());
    in.insert(in.end(), secret.begin(), secret.end());
    return sha256(in);
}

std::string simHex(const Bytes32& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    s.reserve(64);
    for (std::uint8_t x : bytes) {
        s += digits[x >> 4];
        s += digits[x & 15];
    }
    return s;
}

// AES-128 takes the first 16 bytes of each 32-byte digest. The first four salt bytes become the
// fixed start of the nonces.
SimUdpCrypto::SimUdpCrypto(const Bytes32& key, const Bytes32& salt)
    : c2s_(directionDigest(key, salt, session::kUdpTagClientToDevice)),
      s2c_(directionDigest(key, salt, session::kUdpTagDeviceToClient)) {
    std::memcpy(prefix_.data(), salt.data(), 4);
    mbedtls_gcm_init(&toClient_);
    mbedtls_gcm_init(&fromClient_);
    mbedtls_gcm_setkey(&toClient_, MBEDTLS_CIPHER_ID_AES, s2c_.data(), 128);
    mbedtls_gcm_setkey(&fromClient_, MBEDTLS_CIPHER_ID_AES, c2s_.data(), 128);
}

SimUdpCrypto::~SimUdpCrypto() {
    mbedtls_gcm_free(&toClient_);
    mbedtls_gcm_free(&fromClient_);
}

// Four salt bytes, seq in little-endian order, four zero bytes: seq 0x01020304 fills bytes 4 to 7
// with 04 03 02 01. Both directions share this scheme, so the same seq gives the same nonce in
// each, which GCM permits because their keys differ.
std::array<std::uint8_t, 12> SimUdpCrypto::nonce(std::uint32_t seq) const {
    std::array<std::uint8_t, 12> n{};
    std::memcpy(n.data(), prefix_.data(), 4);
    for (int i = 0; i < 4; ++i) n[4 + i] = std::uint8_t(seq >> (8 * i));
    return n;
}

// The caller must not reuse a seq within a session, as GCM breaks down when a nonce repeats under
// one key. The header stays readable but is covered by the tag.
Bytes SimUdpCrypto::seal(std::uint8_t type, std::uint32_t seq, std::uint64_t sessionId, const std::uint8_t* plaintext,
                         std::size_t length) {
    Bytes d = simPacketHeader(type, seq, sessionId);
    d.resize(16 + length + 16);
    const auto iv = nonce(seq);
    mbedtls_gcm_crypt_and_tag(&toClient_, MBEDTLS_GCM_ENCRYPT, length, iv.data(), iv.size(), d.data(), 16, plaintext,
                              d.data() + 16, 16, d.data() + 16 + length);
    return d;
}

bool SimUdpCrypto::open(const std::uint8_t* d, std::size_t length, Bytes& plaintext) {
    // 16 header and 16 tag bytes are the least possible, so 32 bytes carry an empty plaintext and
    // 60 carry 28. A shorter datagram leaves plaintext untouched.
    if (length < 32) return false;
    const std::size_t n = length - 32;
    plaintext.assign(n, 0);
    const auto iv = nonce(std::uint32_t(getLe(d + 4, 4)));
    return mbedtls_gcm_auth_decrypt(&fromClient_, n, iv.data(), iv.size(), d, 16, d + 16 + n, 16, d + 16,
                                    plaintext.data()) == 0;
}

std::uint8_t simGfMul(std::uint8_t a, std::uint8_t b) { return products().cell[a][b]; }

std::uint8_t simGfInv(std::uint8_t a) { return products().inverse[a]; }

std::vector<Bytes> simParity(const std::vector<Bytes>& data, std::size_t parityCount) {
    std::vector<Bytes> parity(parityCount, Bytes(1200, 0));
    for (std::size_t c = 0; c < parityCount; ++c)
        for (std::size_t j = 0; j < data.size(); ++j) {
            // The factor for parity c and data j is 1 / (x ^ y). While data and parity shards
            // together number at most 256, no x equals a y, and any data.size() shards of the
            // whole set can rebuild the data.
            const std::uint8_t x = std::uint8_t(c % 256), y = std::uint8_t(255 - j);
            if (x == y) continue;
            const auto& row = products().cell[simGfInv(x ^ y)];
            // A short shard counts as padded with zeros, which add nothing to the sum. No shard
            // may exceed 1200 bytes, the size of the parity buffers.
            for (std::size_t i = 0; i < data[j].size(); ++i) parity[c][i] ^= row[data[j][i]];
        }
    return parity;
}

}  // namespace koc::sim
