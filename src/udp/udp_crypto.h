#pragma once
// Protection of the sealed UDP datagrams: the key from the session secret, the per-direction
// AES-128-GCM keys from key and salt, sealing (client to device) and opening (device to
// client), the anti-replay window and the send sequence.
//
// Nonce = first 4 salt bytes ‖ seq (LE) ‖ 4 zero bytes, so one (key, salt) pair may seal each
// sequence number once. Two guards keep that true: UdpSendSequence hands out each number once
// and refuses after 2^32 − 1, and UdpCryptoSession::init refuses a pair this process has
// already prepared for sealing, whichever channel did it.
//
// Threads: seal() shares the sealing context between the caller's threads, so callers
// serialise it (the channel's crypto mutex). open() and UdpReplayWindow belong to the
// receive thread. UdpSendSequence is lock-free.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "session/secret.h"

namespace koc::udp {

using UdpKey = session::SecretKey<32>;

// SHA-256(kPskLabel ‖ secret): the UDP key both ends derive from the session secret.
// (Not the TLS pre-shared key, which is PBKDF2's; see session/psk.h.)
void derivePsk(std::string_view sessionSecret, UdpKey& out);

// SHA-256(direction label ‖ key ‖ salt ‖ tag) for each direction, client-to-device first.
// The first 16 bytes of each digest are that direction's AES-128 key.
struct DirectionKeys {
    UdpKey clientToDevice;
    UdpKey deviceToClient;
};
void deriveDirectionKeys(const std::uint8_t key[32], const std::uint8_t salt[32], DirectionKeys& out);

class UdpCryptoSession {
public:
    UdpCryptoSession();
    ~UdpCryptoSession();
    UdpCryptoSession(const UdpCryptoSession&) = delete;
    UdpCryptoSession& operator=(const UdpCryptoSession&) = delete;

    // Derives both direction keys and creates both contexts, replacing earlier ones. False
    // (nothing kept) when a context cannot be created or this process already sealed under
    // the same (key, salt): reusing it would repeat nonces.
    [[nodiscard]] bool init(const std::uint8_t key[32], const std::uint8_t salt[32]);
    // Frees and wipes both contexts.
    void release();
    bool ready() const { return contexts_ != nullptr; }

    // out receives length + 16 bytes (ciphertext, tag). False without a context or on failure.
    [[nodiscard]] bool seal(std::uint32_t seq, const std::uint8_t* header, std::size_t headerLength,
                            const std::uint8_t* plaintext, std::size_t length, std::uint8_t* out);
    // Verifies the 16-byte tag at the end of `sealed` in constant time and writes
    // sealedLength − 16 plaintext bytes to out; on a mismatch out is zeroed and false returned.
    [[nodiscard]] bool open(std::uint32_t seq, const std::uint8_t* header, const std::uint8_t* sealed,
                            std::size_t sealedLength, std::uint8_t* out);

private:
    struct Contexts;
    std::unique_ptr<Contexts> contexts_;
};

// One counter for every sealed type of a session: 1 first, each number once, none after
// 0xFFFFFFFF (the caller then gives the session up rather than reuse a nonce).
class UdpSendSequence {
public:
    explicit UdpSendSequence(std::uint64_t first = 1) : next_(first) {}
    void reset() { next_.store(1, std::memory_order_relaxed); }
    // The next number, consumed even when it is past the last one (`consumed` receives it).
    std::optional<std::uint32_t> take(std::uint64_t* consumed = nullptr) {
        const std::uint64_t v = next_.fetch_add(1, std::memory_order_relaxed);
        if (consumed) *consumed = v;
        if (v > 0xFFFFFFFFull) return std::nullopt;
        return static_cast<std::uint32_t>(v);
    }

private:
    std::atomic<std::uint64_t> next_;
};

// The send path's sealing: refuses an empty payload or one above 2016 bytes, takes the next
// sequence number (consumed even when sealing then fails; `sequenceTaken` receives it, so a
// failure can name it), builds the header and seals. Returns the whole datagram, or nothing.
// Callers serialise it per crypto session.
std::optional<std::vector<std::uint8_t>> sealDatagram(UdpCryptoSession& crypto, UdpSendSequence& sequence,
                                                      std::uint8_t type, std::uint64_t sessionId,
                                                      const std::uint8_t* payload, std::size_t length,
                                                      std::uint64_t* sequenceTaken = nullptr);

// 2048-entry sliding window over 32-bit sequence numbers (serial order).
class UdpReplayWindow {
public:
    [[nodiscard]] bool accept(std::uint32_t seq);
    void reset();

private:
    static constexpr std::uint32_t kBits = 2048;
    bool initialised_ = false;
    std::uint32_t highest_ = 0;
    std::array<std::uint64_t, kBits / 64> bits_{};  // bit i = seq highest − i
    bool test(std::uint32_t i) const { return (bits_[i / 64] >> (i % 64)) & 1u; }
    void set(std::uint32_t i) { bits_[i / 64] |= std::uint64_t(1) << (i % 64); }
    void shift(std::uint32_t d);
};

}  // namespace koc::udp
