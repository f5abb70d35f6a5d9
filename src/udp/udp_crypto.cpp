/*
 * Derives a separate AES-GCM key for each direction, seals and opens datagrams with them, and
 * tracks which received sequence numbers were already seen. A session needs a successful init
 * before it can seal or open. The nonce depends only on the salt and the sequence number, so a
 * process-wide registry refuses to prepare the same sending key twice, and sealing takes a new
 * number for every datagram.
 */
#include "udp/udp_crypto.h"

#include <mbedtls/gcm.h>
#include <mbedtls/sha256.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "session/protocol_constants.h"
#include "udp/udp_wire.h"

namespace koc::udp {

namespace {

// Fingerprints (SHA-256 of the client-to-device key) of every pair prepared for sealing in
// this process. Only a digest of a digest is kept, never key material.
class SealingKeyRegistry {
public:
    bool claim(const std::array<std::uint8_t, 32>& fingerprint) {
        std::lock_guard lock(mutex_);
        return used_.insert(fingerprint).second;
    }

private:
    std::mutex mutex_;  // guards used_
    // Entries are never removed, so a key stays claimed after its session is released.
    std::set<std::array<std::uint8_t, 32>> used_;
};

SealingKeyRegistry& sealingKeys() {
    static SealingKeyRegistry registry;
    return registry;
}

// Hashes label (11 bytes), key (32), salt (32) and tag (3), 78 bytes in all. The tag is the only
// part that differs between the directions; the fixed copy lengths require a label and tag of at
// least those sizes.
void directionDigest(const std::uint8_t key[32], const std::uint8_t salt[32], std::string_view tag, UdpKey& out) {
    const std::string_view label = session::kUdpDirectionLabel;
    std::array<std::uint8_t, 78> input{};
    std::memcpy(input.data(), label.data(), 11);
    std::memcpy(input.data() + 11, key, 32);
    std::memcpy(input.data() + 43, salt, 32);
    std::memcpy(input.data() + 75, tag.data(), 3);
    mbedtls_sha256_ret(input.data(), input.size(), out.bytes.data(), 0);
    session::wipeBytes(input.data(), input.size());
}

// Four salt bytes, the sequence number in little-endian order, then four zeros: 0x01020304 is
// written as 04 03 02 01. Both directions share the prefix, and their different keys keep equal
// numbers from clashing.
void buildNonce(const std::uint8_t prefix[4], std::uint32_t seq, std::uint8_t nonce[12]) {
    std::memcpy(nonce, prefix, 4);
    for (int i = 0; i < 4; ++i) nonce[4 + i] = std::uint8_t(seq >> (8 * i));
    std::memset(nonce + 8, 0, 4);
}

}  // namespace

// Feeds label and secret to the hash in turn, which avoids a joined buffer holding another copy of
// the secret.
void derivePsk(std::string_view sessionSecret, UdpKey& out) {
    mbedtls_sha256_context ctx;
    mbedtls_sha256_init(&ctx);
    mbedtls_sha256_starts_ret(&ctx, 0);
    mbedtls_sha256_update_ret(&ctx, reinterpret_cast<const unsigned char*>(session::kPskLabel.data()),
                              session::kPskLabel.size());
    mbedtls_sha256_update_ret(&ctx, reinterpret_cast<const unsigned char*>(sessionSecret.data()),
                              sessionSecret.size());
    mbedtls_sha256_finish_ret(&ctx, out.bytes.data());
    mbedtls_sha256_free(&ctx);
}

void deriveDirectionKeys(const std::uint8_t key[32], const std::uint8_t salt[32], DirectionKeys& out) {
    directionDigest(key, salt, session::kUdpTagClientToDevice, out.clientToDevice);
    directionDigest(key, salt, session::kUdpTagDeviceToClient, out.deviceToClient);
}

struct UdpCryptoSession::Contexts {
    mbedtls_gcm_context sealing;
    mbedtls_gcm_context opening;
    std::uint8_t noncePrefix[4] = {};
    std::array<std::uint8_t, 32> salt{};
    Contexts() {
        mbedtls_gcm_init(&sealing);
        mbedtls_gcm_init(&opening);
    }
    ~Contexts() {
        // mbedtls_gcm_free zeroes the context (key schedule included).
        mbedtls_gcm_free(&sealing);
        mbedtls_gcm_free(&opening);
        session::wipeBytes(salt.data(), salt.size());
    }
};

UdpCryptoSession::UdpCryptoSession() = default;
UdpCryptoSession::~UdpCryptoSession() = default;

// Sealing and opening fail from here until another init succeeds.
void UdpCryptoSession::release() { contexts_.reset(); }

// Builds the new contexts aside and installs them last, so a failed init leaves the previous ones
// working. AES-128 uses the first 16 bytes of each 32-byte digest.
bool UdpCryptoSession::init(const std::uint8_t key[32], const std::uint8_t salt[32]) {
    DirectionKeys keys;
    deriveDirectionKeys(key, salt, keys);
    auto fresh = std::make_unique<Contexts>();
    if (mbedtls_gcm_setkey(&fresh->sealing, MBEDTLS_CIPHER_ID_AES, keys.clientToDevice.bytes.data(), 128) != 0 ||
        mbedtls_gcm_setkey(&fresh->opening, MBEDTLS_CIPHER_ID_AES, keys.deviceToClient.bytes.data(), 128) != 0)
        return false;
    std::array<std::uint8_t, 32> fingerprint{};
    mbedtls_sha256_ret(keys.clientToDevice.bytes.data(), 32, fingerprint.data(), 0);
    // The same key and salt would give the same sending key, and restarting the sequence would
    // then repeat GCM nonces. Claiming after the key setup means that a setup failure does not use
    // up the pair.
    if (!sealingKeys().claim(fingerprint)) return false;
    std::memcpy(fresh->noncePrefix, salt, 4);
    std::memcpy(fresh->salt.data(), salt, 32);
    contexts_ = std::move(fresh);
    return true;
}

// `out` needs room for length + 16 bytes, because the tag is written right behind the ciphertext.
bool UdpCryptoSession::seal(std::uint32_t seq, const std::uint8_t* header, std::size_t headerLength,
                            const std::uint8_t* plaintext, std::size_t length, std::uint8_t* out) {
    if (!contexts_) return false;
    std::uint8_t nonce[12];
    buildNonce(contexts_->noncePrefix, seq, nonce);
    return mbedtls_gcm_crypt_and_tag(&contexts_->sealing, MBEDTLS_GCM_ENCRYPT, length, nonce, sizeof nonce, header,
                                     headerLength, plaintext, out, 16, out + length) == 0;
}

// Reads exactly 16 header bytes as authenticated data and writes sealedLength - 16 bytes to `out`.
bool UdpCryptoSession::open(std::uint32_t seq, const std::uint8_t* header, const std::uint8_t* sealed,
                            std::size_t sealedLength, std::uint8_t* out) {
    if (!contexts_ || sealedLength < 16) return false;
    std::uint8_t nonce[12];
    buildNonce(contexts_->noncePrefix, seq, nonce);
    const std::size_t length = sealedLength - 16;
    // Compares the tag in constant time and zeroes `out` on a mismatch.
    return mbedtls_gcm_auth_decrypt(&contexts_->opening, length, nonce, sizeof nonce, header, 16, sealed + length, 16,
                                    sealed, out) == 0;
}

std::optional<std::vector<std::uint8_t>> sealDatagram(UdpCryptoSession& crypto, UdpSendSequence& sequence,
                                                      std::uint8_t type, std::uint64_t sessionId,
                                                      const std::uint8_t* payload, std::size_t length,
                                                      std::uint64_t* sequenceTaken) {
    // Checked before a number is taken, so a refused payload leaves no gap in the sequence.
    if (length == 0 || length > kUdpMaxSealedPayloadBytes) return std::nullopt;
    const auto seq = sequence.take(sequenceTaken);
    if (!seq) return std::nullopt;
    const PacketHeader header = buildPacketHeader(static_cast<UdpPacketType>(type), *seq, sessionId);
    std::vector<std::uint8_t> datagram(kUdpHeaderBytes + length + kUdpTagBytes);
    std::copy(header.begin(), header.end(), datagram.begin());
    // The clear header is authenticated along with the payload. If sealing fails, the number taken
    // is not given back, so it cannot be used twice.
    if (!crypto.seal(*seq, header.data(), header.size(), payload, length, datagram.data() + kUdpHeaderBytes))
        return std::nullopt;
    return datagram;
}

void UdpReplayWindow::reset() {
    initialised_ = false;
    highest_ = 0;
    bits_.fill(0);
}

void UdpReplayWindow::shift(std::uint32_t d) {
    // Bit i moves to i + d: word by word, then the bits within words.
    const std::uint32_t words = d / 64, bitsInWord = d % 64;
    constexpr std::uint32_t n = kBits / 64;
    // Runs from the top word down because each word is built from lower ones, which must still
    // hold their old values.
    for (std::uint32_t w = n; w-- > 0;) {
        std::uint64_t v = 0;
        if (w >= words) {
            v = bits_[w - words] << bitsInWord;
            // Brings in the bits that cross a word boundary. For d = 70, words is 1 and bitsInWord
            // 6, so a word also takes the top 6 bits of the word two below. With bitsInWord 0 the
            // right shift would be by 64, which is undefined.
            if (bitsInWord && w >= words + 1) v |= bits_[w - words - 1] >> (64 - bitsInWord);
        }
        bits_[w] = v;
    }
}

// Bit i stands for the number highest_ - i. Accepting also marks the number as seen, so a second
// call with it returns false.
bool UdpReplayWindow::accept(std::uint32_t seq) {
    if (!initialised_) {
        initialised_ = true;
        highest_ = seq;
        bits_.fill(0);
        set(0);
        return true;
    }
    // The signed difference survives wrap-around: from 0xFFFFFFFE to 1 gives 3, a step forward.
    const auto d = static_cast<std::int32_t>(seq - highest_);
    if (d <= 0) {
        const std::uint32_t age = highest_ - seq;
        // Refuses numbers too old for the window to remember as well as repeats.
        if (age >= kBits || test(age)) return false;
        set(age);
        return true;
    }
    if (static_cast<std::uint32_t>(d) < kBits)
        shift(static_cast<std::uint32_t>(d));
    else
        bits_.fill(0);
    set(0);
    // Moved only after the shift, which relies on the old value: going from 10 to 13 puts 10 at
    // bit 3 and 13 at bit 0.
    highest_ = seq;
    return true;
}

}  // namespace koc::udp
