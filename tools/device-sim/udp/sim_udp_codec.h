#pragma once
// The simulated device's side of the UDP media datagrams, written from the wire tables on
// its own (it shares only session/protocol_constants.h with the client): little-endian
// fields, the clear header, key derivation, AES-128-GCM sealing of device-to-client
// datagrams and opening of client-to-device ones, and the parity encoder of the erasure code.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <mbedtls/gcm.h>

namespace koc::sim {

using Bytes = std::vector<std::uint8_t>;
using Bytes32 = std::array<std::uint8_t, 32>;

inline void putLe(Bytes& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(std::uint8_t(value >> (8 * i)));
}
inline std::uint64_t getLe(const std::uint8_t* p, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// "KU", version 2, type, seq, session id.
Bytes simPacketHeader(std::uint8_t type, std::uint32_t seq, std::uint64_t sessionId);

// SHA-256 of the PSK label and the secret: the key both ends share.
Bytes32 simUdpKey(std::string_view secret);

// 64 lowercase hexadecimal digits, as the control messages carry token and salt.
std::string simHex(const Bytes32& bytes);

// Direction keys and the two GCM contexts of one session.
class SimUdpCrypto {
public:
    SimUdpCrypto(const Bytes32& key, const Bytes32& salt);
    ~SimUdpCrypto();
    SimUdpCrypto(const SimUdpCrypto&) = delete;
    SimUdpCrypto& operator=(const SimUdpCrypto&) = delete;

    // header ‖ ciphertext ‖ tag of a device-to-client datagram.
    Bytes seal(std::uint8_t type, std::uint32_t seq, std::uint64_t sessionId, const std::uint8_t* plaintext,
               std::size_t length);
    // The plaintext of a client-to-device datagram; false when the tag does not match.
    bool open(const std::uint8_t* datagram, std::size_t length, Bytes& plaintext);

    // The two direction digests, for tests that check the derivation.
    const Bytes32& clientToDeviceDigest() const { return c2s_; }
    const Bytes32& deviceToClientDigest() const { return s2c_; }

private:
    std::array<std::uint8_t, 12> nonce(std::uint32_t seq) const;
    Bytes32 c2s_{}, s2c_{};
    std::array<std::uint8_t, 4> prefix_{};
    mbedtls_gcm_context toClient_;
    mbedtls_gcm_context fromClient_;
};

// GF(2^8) over 0x11d by shift-and-add, and the device's parity encoder.
std::uint8_t simGfMul(std::uint8_t a, std::uint8_t b);
std::uint8_t simGfInv(std::uint8_t a);
// Parity shards (each 1200 bytes) of `dataShards` zero-padded 1200-byte shards.
std::vector<Bytes> simParity(const std::vector<Bytes>& dataShards, std::size_t parityCount);

}  // namespace koc::sim
