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

ConnectionForm validateConnectionForm(const QString& host, const QString& port,
                                      const QString& pairingCode) {
    ConnectionForm form;
    const QString trimmedHost = host.trimmed();
    if (trimmedHost.isEmpty()) {
        form.refusal = QStringLiteral("Enter a server address");
        return form;
    }
    bool portOk = false;
    const int portNumber = port.toInt(&portOk, 10);
    if (!portOk || portNumber < 1 || portNumber > 65535) {
        form.refusal = QStringLiteral("Enter a valid port");
        return form;
    }
    const QString trimmedCode = pairingCode.trimmed();
    if (!isEightAsciiDigits(trimmedCode)) {
        form.refusal = QStringLiteral("Pairing code must be 8 digits");
        return form;
    }
    form.ok = true;
    form.host = trimmedHost.toUtf8();
    form.port = static_cast<std::uint16_t>(portNumber);
    form.pairingCode = trimmedCode.toUtf8();
    return form;
}

}  // namespace koc
