/*
 * Decides whether an ID token is valid for one sign-in. checkIdToken limits the sizes, splits and
 * decodes the three parts, parses the JSON, and checks header, identity, nonce and times before it
 * looks up the signing key. The signature comes last, so an earlier failure word says nothing
 * about whether the token was genuinely signed. TokenPieces holds the decoded parts and overwrites
 * the sensitive ones on every return.
 */
#include "crossnet/id_token_check.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QList>
#include <span>

#include "crossnet/secret_wipe.h"
#include "platform/rsa_verify.h"

namespace koc {
namespace {

constexpr qsizetype kMaxTokenBytes = 65536;
constexpr qsizetype kMaxJwksBytes = 262144;
constexpr qsizetype kMaxBase64Chars = 65536;
constexpr qsizetype kMaxKid = 256;
constexpr qsizetype kMaxKeys = 64;
// Tolerance for "iat" and "nbf" only; expiry gets none.
constexpr qint64 kClockSkewSeconds = 300;

bool isBase64UrlChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The span borrows the array's buffer, so the array must outlive it and stay unmodified.
std::span<const unsigned char> bytesOf(const QByteArray& a) {
    return {reinterpret_cast<const unsigned char*>(a.constData()), size_t(a.size())};
}

// Parses `json` into an object; false when it is not exactly one JSON object.
bool parseObject(const QByteArray& json, QJsonObject* out) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return false;
    *out = doc.object();
    return true;
}

// "aud" may be one string or an array. Array entries that are not strings are skipped, and an
// empty array names nobody.
bool audienceNames(const QJsonValue& aud, const QString& clientId) {
    if (aud.isString()) return aud.toString() == clientId;
    if (!aud.isArray()) return false;
    for (const QJsonValue& v : aud.toArray()) {
        if (v.isString() && v.toString() == clientId) return true;
    }
    return false;
}

bool identityHolds(const QJsonObject& payload, const IdTokenExpectation& expected) {
    const QJsonValue iss = payload.value(QLatin1String("iss"));
    if (!iss.isString() || iss.toString() != expected.issuer) return false;
    const QJsonValue aud = payload.value(QLatin1String("aud"));
    if (!audienceNames(aud, expected.clientId)) return false;
    // A missing "azp" reads as empty and is accepted for a single audience. With client "a", an
    // "aud" of ["a"] passes without it, but ["a","b"] needs "azp" to be "a".
    const QString azp = payload.value(QLatin1String("azp")).toString();
    if (!azp.isEmpty() && azp != expected.clientId) return false;
    // Several audiences: the party the token was issued to must be named.
    if (aud.isArray() && aud.toArray().size() > 1 && azp != expected.clientId) return false;
    const QJsonValue sub = payload.value(QLatin1String("sub"));
    return sub.isString() && !sub.toString().isEmpty();
}

bool timesHold(const QJsonObject& payload, qint64 now) {
    const QJsonValue exp = payload.value(QLatin1String("exp"));
    const QJsonValue iat = payload.value(QLatin1String("iat"));
    if (!exp.isDouble() || !iat.isDouble()) return false;
    const double e = exp.toDouble();
    const double i = iat.toDouble();
    // With now = 1000, an "exp" of 1001 passes and 1000 fails; an "iat" of 1300 passes and 1301
    // fails. "exp" must also be later than "iat".
    if (!(e > double(now)) || !(i > 0) || !(e > i) || !(i <= double(now + kClockSkewSeconds))) return false;
    const QJsonValue nbf = payload.value(QLatin1String("nbf"));
    // "nbf" is optional: when it is missing or not a number it is ignored.
    return !nbf.isDouble() || nbf.toDouble() <= double(now + kClockSkewSeconds);
}

bool headerHolds(const QJsonObject& header) {
    const QJsonValue kid = header.value(QLatin1String("kid"));
    if (!kid.isString() || kid.toString().isEmpty() || kid.toString().size() > kMaxKid) return false;
    // An extension we would have to understand: refused whatever it lists.
    if (header.contains(QLatin1String("crit"))) return false;
    // "b64" set to false would mean the signature covers the unencoded payload, while checkIdToken
    // signs over the encoded text.
    if (header.contains(QLatin1String("b64")) && header.value(QLatin1String("b64")) != QJsonValue(true)) return false;
    const QJsonValue alg = header.value(QLatin1String("alg"));
    // The exact list keeps out "none" and the HMAC algorithms.
    return alg == QJsonValue(QLatin1String("RS256")) || alg == QJsonValue(QLatin1String("PS256"));
}

// Owns the decoded pieces of a token so that each return path overwrites the payload and the
// copies of the token's text.
struct TokenPieces {
    QList<QByteArray> parts;
    QByteArray header;
    QByteArray payload;
    QByteArray signature;
    QByteArray signingInput;
    ~TokenPieces() {
        wipeSecretParts(parts);
        wipeSecret(payload);
        wipeSecret(signingInput);
    }
};

}  // namespace

QByteArray decodeBase64Url(const QByteArray& text) {
    // A remainder of 1 is impossible in base64: a lone character holds 6 bits, less than one byte.
    if (text.isEmpty() || text.size() > kMaxBase64Chars || text.size() % 4 == 1) return {};
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1) == '=') --end;
    if (text.size() - end > 2) return {};
    const QByteArray rest = text.left(end);
    for (char c : rest) {
        if (!isBase64UrlChar(c)) return {};
    }
    // Padding is rebuilt for the decoder: "QUI" becomes "QUI=" and decodes to "AB". "QUJ" would
    // give the same bytes, but they encode back to "QUI", so the comparison below refuses it.
    QByteArray padded = rest;
    while (padded.size() % 4 != 0) padded.append('=');
    const auto decoded = QByteArray::fromBase64Encoding(
        padded, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty()) return {};
    // Only the canonical form: unused low bits must be zero, so one token has one text.
    if (decoded.decoded.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) != rest) return {};
    return decoded.decoded;
}

bool verifyJwkSignature(const QByteArray& signingInput, const QByteArray& signature, const QJsonObject& jwk,
                        const QString& alg) {
    const bool pss = alg == QLatin1String("PS256");
    if (!pss && alg != QLatin1String("RS256")) return false;
    if (jwk.value(QLatin1String("kty")) != QJsonValue(QLatin1String("RSA"))) return false;
    // "use", "alg" and "key_ops" are optional in a key: absent ones pass, but those present must
    // permit verifying with this algorithm. "kty" is required.
    if (jwk.contains(QLatin1String("use")) && jwk.value(QLatin1String("use")) != QJsonValue(QLatin1String("sig"))) {
        return false;
    }
    if (jwk.contains(QLatin1String("alg")) && jwk.value(QLatin1String("alg")) != QJsonValue(alg)) return false;
    if (jwk.contains(QLatin1String("key_ops"))) {
        const QJsonValue ops = jwk.value(QLatin1String("key_ops"));
        if (!ops.isArray() || ops.toArray().isEmpty() || !ops.toArray().contains(QJsonValue(QLatin1String("verify")))) {
            return false;
        }
    }
    const QByteArray n = decodeBase64Url(jwk.value(QLatin1String("n")).toString().toLatin1());
    const QByteArray e = decodeBase64Url(jwk.value(QLatin1String("e")).toString().toLatin1());
    // A missing "n" or "e" decodes to nothing and fails here. The limits are in bytes: 256 is 2048
    // bits and 1024 is 8192 bits.
    if (n.size() < 256 || n.size() > 1024 || e.isEmpty() || e.size() > 8) return false;
    // An RSA signature is as long as its modulus. The first byte must not be zero, or a shorter
    // modulus could be padded up to the minimum size.
    if (signature.size() != n.size() || n.at(0) == '\0') return false;
    const QByteArray digest = QCryptographicHash::hash(signingInput, QCryptographicHash::Sha256);
    // The verifier receives the SHA-256 digest, not the text. The PSS salt length of 32 equals the
    // digest's length in bytes.
    return platform::verifyRsaSha256(bytesOf(digest), bytesOf(signature), bytesOf(n), bytesOf(e),
                                     pss ? platform::RsaPadding::PssSalt32 : platform::RsaPadding::Pkcs1v15);
}

const char* checkIdToken(const QByteArray& idToken, const QByteArray& jwksJson, const IdTokenExpectation& expected) {
    if (idToken.size() > kMaxTokenBytes || jwksJson.size() > kMaxJwksBytes) return "token_size";
    TokenPieces t;
    t.parts = idToken.split('.');
    if (t.parts.size() != 3) return "token_format";
    // split keeps empty parts, so "a.b." has three and passes the count; this loop refuses it for
    // its empty signature.
    for (const QByteArray& p : t.parts) {
        if (p.isEmpty()) return "token_format";
    }
    t.header = decodeBase64Url(t.parts[0]);
    t.payload = decodeBase64Url(t.parts[1]);
    t.signature = decodeBase64Url(t.parts[2]);
    if (t.header.isEmpty() || t.payload.isEmpty() || t.signature.isEmpty()) return "token_encoding";

    QJsonObject header;
    QJsonObject payload;
    QJsonObject jwks;
    if (!parseObject(t.header, &header) || !parseObject(t.payload, &payload) || !parseObject(jwksJson, &jwks)) {
        return "token_or_jwks_json";
    }
    if (!headerHolds(header)) return "token_header";
    if (!identityHolds(payload, expected)) return "token_identity";
    QString nonce = payload.value(QLatin1String("nonce")).toString();
    // The result is kept so that the nonce can be overwritten before either outcome returns.
    const bool nonceMatches = nonce == expected.nonce;
    wipeSecret(nonce);
    if (!nonceMatches) return "token_nonce";
    if (!timesHold(payload, expected.nowSeconds)) return "token_time";

    const QJsonValue keysValue = jwks.value(QLatin1String("keys"));
    if (!keysValue.isArray()) return "jwks_keys";
    const QJsonArray keys = keysValue.toArray();
    if (keys.isEmpty() || keys.size() > kMaxKeys) return "jwks_keys";
    // headerHolds has made sure this is a non-empty string, so a key without a "kid", which reads
    // as empty, cannot match.
    const QString kid = header.value(QLatin1String("kid")).toString();
    for (const QJsonValue& key : keys) {
        if (!key.isObject() || key.toObject().value(QLatin1String("kid")).toString() != kid) continue;
        // The first key of that id decides; a later one of the same id is never tried.
        t.signingInput = t.parts[0] + '.' + t.parts[1];
        // The signature covers the encoded header and payload exactly as received, so the text is
        // joined from the original parts and not rebuilt from the parsed JSON.
        const bool valid =
            verifyJwkSignature(t.signingInput, t.signature, key.toObject(), header.value(QLatin1String("alg")).toString());
        return valid ? nullptr : "token_signature";
    }
    return "jwks_key_not_found";
}

}  // namespace koc
