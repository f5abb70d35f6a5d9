/*
 * Signs one message with a 2048-bit OpenSSL key in three paddings and holds verifyRsaSha256 to an
 * expected verdict for each row of a table that varies the signature, the exponent or the padding
 * asked for. The signer takes the message while the verifier takes its SHA-256 digest, and the
 * public key travels as bare modulus and exponent bytes. A last check keeps key and signature and
 * changes the digest.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>

#include "platform/rsa_verify.h"
#include "support/openssl_rsa.h"

namespace {

using koc::platform::RsaPadding;
using koc::test::OpensslPadding;
using koc::test::OpensslRsaKey;

// A view, not a copy: the array must outlive the span's use, as a temporary within the same call
// expression does.
std::span<const unsigned char> bytes(const QByteArray& a) {
    return {reinterpret_cast<const unsigned char*>(a.constData()), size_t(a.size())};
}

// Built on the first call and shared from then on.
const OpensslRsaKey& key2048() {
    static const OpensslRsaKey key(2048);
    return key;
}

TEST(RsaVerify, OpensslSignaturesAgainstTheRawKey) {
    const OpensslRsaKey& key = key2048();
    ASSERT_TRUE(key.error().isEmpty()) << key.error().toStdString();
    const QByteArray message = "header.payload";
    const QByteArray digest = QCryptographicHash::hash(message, QCryptographicHash::Sha256);
    const QByteArray pkcs = key.sign(message, OpensslPadding::Pkcs1v15);
    const QByteArray pss32 = key.sign(message, OpensslPadding::Pss32);
    const QByteArray pss20 = key.sign(message, OpensslPadding::Pss20);
    // 2048 bits are 256 bytes; the flip at index 100 and the row cut to 255 bytes rely on this
    // length.
    ASSERT_EQ(pkcs.size(), 256);
    QByteArray flipped = pkcs;
    flipped[100] = char(flipped[100] ^ 0x01);
    // 0x010000 is 65536: an even number shares the factor 2 with (p-1)(q-1), so it cannot be an
    // RSA exponent.
    const QByteArray evenExponent = QByteArray::fromHex("010000");
    const QByteArray one = QByteArray::fromHex("01");

    struct Row {
        const char* name;
        QByteArray signature;
        QByteArray exponent;
        RsaPadding padding;
        bool valid;
    } rows[] = {
        {"PKCS #1 v1.5", pkcs, key.exponent(), RsaPadding::Pkcs1v15, true},
        {"PSS, 32-byte salt", pss32, key.exponent(), RsaPadding::PssSalt32, true},
        {"PSS, 20-byte salt", pss20, key.exponent(), RsaPadding::PssSalt32, false},
        {"PKCS #1 v1.5 checked as PSS", pkcs, key.exponent(), RsaPadding::PssSalt32, false},
        {"PSS checked as PKCS #1 v1.5", pss32, key.exponent(), RsaPadding::Pkcs1v15, false},
        {"one flipped bit", flipped, key.exponent(), RsaPadding::Pkcs1v15, false},
        {"one byte short", pkcs.left(255), key.exponent(), RsaPadding::Pkcs1v15, false},
        {"even exponent", pkcs, evenExponent, RsaPadding::Pkcs1v15, false},
        {"exponent 1", pkcs, one, RsaPadding::Pkcs1v15, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(koc::platform::verifyRsaSha256(bytes(digest), bytes(row.signature), bytes(key.modulus()),
                                                 bytes(row.exponent), row.padding),
                  row.valid)
            << row.name;
    }
    // Another message under the same signature.
    const QByteArray other = QCryptographicHash::hash("header.payloaD", QCryptographicHash::Sha256);
    EXPECT_FALSE(koc::platform::verifyRsaSha256(bytes(other), bytes(pkcs), bytes(key.modulus()),
                                                bytes(key.exponent()), RsaPadding::Pkcs1v15));
}

}  // namespace
