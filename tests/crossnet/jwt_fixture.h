#pragma once
// ID tokens and key sets for the sign-in tests, signed by the openssl command so that the
// check under test meets signatures it did not make.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include "support/openssl_rsa.h"

namespace koc::test {

inline constexpr char kIssuer[] = "https://accounts.kavoro.test";
inline constexpr char kClientId[] = "desktop-client.apps.kavoro.test";

QByteArray base64Url(const QByteArray& bytes);

// header.payload.signature with the signature of openssl over the first two parts.
QByteArray signedToken(const OpensslRsaKey& key, const QJsonObject& header, const QJsonObject& payload,
                       OpensslPadding padding);

// A header {"alg", "kid", "typ": "JWT"} and a payload that passes every claim rule for
// `nonce` at `now`.
QJsonObject tokenHeader(const QString& alg, const QString& kid);
QJsonObject validClaims(const QString& nonce, qint64 now);

// {"kty": "RSA", "kid", "n", "e"} of the key.
QJsonObject publicJwk(const OpensslRsaKey& key, const QString& kid);
QByteArray keySet(const QJsonArray& keys);

}  // namespace koc::test
