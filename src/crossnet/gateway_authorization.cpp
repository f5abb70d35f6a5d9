/*
 * Manages the lifetime of the bearer token inside an authorization snapshot and checks the form of
 * identifiers and tokens. Copying gives the new snapshot its own bearer buffer, so wiping one
 * leaves the others usable. The two checks are independent of the snapshot, which does not call
 * them.
 */
#include "crossnet/gateway_authorization.h"

#include "crossnet/secret_wipe.h"

namespace koc::crossnet {

// Declaring the copy operations and destructor suppresses implicit moves, so moving a snapshot
// also copies the bearer.
GatewayAuthorizationSnapshot::GatewayAuthorizationSnapshot(const GatewayAuthorizationSnapshot& other)
    : endpointBinding(other.endpointBinding),
      bearer(koc::ownedCopy(other.bearer)),
      expiresInMs(other.expiresInMs),
      issuedAt(other.issuedAt),
      appId(other.appId),
      clientId(other.clientId),
      productId(other.productId) {}

GatewayAuthorizationSnapshot& GatewayAuthorizationSnapshot::operator=(const GatewayAuthorizationSnapshot& other) {
    // Without this test, self-assignment would wipe the very bearer it is about to copy.
    if (this == &other) return *this;
    koc::wipeSecret(bearer);
    endpointBinding = other.endpointBinding;
    bearer = koc::ownedCopy(other.bearer);
    expiresInMs = other.expiresInMs;
    issuedAt = other.issuedAt;
    appId = other.appId;
    clientId = other.clientId;
    productId = other.productId;
    return *this;
}

GatewayAuthorizationSnapshot::~GatewayAuthorizationSnapshot() { koc::wipeSecret(bearer); }

bool isValidGatewayIdentifier(const QString& id) {
    if (id.isEmpty() || id.size() > 128) return false;
    for (QChar c : id) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '.' ||
                        u == '_' || u == '-';
        if (!ok) return false;
    }
    return true;
}

bool isValidBearerToken(const QByteArray& token) {
    if (token.isEmpty() || token.size() > 8192) return false;
    for (char c : token) {
        // The range leaves out spaces, line breaks and other control characters.
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) return false;
    }
    return true;
}

}  // namespace koc::crossnet
