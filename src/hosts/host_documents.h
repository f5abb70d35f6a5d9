#pragma once
// The two documents that hold saved hosts, as pure functions from bytes or text to rows (or an
// error word) and back: the stored list (the settings value "hostLibrary/localProfiles") and
// the host-list file ("*.ko-hosts.json") that moves a list between installations. The file is
// outside input: every rule below is checked before any row is accepted. Any thread.

#include <QByteArray>
#include <QList>
#include <QString>

#include "hosts/host_profile.h"

class QJsonObject;

namespace koc {

// Rows on success (empty `error`), otherwise only an error word.
struct HostRowsResult {
    QList<HostProfile> rows;
    QString error;

    bool ok() const { return error.isEmpty(); }
};

// The stored list from a non-empty settings text: one object with exactly "schemaVersion" (the
// number 1) and "hosts" (at most 400 host objects with exactly "id", "name", "protocol",
// "address", "port"), each valid, ids pairwise different as text, endpoints pairwise
// different. Any layout or member order. Every failure is "storage_corrupt".
HostRowsResult parseStoredHostDocument(const QString& text);

// The stored list in Qt's compact form, members in QJsonObject's sorted order, the port as an
// integer. The size limit is the caller's to check.
QByteArray serializeStoredHostDocument(const QList<HostProfile>& rows);

// The hosts of a host-list file, in file order, with empty ids. Errors: "limit_reached" for
// more than 524,288 bytes or more than 400 hosts; "file_invalid" for bytes that are not UTF-8
// (after one leading byte-order mark), not one JSON object, name a member twice, or break the
// format (members, format tag, version, a host that parseImportedHost refuses).
HostRowsResult parseHostListFile(const QByteArray& bytes);

// The host-list file in Qt's indented form, without ids; the size limit is the caller's.
QByteArray serializeHostListFile(const QList<HostProfile>& rows);

// One host object of a host-list file: exactly "protocol", "name", "address", "port"; the port a
// finite integral JSON number from 1 to 65535; the protocol one of the four, exactly; then
// validateHostProfile. On failure `error` holds "file_invalid" or the validator's word.
bool parseImportedHost(const QJsonObject& object, HostProfile& out, QString& error);

// `existing` followed by each host of `imported` whose endpoint is neither in `existing` nor
// earlier in `imported`, each with a new id. Errors: "limit_reached" when a new host would be
// the 401st row (nothing is merged), "import_no_new" when no host is new.
HostRowsResult mergeImportedHosts(const QList<HostProfile>& existing, const QList<HostProfile>& imported);

}  // namespace koc
