/*
 * Drives the openssl command to make an RSA key, read out its public numbers and sign data with
 * it. The constructor has the private key written to a temporary folder and parses modulus and
 * exponent from openssl's printed output. sign() hands the same key file back to openssl, so the
 * folder has to live as long as the object.
 */
#include "support/openssl_rsa.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>

namespace koc::test {
namespace {

// Runs openssl with `args`, feeding `input`; returns its standard output, or sets `error`.
QByteArray runOpenssl(const QStringList& args, const QByteArray& input, QString* error) {
    QProcess p;
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForStarted(10000)) {
        *error = QStringLiteral("openssl did not start");
        return {};
    }
    p.write(input);
    // Marks the end of the input; without it a command that reads standard input, as dgst does
    // here, would wait for more.
    p.closeWriteChannel();
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *error = QStringLiteral("openssl ") + args.join(QLatin1Char(' ')) + QStringLiteral(": ") +
                 QString::fromLocal8Bit(p.readAllStandardError());
        return {};
    }
    return p.readAllStandardOutput();
}

// Yields no leading zero bytes: 65537 gives 01 00 01, and 0 gives an empty array.
QByteArray bigEndian(quint64 value) {
    QByteArray out;
    while (value != 0) {
        out.prepend(char(value & 0xff));
        value >>= 8;
    }
    return out;
}

}  // namespace

OpensslRsaKey::OpensslRsaKey(int bits) : dir_(std::make_unique<QTemporaryDir>()) {
    keyPath_ = dir_->filePath(QStringLiteral("key.pem"));
    runOpenssl({QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("RSA"), QStringLiteral("-pkeyopt"),
                QStringLiteral("rsa_keygen_bits:%1").arg(bits), QStringLiteral("-out"), keyPath_},
               {}, &error_);
    if (!error_.isEmpty()) return;
    const QByteArray modulus = runOpenssl(
        {QStringLiteral("rsa"), QStringLiteral("-in"), keyPath_, QStringLiteral("-noout"), QStringLiteral("-modulus")}, {},
        &error_);
    const QByteArray text = runOpenssl(
        {QStringLiteral("rsa"), QStringLiteral("-in"), keyPath_, QStringLiteral("-noout"), QStringLiteral("-text")}, {},
        &error_);
    // runOpenssl sets the error only on failure and never clears it, so one check covers both
    // calls.
    if (!error_.isEmpty()) return;
    // "Modulus=C0FFEE...\n"
    n_ = QByteArray::fromHex(modulus.trimmed().mid(modulus.indexOf('=') + 1));
    // The text form prints the exponent in decimal first, as in "publicExponent: 65537 (0x10001)";
    // the pattern captures 65537.
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("publicExponent: (\\d+)")).match(QString::fromLatin1(text));
    if (n_.isEmpty() || !m.hasMatch()) {
        error_ = QStringLiteral("cannot read the key's numbers");
        return;
    }
    e_ = bigEndian(m.captured(1).toULongLong());
}

QByteArray OpensslRsaKey::sign(const QByteArray& data, OpensslPadding padding) const {
    QStringList args{QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-sign"), keyPath_};
    // For an RSA key dgst signs with PKCS#1 v1.5 unless told otherwise, so only PSS needs options.
    // The two PSS forms differ in salt length alone, 32 or 20 bytes.
    if (padding != OpensslPadding::Pkcs1v15) {
        args << QStringLiteral("-sigopt") << QStringLiteral("rsa_padding_mode:pss") << QStringLiteral("-sigopt")
             << (padding == OpensslPadding::Pss32 ? QStringLiteral("rsa_pss_saltlen:32")
                                                  : QStringLiteral("rsa_pss_saltlen:20"));
    }
    // Local, because this const method leaves error_ as the constructor set it.
    QString error;
    return runOpenssl(args, data, &error);
}

}  // namespace koc::test
