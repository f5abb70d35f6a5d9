#pragma once
// Constants that the client, the device simulator and the UDP media code must agree on.
// Change one here and both ends change together.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace koc::session {

// Salt of the pre-shared-key derivation (and label of the UDP key), exactly 11 ASCII bytes.
inline constexpr std::string_view kPskLabel = "KoWinPSK-v1";
static_assert(kPskLabel.size() == 11);

// PSK identity, sent in clear during the handshake.
inline constexpr std::string_view kPskIdentity = "koc-psk";

inline constexpr unsigned kPskIterations = 100000;  // PBKDF2-HMAC-SHA-256
inline constexpr std::size_t kPskBytes = 32;

// Offered in this order: TLS-DHE-PSK-WITH-AES-128-GCM-SHA256, TLS-ECDHE-PSK-WITH-AES-128-CBC-SHA.
// Zero-terminated, the form the TLS library takes.
inline constexpr std::array<int, 3> kPskCipherSuites = {0x00AA, 0xC035, 0};

// Each TLS handshake read waits at most this long for the peer.
inline constexpr int kHandshakeReadTimeoutMs = 5000;

}  // namespace koc::session
