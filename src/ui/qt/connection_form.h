#pragma once
// The connection form's checks, kept apart from the controller so that the exact refusal
// sentences can be exercised without a session. Pure functions; any thread.

#include <QByteArray>
#include <QString>
#include <cstdint>

namespace koc {

struct ConnectionForm {
    bool ok = false;
    // The refusal sentence when !ok; the user interface compares it character for character.
    QString refusal;
    QByteArray host;         // trimmed, UTF-8
    std::uint16_t port = 0;  // 1..65535 when ok
    QByteArray pairingCode;  // trimmed, 8 ASCII digits, UTF-8
};

// The port as the form reads it (base 10, 1..65535); 0 when it is no such number.
std::uint16_t formPort(const QString& port);

// True when the pairing code is exactly eight ASCII digits once trimmed.
bool isFormPairingCode(const QString& pairingCode);

// Checks host (non-empty once trimmed), port (formPort) and pairing code (isFormPairingCode),
// in this order; the first failure wins.
ConnectionForm validateConnectionForm(const QString& host, const QString& port,
                                      const QString& pairingCode);

}  // namespace koc
