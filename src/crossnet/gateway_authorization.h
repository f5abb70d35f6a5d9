#pragma once
// A gateway authorization of the "cloudFunction" backend: a bearer token, three identifiers
// and a lifetime, bound to one endpoint URL.

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>

namespace koc::crossnet {

// Carries one authorization from the client to a request or to a temporary client. The bearer
// has a buffer of its own in every copy and is overwritten when the copy goes.
struct GatewayAuthorizationSnapshot {
    QString endpointBinding;
    QByteArray bearer;
    qint64 expiresInMs = 0;  // counted from issuedAt
    QElapsedTimer issuedAt;
    QString appId;
    QString clientId;
    QString productId;

    GatewayAuthorizationSnapshot() = default;
    GatewayAuthorizationSnapshot(const GatewayAuthorizationSnapshot& other);
    GatewayAuthorizationSnapshot& operator=(const GatewayAuthorizationSnapshot& other);
    ~GatewayAuthorizationSnapshot();
};

// 1 to 128 of ASCII letters, digits, '.', '_' and '-'.
bool isValidGatewayIdentifier(const QString& id);
// 1 to 8192 bytes, each 0x21 to 0x7E.
bool isValidBearerToken(const QByteArray& token);

}  // namespace koc::crossnet
