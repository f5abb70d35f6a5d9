/*
 * Cleans and checks the fields of a saved host, compares endpoints, and checks or creates ids.
 * Text is trimmed before it is judged, and validateHostProfile() fills its output only after the
 * last test has passed. Both endpoint comparisons go through normalizeAddress(), which keeps them
 * in agreement, while the stored address keeps its own letter case. portFromJson() reports a bad
 * port as 0, a value validateHostProfile() refuses.
 */
#include "hosts/host_profile.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QUuid>
#include <algorithm>
#include <cmath>

namespace koc {
namespace {

// Counted in UTF-16 code units, so a character outside the Basic Multilingual Plane uses two and
// 64 of them fill a name.
constexpr int kMaxNameUnits = 128;
// Counted in UTF-8 bytes, not characters: 127 times "ü" makes 254 bytes and is refused.
constexpr int kMaxAddressBytes = 253;

// Control characters and the bidirectional marks, embeddings, overrides and isolates: they
// would make a name or an address read differently from what it is. Tested per UTF-16 code
// unit, so characters outside the Basic Multilingual Plane pass.
bool isForbiddenUnit(char16_t u) {
    return u <= 0x1F || (u >= 0x7F && u <= 0x9F) || u == 0x061C || u == 0x200E || u == 0x200F ||
           (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
}

bool hasForbiddenUnit(const QString& text) {
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return isForbiddenUnit(c.unicode()); });
}

// Refuses separators found in URLs, so "user@host" and "host/path" fail, as does "fe80::1%eth0"
// for its percent sign. Colons and square brackets pass, which leaves "::1" and "[::1]" usable.
bool isAddressUnitRefused(QChar c) {
    switch (c.unicode()) {
    case u'/':
    case u'#':
    case u'%':
    case u'?':
    case u'@':
    case u'\\':
        return true;
    default:
        return c.isSpace() || isForbiddenUnit(c.unicode());
    }
}

bool isHexDigit(QChar c) {
    const char16_t u = c.unicode();
    return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
}

// 8-4-4-4-12 hexadecimal digits with hyphens, nothing else.
bool isBareUuidText(QStringView text) {
    if (text.size() != 36) return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at 8, 13, 18 and 23, counted from
        // zero.
        const bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphenPlace ? text[i] != u'-' : !isHexDigit(text[i])) return false;
    }
    return true;
}

}  // namespace

QVariantMap HostProfile::toVariantMap() const {
    return {{QStringLiteral("hostId"), id},
            {QStringLiteral("name"), name},
            {QStringLiteral("protocol"), protocol},
            {QStringLiteral("address"), address},
            {QStringLiteral("port"), port}};
}

bool validateHostProfile(const QString& name, const QString& protocol, const QString& address, int port,
                         HostProfile& out, QString& error) {
    const QString trimmedName = name.trimmed();
    // Blanks around the name don't count towards the limit, but a tab inside it is refused.
    // isValidUtf16() rejects unpaired surrogates.
    if (!trimmedName.isValidUtf16() || trimmedName.isEmpty() || trimmedName.size() > kMaxNameUnits ||
        hasForbiddenUnit(trimmedName)) {
        error = QStringLiteral("invalid_name");
        return false;
    }
    const QString lowerProtocol = protocol.trimmed().toLower();
    if (!supportedProtocols().contains(lowerProtocol)) {
        error = QStringLiteral("invalid_protocol");
        return false;
    }
    const QString trimmedAddress = address.trimmed();
    if (!trimmedAddress.isValidUtf16() || trimmedAddress.isEmpty() ||
        trimmedAddress.toUtf8().size() > kMaxAddressBytes ||
        std::any_of(trimmedAddress.cbegin(), trimmedAddress.cend(), isAddressUnitRefused)) {
        error = QStringLiteral("invalid_address");
        return false;
    }
    if (port < 1 || port > 65535) {
        error = QStringLiteral("invalid_port");
        return false;
    }
    out.name = trimmedName;
    out.protocol = lowerProtocol;
    out.address = trimmedAddress;
    out.port = port;
    return true;
}

const QStringList& supportedProtocols() {
    static const QStringList protocols{QStringLiteral("kop"), QStringLiteral("rdp"), QStringLiteral("macos"),
                                       QStringLiteral("vnc")};
    return protocols;
}

bool hasExactKeys(const QJsonObject& object, const QStringList& expected) {
    QStringList have = object.keys();
    QStringList want = expected;
    have.sort(Qt::CaseSensitive);
    want.sort(Qt::CaseSensitive);
    return have == want;
}

QString normalizeAddress(const QString& address) {
    QString result = address.trimmed();
    for (QChar& c : result) {
        // Non-ASCII letters stay as they are, so "Ä.example" and "ä.example" count as different
        // addresses.
        if (c >= u'A' && c <= u'Z') c = QChar(c.unicode() + (u'a' - u'A'));
    }
    return result;
}

bool isSameEndpoint(const HostProfile& row, const HostProfile& candidate) {
    return row.protocol == candidate.protocol && row.port == candidate.port &&
           normalizeAddress(row.address) == normalizeAddress(candidate.address);
}

QString endpointKey(const QString& protocol, const QString& address, int port) {
    // For "rdp", "Server.LAN" and 3389 the key is "rdp", "server.lan" and "3389" joined by line
    // feeds. The protocol isn't folded here, so callers must pass it in lower case.
    return protocol + u'\n' + normalizeAddress(address) + u'\n' + QString::number(port);
}

bool isStoredHostId(const QString& text) {
    QStringView view(text);
    if (view.size() == 38) {
        if (view.front() != u'{' || view.back() != u'}') return false;
        view = view.sliced(1, 36);
    }
    // The shape is tested first, so a null result from fromString() here can only mean an all-zero
    // UUID.
    return isBareUuidText(view) && !QUuid::fromString(view).isNull();
}

QString newHostId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

int portFromJson(const QJsonValue& value) {
    if (!value.isDouble()) return 0;
    const double number = value.toDouble();
    // The range is tested before the cast, because converting a double that doesn't fit an int is
    // undefined. 3389.0 gives 3389, while 3389.5 and 70000 give 0.
    if (!std::isfinite(number) || number != std::floor(number) || number < 1 || number > 65535) return 0;
    return static_cast<int>(number);
}

}  // namespace koc
