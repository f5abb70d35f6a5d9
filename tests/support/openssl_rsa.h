#pragma once
// RSA keys and signatures made by the openssl command, independent of the code under test.
// Test thread only.

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <memory>

namespace koc::test {

enum class OpensslPadding { Pkcs1v15, Pss32, Pss20 };

class OpensslRsaKey {
public:
    // Makes a key of `bits` with `openssl genpkey`; check error() before use.
    explicit OpensslRsaKey(int bits);

    QString error() const { return error_; }
    // Big-endian modulus and public exponent, as openssl prints them.
    const QByteArray& modulus() const { return n_; }
    const QByteArray& exponent() const { return e_; }
    // `openssl dgst -sha256 -sign` of `data`; empty when openssl failed.
    QByteArray sign(const QByteArray& data, OpensslPadding padding) const;

private:
    std::unique_ptr<QTemporaryDir> dir_;
    QString keyPath_;
    QByteArray n_;
    QByteArray e_;
    QString error_;
};

}  // namespace koc::test
