#pragma once
// Small builders of the two host documents for the tests.

#include <QByteArray>
#include <QList>
#include <QString>

#include "base/product_values.h"
#include "hosts/host_profile.h"

namespace koc::test {

// `count` valid "kop" hosts at 10.0.<i / 250>.<i % 250 + 1>, named "Host <i>".
inline QList<HostProfile> numberedHosts(int count, int first = 0) {
    QList<HostProfile> rows;
    for (int i = first; i < first + count; ++i) {
        rows.append({newHostId(), QStringLiteral("Host %1").arg(i), QStringLiteral("kop"),
                     QStringLiteral("10.0.%1.%2").arg(i / 250).arg(i % 250 + 1), 8888});
    }
    return rows;
}

// A host-list file with the given host objects (JSON text) and top-level extras.
inline QByteArray hostListFile(const QByteArray& hostObjects, const QByteArray& extraMembers = {},
                               const QByteArray& version = "1") {
    return "{\"format\":\"" + QByteArray(product::kHostListFormatTag) + "\",\"version\":" + version +
           extraMembers + ",\"hosts\":[" + hostObjects + "]}";
}

inline QByteArray hostObject(const QByteArray& name, const QByteArray& address, const QByteArray& port = "8888",
                             const QByteArray& protocol = "\"kop\"") {
    return "{\"protocol\":" + protocol + ",\"name\":\"" + name + "\",\"address\":\"" + address +
           "\",\"port\":" + port + "}";
}

// A stored document with the given host objects (JSON text).
inline QString storedDocument(const QByteArray& hostObjects, const QByteArray& schemaVersion = "1") {
    return QString::fromUtf8("{\"schemaVersion\":" + schemaVersion + ",\"hosts\":[" + hostObjects + "]}");
}

inline QByteArray storedHost(const QByteArray& id, const QByteArray& address, const QByteArray& port = "8888",
                             const QByteArray& extra = {}) {
    return "{\"id\":\"" + id + "\",\"name\":\"n\",\"protocol\":\"kop\",\"address\":\"" + address +
           "\",\"port\":" + port + extra + "}";
}

}  // namespace koc::test
