/*
 * Checks ID token validation and its base64url decoder through tables of accepted and refused
 * input. Each token row starts from a valid token and key set, changes something, and compares the
 * word returned by checkIdToken() with the expected one, where null means accepted. The expected
 * words also pin down the order of the checks where a row breaks more than one rule. Time, nonce,
 * issuer and client id are fixed through expectation(), so results don't depend on the clock, and
 * the RSA keys are shared between tests.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <functional>

#include "crossnet/id_token_check.h"
#include "jwt_fixture.h"

namespace {

using namespace koc::test;

// The tokens' claims and the expectation both use this instant, so the second-exact limits below
// can be tested on either side.
constexpr qint64 kNow = 1800000000;
const QString kNonce = QStringLiteral("bm9uY2Utb2YtdGhpcy1zaWduLWluLTQzLWNoYXJzLi4");

// Built on first use and then shared, since RSA keys are costly to make. A failure shows up in
// error(), which the tests assert on before they sign anything.
const OpensslRsaKey& key2048() {
    static const OpensslRsaKey key(2048);
    return key;
}
const OpensslRsaKey& key4096() {
    static const OpensslRsaKey key(4096);
    return key;
}

// These values must agree with what validClaims(kNonce, kNow) writes, or even the unchanged token
// would be refused.
koc::IdTokenExpectation expectation() { return {kIssuer, kClientId, kNonce, kNow}; }

// Turns a result into text, so that EXPECT_EQ compares characters and not pointers, and a null
// result prints as "valid".
QString word(const char* w) { return w == nullptr ? QStringLiteral("valid") : QString::fromLatin1(w); }

// Two characters carry 12 bits for one byte, so the last four must be zero: "QQ" is 010000 010000
// and gives 0x41, while "QR" ends in 0001 and is refused. Up to two padding characters at the end
// are accepted, even the single one in "QQ=". "AA" must give one zero byte, which differs from the
// empty result of a refusal. The length limit lies at 65536 characters, which decode to 65536 * 3
// / 4 = 49152 bytes; the next multiple of four is refused.
TEST(Base64Url, AcceptsOnlyTheCanonicalForm) {
    struct Row {
        QByteArray text;
        QByteArray decoded;  // empty: refused
    } rows[] = {
        {"QQ", "A"},
        {"QQ=", "A"},
        {"QQ==", "A"},
        {"QUI", "AB"},
        {"-_8", "\xfb\xff"},
        {"AA", QByteArray(1, '\0')},
        {"", {}},
        {"Q", {}},           // a length of 1 modulo 4 holds no byte
        {"QR", {}},          // unused low bits set: a second text for the same byte
        {"QUJD===", {}},     // three padding characters
        {"QQ=Q", {}},        // padding inside
        {"+/8", {}},         // the plain base64 alphabet
        {" QQ", {}},
        {"QQ\n", {}},
        {QByteArray(65536, 'A'), QByteArray(49152, '\0')},
        {QByteArray(65540, 'A'), {}},
    };
    for (const Row& row : rows) {
        // The text is cut to 20 characters to keep the 64 KiB rows out of the failure message.
        EXPECT_EQ(koc::decodeBase64Url(row.text), row.decoded) << row.text.left(20).toStdString();
    }
}

// The signatures are made by OpenSSL, so the check is measured against an independent signer. The
// rows cover both schemes at both key sizes, then signatures that must fail although header,
// claims and key lookup are in order.
TEST(IdTokenSignature, OpensslSignaturesOfBothSchemesAndSizes) {
    for (const OpensslRsaKey* key : {&key2048(), &key4096()}) {
        ASSERT_TRUE(key->error().isEmpty()) << key->error().toStdString();
    }
    // Both sets use the id "k1", so the row with another key gets past the lookup by id and fails
    // at the signature itself.
    const QByteArray keys2048 = keySet({publicJwk(key2048(), "k1")});
    const QByteArray keys4096 = keySet({publicJwk(key4096(), "k1")});
    const QJsonObject claims = validClaims(kNonce, kNow);
    // A 256-byte signature takes 342 base64url characters, and the last two hold a single byte.
    // The third from the end closes a full group of four, so all its six bits count: changing it
    // alters the signature but keeps the encoding canonical, and the refusal is token_signature,
    // not token_encoding.
    QByteArray flipped = signedToken(key2048(), tokenHeader("RS256", "k1"), claims, OpensslPadding::Pkcs1v15);
    // The last character carries the signature's low bits: 'A' <-> 'Q' flips one of them.
    flipped[flipped.size() - 3] = flipped.at(flipped.size() - 3) == 'A' ? 'B' : 'A';

    // The algorithm named in the header must decide how the signature is verified, so a signature
    // of one scheme fails under the name of the other. For PS256 the salt must be 32 bytes, as
    // long as the SHA-256 hash; the 20-byte salt is refused.
    struct Row {
        const char* name;
        QByteArray token;
        QByteArray keys;
        const char* word;
    } rows[] = {
        {"RS256, 2048 bits", signedToken(key2048(), tokenHeader("RS256", "k1"), claims, OpensslPadding::Pkcs1v15),
         keys2048, nullptr},
        {"PS256, 2048 bits", signedToken(key2048(), tokenHeader("PS256", "k1"), claims, OpensslPadding::Pss32),
         keys2048, nullptr},
        {"RS256, 4096 bits", signedToken(key4096(), tokenHeader("RS256", "k1"), claims, OpensslPadding::Pkcs1v15),
         keys4096, nullptr},
        {"PS256, 4096 bits", signedToken(key4096(), tokenHeader("PS256", "k1"), claims, OpensslPadding::Pss32),
         keys4096, nullptr},
        {"PS256 with a 20-byte salt",
         signedToken(key2048(), tokenHeader("PS256", "k1"), claims, OpensslPadding::Pss20), keys2048,
         "token_signature"},
        {"RS256 signature presented as PS256",
         signedToken(key2048(), tokenHeader("PS256", "k1"), claims, OpensslPadding::Pkcs1v15), keys2048,
         "token_signature"},
        {"PS256 signature presented as RS256",
         signedToken(key2048(), tokenHeader("RS256", "k1"), claims, OpensslPadding::Pss32), keys2048,
         "token_signature"},
        {"another key of the same id",
         signedToken(key2048(), tokenHeader("RS256", "k1"), claims, OpensslPadding::Pkcs1v15), keys4096,
         "token_signature"},
        {"a flipped bit", flipped, keys2048, "token_signature"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(word(koc::checkIdToken(row.token, row.keys, expectation())), word(row.word)) << row.name;
    }
}

// One rule each: the edit turns a valid token and key set into one the rule refuses (or, for
// the rows expecting "valid", into one it still accepts).
struct RuleRow {
    const char* name;
    // Runs before signing, so changes to the header and payload are covered by a good signature.
    std::function<void(QJsonObject& header, QJsonObject& payload, QJsonArray& keys)> edit;
    // The expected refusal, or null when the edited token must still pass.
    const char* word;
};

// Every row is signed with the same key after its edit. A refused header or claim therefore fails
// by its own rule, and token_signature in this table comes from a key entry that can't be used.
TEST(IdTokenRules, HeaderClaimsAndKeys) {
    const OpensslRsaKey& key = key2048();
    ASSERT_TRUE(key.error().isEmpty());
    const QJsonObject jwk = publicJwk(key, "k1");
    // Leaves a set of one key, the valid one with a single member added or replaced.
    const auto withKey = [jwk](QJsonArray& keys, const char* member, const QJsonValue& value) {
        QJsonObject k = jwk;
        k.insert(member, value);
        keys = {k};
    };
    // Replaces the raw modulus or exponent of the valid key; an empty argument keeps the original
    // number. The token is still signed with the real key.
    const auto keyNumbers = [jwk](QJsonArray& keys, const QByteArray& n, const QByteArray& e) {
        QJsonObject k = jwk;
        if (!n.isEmpty()) k.insert("n", QString::fromLatin1(base64Url(n)));
        if (!e.isEmpty()) k.insert("e", QString::fromLatin1(base64Url(e)));
        keys = {k};
    };
    // Big-endian and 256 bytes long for this key, so n.mid(1) has 255 bytes and a zero in front
    // makes 257.
    const QByteArray n = key.modulus();

    // Limits are tested on both sides: a kid of 256 characters passes and 257 fails, an iat 300
    // seconds ahead passes and 301 fails, 64 keys pass and 65 fail. An exp equal to now already
    // counts as expired. A claim of the wrong type is refused for sub and exp, but an nbf that
    // isn't a number is ignored.
    const RuleRow rows[] = {
        {"unchanged", [](auto&, auto&, auto&) {}, nullptr},
        {"crit, even empty", [](auto& h, auto&, auto&) { h.insert("crit", QJsonArray()); }, "token_header"},
        {"b64 false", [](auto& h, auto&, auto&) { h.insert("b64", false); }, "token_header"},
        {"b64 as text", [](auto& h, auto&, auto&) { h.insert("b64", "true"); }, "token_header"},
        {"b64 true", [](auto& h, auto&, auto&) { h.insert("b64", true); }, nullptr},
        {"alg HS256", [](auto& h, auto&, auto&) { h.insert("alg", "HS256"); }, "token_header"},
        {"alg none", [](auto& h, auto&, auto&) { h.insert("alg", "none"); }, "token_header"},
        {"no kid", [](auto& h, auto&, auto&) { h.remove("kid"); }, "token_header"},
        {"kid of 257", [](auto& h, auto&, auto&) { h.insert("kid", QString(257, 'k')); }, "token_header"},
        {"kid of 256",
         [jwk](auto& h, auto&, auto& keys) {
             // The key gets the same long id as the header; otherwise the row would fail at the
             // key lookup and say nothing about the length.
             h.insert("kid", QString(256, 'k'));
             QJsonObject k = jwk;
             k.insert("kid", QString(256, 'k'));
             keys = {k};
         },
         nullptr},
        {"another issuer", [](auto&, auto& p, auto&) { p.insert("iss", "https://other.kavoro.test"); },
         "token_identity"},
        {"issuer with a slash", [](auto&, auto& p, auto&) { p.insert("iss", QString(kIssuer) + "/"); },
         "token_identity"},
        {"no aud", [](auto&, auto& p, auto&) { p.remove("aud"); }, "token_identity"},
        {"aud of two without azp",
         [](auto&, auto& p, auto&) {
             // With more than one audience, azp has to name the client. The next row keeps the azp
             // from validClaims() and passes.
             p.insert("aud", QJsonArray{"other", kClientId});
             p.remove("azp");
         },
         "token_identity"},
        {"aud of two with azp", [](auto&, auto& p, auto&) { p.insert("aud", QJsonArray{"other", kClientId}); },
         nullptr},
        {"aud of one without azp",
         [](auto&, auto& p, auto&) {
             // An array with the client as its one entry counts like a plain string, so azp may be
             // absent.
             p.insert("aud", QJsonArray{kClientId});
             p.remove("azp");
         },
         nullptr},
        {"aud of others", [](auto&, auto& p, auto&) { p.insert("aud", QJsonArray{"other", 7}); }, "token_identity"},
        {"another azp", [](auto&, auto& p, auto&) { p.insert("azp", "other"); }, "token_identity"},
        {"empty sub", [](auto&, auto& p, auto&) { p.insert("sub", ""); }, "token_identity"},
        {"sub as number", [](auto&, auto& p, auto&) { p.insert("sub", 1729); }, "token_identity"},
        {"nonce of another sign-in, before the expired time",
         [](auto&, auto& p, auto&) {
             // Both the nonce and the expiry are wrong here. The answer token_nonce shows that the
             // nonce is judged before the times, so swapping those checks would break this row.
             p.insert("nonce", "other");
             p.insert("exp", double(kNow - 100));
         },
         "token_nonce"},
        {"no nonce", [](auto&, auto& p, auto&) { p.remove("nonce"); }, "token_nonce"},
        {"exp now", [](auto&, auto& p, auto&) { p.insert("exp", double(kNow)); }, "token_time"},
        {"exp as text", [](auto&, auto& p, auto&) { p.insert("exp", "2000000000"); }, "token_time"},
        {"iat now + 300", [](auto&, auto& p, auto&) { p.insert("iat", double(kNow + 300)); }, nullptr},
        {"iat now + 301", [](auto&, auto& p, auto&) { p.insert("iat", double(kNow + 301)); }, "token_time"},
        {"iat 0", [](auto&, auto& p, auto&) { p.insert("iat", 0); }, "token_time"},
        {"iat after exp", [](auto&, auto& p, auto&) { p.insert("iat", double(kNow + 3601)); }, "token_time"},
        {"nbf now + 301", [](auto&, auto& p, auto&) { p.insert("nbf", double(kNow + 301)); }, "token_time"},
        {"nbf as text is ignored", [](auto&, auto& p, auto&) { p.insert("nbf", "later"); }, nullptr},
        {"no keys member", [](auto&, auto&, auto& keys) { keys = {}; }, "jwks_keys"},
        {"65 keys",
         [jwk](auto&, auto&, auto& keys) {
             // All 65 entries are the right key, so the count alone causes the refusal.
             keys = {};
             for (int i = 0; i < 65; ++i) keys.append(jwk);
         },
         "jwks_keys"},
        {"64 keys, the last one matching",
         [jwk](auto&, auto&, auto& keys) {
             // 63 entries with another id and the right key in last place make exactly 64, which
             // also shows that the search reaches the end of the set.
             keys = {};
             QJsonObject other = jwk;
             other.insert("kid", "k0");
             for (int i = 0; i < 63; ++i) keys.append(other);
             keys.append(jwk);
         },
         nullptr},
        {"no matching kid", [jwk](auto&, auto&, auto& keys) { keys = {QJsonObject{{"kid", "k2"}}, 5}; },
         "jwks_key_not_found"},
        {"entries that are not objects are skipped", [jwk](auto&, auto&, auto& keys) { keys = {"k1", 7, jwk}; },
         nullptr},
        {"first key of the id is wrong, a later right one is not tried",
         [jwk](auto&, auto&, auto& keys) {
             // The changed copy keeps the id "k1", so the lookup stops at it. The result is
             // token_signature and not jwks_key_not_found, because a key with that id was found.
             QJsonObject ec = jwk;
             ec.insert("kty", "EC");
             keys = {ec, jwk};
         },
         "token_signature"},
        {"use enc", [withKey](auto&, auto&, auto& keys) { withKey(keys, "use", "enc"); }, "token_signature"},
        {"use sig", [withKey](auto&, auto&, auto& keys) { withKey(keys, "use", "sig"); }, nullptr},
        {"key_ops empty", [withKey](auto&, auto&, auto& keys) { withKey(keys, "key_ops", QJsonArray()); },
         "token_signature"},
        {"key_ops sign", [withKey](auto&, auto&, auto& keys) { withKey(keys, "key_ops", QJsonArray{"sign"}); },
         "token_signature"},
        {"key_ops verify", [withKey](auto&, auto&, auto& keys) { withKey(keys, "key_ops", QJsonArray{"verify"}); },
         nullptr},
        {"key alg of the other scheme", [withKey](auto&, auto&, auto& keys) { withKey(keys, "alg", "PS256"); },
         "token_signature"},
        {"key alg of the token", [withKey](auto&, auto&, auto& keys) { withKey(keys, "alg", "RS256"); }, nullptr},
        {"255-byte modulus", [keyNumbers, n](auto&, auto&, auto& keys) { keyNumbers(keys, n.mid(1), {}); },
         "token_signature"},
        {"modulus with a leading zero byte",
         [keyNumbers, n](auto&, auto&, auto& keys) { keyNumbers(keys, QByteArray(1, '\0') + n, {}); },
         "token_signature"},
        {"9-byte exponent",
         [keyNumbers](auto&, auto&, auto& keys) { keyNumbers(keys, {}, QByteArray::fromHex("010000000000000001")); },
         "token_signature"},
        // The crypto library refuses an even exponent before any signature is looked at.
        {"even exponent", [keyNumbers](auto&, auto&, auto& keys) { keyNumbers(keys, {}, QByteArray::fromHex("010000")); },
         "token_signature"},
        {"modulus as a number", [withKey](auto&, auto&, auto& keys) { withKey(keys, "n", 5); }, "token_signature"},
    };
    for (const RuleRow& row : rows) {
        // Header, payload and keys are built anew for each row, so one edit can't leak into the
        // next.
        QJsonObject header = tokenHeader("RS256", "k1");
        QJsonObject payload = validClaims(kNonce, kNow);
        QJsonArray keys{jwk};
        // The edit has to come before signing; afterwards it would break the signature and hide
        // the rule under test.
        row.edit(header, payload, keys);
        const QByteArray token = signedToken(key, header, payload, OpensslPadding::Pkcs1v15);
        // An emptied array stands for a document with no "keys" member at all, not for an empty
        // list of keys.
        const QByteArray jwks =
            keys.isEmpty() ? QByteArray(R"({"other":[]})") : keySet(keys);
        EXPECT_EQ(word(koc::checkIdToken(token, jwks, expectation())), word(row.word)) << row.name;
    }
}

// These rows change the token or key set after signing and don't sign again. The expected words
// thus also show that size, format, encoding and JSON are judged before the signature.
TEST(IdTokenRules, SizesShapesAndEncodings) {
    const OpensslRsaKey& key = key2048();
    ASSERT_TRUE(key.error().isEmpty());
    const QByteArray token =
        signedToken(key, tokenHeader("RS256", "k1"), validClaims(kNonce, kNow), OpensslPadding::Pkcs1v15);
    const QByteArray keys = keySet({publicJwk(key, "k1")});
    const QList<QByteArray> parts = token.split('.');
    // Correctly encoded text that isn't JSON, so it passes the decoder and is refused by the
    // parser.
    const QByteArray notJson = base64Url("not json");

    // A token of 65537 bytes and a key set of 262145 bytes are each one over the limit. The key
    // set of exactly 262144 bytes passes, since trailing spaces are legal JSON whitespace. A key
    // set that is a JSON array gets the same word as unreadable JSON, because the top level must
    // be an object.
    struct Row {
        const char* name;
        QByteArray token;
        QByteArray keys;
        const char* word;
    } rows[] = {
        {"token of 65537 bytes", token + QByteArray(65537 - token.size(), 'A'), keys, "token_size"},
        {"key set of 262145 bytes", token, keys + QByteArray(262145 - keys.size(), ' '), "token_size"},
        {"key set of 262144 bytes with spaces", token, keys + QByteArray(262144 - keys.size(), ' '), nullptr},
        {"two parts", parts[0] + '.' + parts[1], keys, "token_format"},
        {"four parts", token + ".AA", keys, "token_format"},
        {"empty signature", parts[0] + '.' + parts[1] + '.', keys, "token_format"},
        {"'+' in the payload", parts[0] + ".+" + parts[1].mid(1) + '.' + parts[2], keys, "token_encoding"},
        {"three '=' after the header", parts[0] + "===." + parts[1] + '.' + parts[2], keys, "token_encoding"},
        {"payload not JSON", parts[0] + '.' + notJson + '.' + parts[2], keys, "token_or_jwks_json"},
        {"key set an array", token, "[" + keys + "]", "token_or_jwks_json"},
        {"key set not JSON", token, "{\"keys\":", "token_or_jwks_json"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(word(koc::checkIdToken(row.token, row.keys, expectation())), word(row.word)) << row.name;
    }
}

}  // namespace
