/*
 * Builds RSA-signed tokens and the matching public key set as compact JSON. A token from
 * signedToken verifies against the publicJwk entry made from the same key, once keySet wraps that
 * entry.
 */
#include "jwt_fixture.h"

#include <QJsonDocument>

namespace koc::test {

QByteArray base64Url(const QByteArray& bytes) {
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray signedToken(const OpensslRsaKey& key, const QJsonObject& header, const QJsonObject& payload,
                       OpensslPadding padding) {
    // The signature covers these exact bytes, so the joined string is built once and then both
    // signed and sent.
    const QByteArray input = base64Url(QJsonDocument(header).toJson(QJsonDocument::Compact)) + '.' +
                             base64Url(QJsonDocument(payload).toJson(QJsonDocument::Compact));
    return input + '.' + base64Url(key.sign(input, padding));
}

QJsonObject tokenHeader(const QString& alg, const QString& kid) {
    return {{"alg", alg}, {"kid", kid}, {"typ", "JWT"}};
}

QJsonObject validClaims(const QString& nonce, qint64 now) {
    // With now = 1000 the token was issued at 990 and expires at 4600.
    return {{"iss", kIssuer},     {"aud", kClientId},         {"azp", kClientId}, {"sub", "user-1729"},
            {"nonce", nonce},     {"iat", double(now - 10)},  {"exp", double(now + 3600)}};
}

QJsonObject publicJwk(const OpensslRsaKey& key, const QString& kid) {
    return {{"kty", "RSA"},
            {"kid", kid},
            {"n", QString::fromLatin1(base64Url(key.modulus()))},
            {"e", QString::fromLatin1(base64Url(key.exponent()))}};
}

QByteArray keySet(const QJsonArray& keys) {
    return QJsonDocument(QJsonObject{{"keys", keys}}).toJson(QJsonDocument::Compact);
}

}  // namespace koc::test
