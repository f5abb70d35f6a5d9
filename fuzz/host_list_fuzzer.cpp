// Feeds arbitrary bytes to both host documents' readers: as a host-list file and as the stored
// list's settings text. Whatever a reader accepts must obey the rules it claims, and must read
// back unchanged after the writer has written it.
#include <cstddef>
#include <cstdint>

#include <QByteArray>
#include <QSet>
#include <QString>

#include "hosts/host_documents.h"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

void requireValidRows(const QList<koc::HostProfile>& rows) {
    require(rows.size() <= koc::kMaxHosts);
    for (const koc::HostProfile& row : rows) {
        koc::HostProfile again;
        QString error;
        require(koc::validateHostProfile(row.name, row.protocol, row.address, row.port, again, error));
        require(again.name == row.name && again.protocol == row.protocol && again.address == row.address);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

    const koc::HostRowsResult file = koc::parseHostListFile(input);
    require(file.ok() || file.rows.isEmpty());
    if (file.ok()) {
        requireValidRows(file.rows);
        for (const koc::HostProfile& row : file.rows) require(row.id.isEmpty());
        const koc::HostRowsResult back = koc::parseHostListFile(koc::serializeHostListFile(file.rows));
        require(back.ok() && back.rows == file.rows);
    }

    const koc::HostRowsResult stored = koc::parseStoredHostDocument(QString::fromUtf8(input));
    require(stored.ok() || stored.error == QLatin1String("storage_corrupt"));
    if (stored.ok()) {
        requireValidRows(stored.rows);
        QSet<QString> ids;
        QSet<QString> endpoints;
        for (const koc::HostProfile& row : stored.rows) {
            require(koc::isStoredHostId(row.id));
            ids.insert(row.id);
            endpoints.insert(koc::endpointKey(row.protocol, row.address, row.port));
        }
        require(ids.size() == stored.rows.size() && endpoints.size() == stored.rows.size());
        const QByteArray written = koc::serializeStoredHostDocument(stored.rows);
        require(koc::parseStoredHostDocument(QString::fromUtf8(written)).rows == stored.rows);
    }
    return 0;
}
