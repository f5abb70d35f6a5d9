#pragma once
// The check of a sign-in's ID token (compact JWS, RS256 or PS256) against the provider's key
// set. Strict and bounded: every input has a size limit, each failure is one fixed word, and
// nothing is logged or thrown. Pure functions; any thread.

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace koc {

// What the token must name besides a valid signature.
struct IdTokenExpectation {
    QString issuer;    // exact "iss", an https origin
    QString clientId;  // "aud" (or one of them) and a non-empty "azp"
    QString nonce;     // exact "nonce" of this sign-in
    qint64 nowSeconds = 0;
};

// Null when the token is valid; otherwise one of "token_size", "token_format",
// "token_encoding", "token_or_jwks_json", "token_header", "token_identity", "token_nonce",
// "token_time", "jwks_keys", "jwks_key_not_found", "token_signature" (static texts).
const char* checkIdToken(const QByteArray& idToken, const QByteArray& jwksJson, const IdTokenExpectation& expected);

// Checks one RS256 or PS256 signature of `signingInput` under the RSA key `jwk` (kty, use,
// alg, key_ops, n, e as published). Moduli of 2048 to 8192 bits only.
bool verifyJwkSignature(const QByteArray& signingInput, const QByteArray& signature, const QJsonObject& jwk,
                        const QString& alg);

// Strict base64url (RFC 4648 section 5): at most 65536 characters, at most two '=' at the end,
// only the canonical encoding of the bytes. An empty result means the text was refused.
QByteArray decodeBase64Url(const QByteArray& text);

}  // namespace koc
