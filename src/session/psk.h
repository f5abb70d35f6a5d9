#pragma once
// Derivation of the TLS pre-shared key from a pairing code, shared by the client and the
// device simulator so that both ends compute the same key.

#include <string_view>

#include "session/protocol_constants.h"
#include "session/secret.h"

namespace koc::session {

using PskKey = SecretKey<kPskBytes>;

// PBKDF2-HMAC-SHA-256(secret, kPskLabel, kPskIterations) into `out`. Returns the TLS
// library's error code, 0 on success. Takes some tens of milliseconds; any thread.
[[nodiscard]] int derivePsk(std::string_view secret, PskKey& out);

}  // namespace koc::session
