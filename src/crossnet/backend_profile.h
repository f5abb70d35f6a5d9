#pragma once
// Which coordination service to use and how to speak to it.

#include <QString>

namespace koc::crossnet {

// "localHttp": a REST API below the endpoint, over https, or plain http on a loopback host.
// "cloudFunction": one https endpoint that takes every operation as a JSON envelope.
struct BackendProfile {
    QString backendMode = QStringLiteral("localHttp");
    QString endpoint;  // white space at either end does not count; empty: not configured
    int version = 1;

    // False, with one of two texts in `errorText` when given, when the profile cannot be used.
    // An empty endpoint is valid in both modes.
    bool validate(QString* errorText) const;
};

}  // namespace koc::crossnet
