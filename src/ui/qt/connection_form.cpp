/*
 * Turns the three text fields of the form into connection values, or into one refusal sentence.
 * Each check trims or parses the raw text itself, so callers pass the fields as typed.
 */
#include "ui/qt/connection_form.h"

namespace koc {

namespace {

bool isEightAsciiDigits(const QString& text) {
    if (text.size() != 8) return false;
    for (QChar c : text) {
        // QChar::isDigit would also accept other scripts' digits, which the device rejects.
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    }
    return true;
}

}  // namespace

std::uint16_t formPort(const QString& port) {
    bool ok = false;
    const int number = port.toInt(&ok, 10);
    // 0 can stand for failure because it lies outside the accepted range; "65536" and non-numeric
    // text give 0 as well.
    return ok && number >= 1 && number <= 65535 ? static_cast<std::uint16_t>(number) : 0;
}

bool isFormPairingCode(const QString& pairingCode) { return isEightAsciiDigits(pairingCode.trimmed()); }

ConnectionForm validateConnectionForm(const QString& host, const QString& port,
                                      const QString& pairingCode) {
    // The result starts with ok false and is filled only after the last check, so a refused form
    // carries no host, port or code.
    ConnectionForm form;
    const QString trimmedHost = host.trimmed();
    if (trimmedHost.isEmpty()) {
        form.refusal = QStringLiteral("Enter a server address");
        return form;
    }
    const std::uint16_t portNumber = formPort(port);
    if (portNumber == 0) {
        form.refusal = QStringLiteral("Enter a valid port");
        return form;
    }
    if (!isFormPairingCode(pairingCode)) {
        form.refusal = QStringLiteral("Pairing code must be 8 digits");
        return form;
    }
    form.ok = true;
    form.host = trimmedHost.toUtf8();
    form.port = portNumber;
    form.pairingCode = pairingCode.trimmed().toUtf8();
    return form;
}

}  // namespace koc
