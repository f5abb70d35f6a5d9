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

// UDP media path: label of the direction-key derivation (exactly 11 ASCII bytes, unlike
// kPskLabel) and the 3-byte tags of the two directions.
inline constexpr std::string_view kUdpDirectionLabel = "KoWinDIR-v1";
inline constexpr std::string_view kUdpTagClientToDevice = "c2s";
inline constexpr std::string_view kUdpTagDeviceToClient = "s2c";
static_assert(kUdpDirectionLabel.size() == 11 && kUdpDirectionLabel != kPskLabel);
static_assert(kUdpTagClientToDevice.size() == 3 && kUdpTagDeviceToClient.size() == 3);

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
