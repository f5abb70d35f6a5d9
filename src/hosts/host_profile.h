#pragma once
// One saved host and the one set of rules every saved host obeys, shared by the stored list,
// the host-list file and the editor. Pure functions over values; any thread.

#include <QString>
#include <QStringList>
#include <QVariantMap>

class QJsonObject;
class QJsonValue;

namespace koc {

// A saved host. `id` is UUID text, kept exactly as stored; the other fields are as
// validateHostProfile() left them (trimmed name and address, lower-case protocol).
struct HostProfile {
    QString id;
    QString name;
    QString protocol;
    QString address;
    int port = 0;

    // {"hostId", "name", "protocol", "address" (strings), "port" (int)}.
    QVariantMap toVariantMap() const;

    friend bool operator==(const HostProfile&, const HostProfile&) = default;
};

// The most rows a library or a host-list file may hold, and the most bytes of either document.
inline constexpr int kMaxHosts = 400;
inline constexpr int kMaxDocumentBytes = 524288;

// Checks name, protocol, address and port in that order. On success fills name, protocol,
// address and port of `out` (never its id) and leaves `error` alone; on failure sets `error`
// to "invalid_name", "invalid_protocol", "invalid_address" or "invalid_port" and leaves `out`
// alone.
bool validateHostProfile(const QString& name, const QString& protocol, const QString& address, int port,
                         HostProfile& out, QString& error);

// "kop", "rdp", "macos", "vnc", in this order. Only "kop" hosts can be connected.
const QStringList& supportedProtocols();

// The object's member names, sorted, equal `expected`, sorted (case-sensitive).
bool hasExactKeys(const QJsonObject& object, const QStringList& expected);

// Trimmed, with only the ASCII letters A-Z folded to lower case.
QString normalizeAddress(const QString& address);

// Same protocol (exact), same port, same normalised address.
bool isSameEndpoint(const HostProfile& row, const HostProfile& candidate);

// protocol "\n" normalizeAddress(address) "\n" port: equal exactly when isSameEndpoint holds,
// since neither a protocol nor a valid address holds a line feed.
QString endpointKey(const QString& protocol, const QString& address, int port);

// A whole UUID text that is not the null UUID: 36 characters, or 38 with both braces. Stricter
// than QUuid::fromString, which also takes one brace or trailing text.
bool isStoredHostId(const QString& text);

// A new random id in the form without braces (36 lower-case characters).
QString newHostId();

// A JSON number (not a string) that is finite, integral and from 1 to 65535, as a port; 0
// for anything else.
int portFromJson(const QJsonValue& value);

}  // namespace koc
