/*
 * Turns JSON into validated host rows and rows back into JSON, for a stored list and for a list
 * file exchanged by import. Both parsers check the document's frame first, then its hosts one by
 * one, and give up on the whole document at the first bad one, so a caller gets complete rows or
 * only an error word. An import runs parseHostListFile, then mergeImportedHosts, which drops hosts
 * already known and gives the others their ids. Nothing here keeps state between calls.
 */
#include "hosts/host_documents.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSet>
#include <QStringDecoder>

#include "base/product_values.h"

namespace koc {
namespace {

const QString kStorageCorrupt = QStringLiteral("storage_corrupt");
const QString kFileInvalid = QStringLiteral("file_invalid");
const QString kLimitReached = QStringLiteral("limit_reached");

HostRowsResult failure(const QString& word) {
    return {{}, word};
}

// Reads the JSON string that starts at `json[i]` (the opening quote) into `out`, escapes
// decoded to UTF-16 code units, and leaves `i` after the closing quote. The text has already
// passed QJsonDocument, so only well-formed strings reach here.
void readJsonString(const QByteArray& json, qsizetype& i, QString& out) {
    // Plain bytes are gathered and decoded together, because a character of several UTF-8 bytes
    // cannot be decoded byte by byte. An escape flushes them first, which keeps the text in order.
    QByteArray raw;
    out.clear();
    auto flushRaw = [&] {
        out += QString::fromUtf8(raw);
        raw.clear();
    };
    for (++i; i < json.size() && json[i] != '"'; ++i) {
        if (json[i] != '\\') {
            raw += json[i];
            continue;
        }
        flushRaw();
        if (++i >= json.size()) break;
        switch (json[i]) {
        case 'b': out += u'\b'; break;
        case 'f': out += u'\f'; break;
        case 'n': out += u'\n'; break;
        case 'r': out += u'\r'; break;
        case 't': out += u'\t'; break;
        case 'u':
            if (i + 4 < json.size()) {
                // For the escape u0041 this reads "0041" as hex, 0x41, and appends 'A'; the step
                // of 4 ends on the last digit, and the loop moves past it. A surrogate pair
                // arrives as two such escapes, whose halves join up as neighbouring code units.
                out += QChar(char16_t(json.mid(i + 1, 4).toUShort(nullptr, 16)));
                i += 4;
            }
            break;
        default: out += QChar(char16_t(uchar(json[i]))); break;  // \" \\ \/
        }
    }
    flushRaw();
    ++i;
}

// True when some object of the (already valid) JSON text names a member twice: QJsonDocument
// would silently keep the last one, so a file could show a reviewer one value and import
// another.
bool hasRepeatedMemberName(const QByteArray& json) {
    // One open object or array. Names are kept per level, so a nested object may use a name of its
    // parent again.
    struct Level {
        bool object;
        bool expectName;
        QSet<QString> names;
    };
    QList<Level> levels;
    QString name;
    for (qsizetype i = 0; i < json.size();) {
        const char c = json[i];
        if (c == '"') {
            readJsonString(json, i, name);
            // A string is a member name only where one is due: directly in an object, after its
            // brace or a comma. In {"a":"b","b":1} the first "b" is a value and is passed over, so
            // the second is no repeat. Names are compared decoded, so an escaped spelling of a
            // name counts as the same name.
            if (!levels.isEmpty() && levels.back().object && levels.back().expectName) {
                Level& level = levels.back();
                if (level.names.contains(name)) return true;
                level.names.insert(name);
                level.expectName = false;
            }
            continue;
        }
        // Brackets and commas inside strings never get here, since readJsonString consumes the
        // whole string.
        if (c == '{' || c == '[') levels.append({c == '{', c == '{', {}});
        else if (c == '}' || c == ']') levels.removeLast();
        else if (c == ',' && !levels.isEmpty() && levels.back().object) levels.back().expectName = true;
        ++i;
    }
    return false;
}

// The "id" member of a stored host: a string holding a whole UUID text.
QString storedIdText(const QJsonObject& host) {
    return host.value(QStringLiteral("id")).toString();
}

bool parseStoredHost(const QJsonValue& element, HostProfile& out) {
    if (!element.isObject()) return false;
    const QJsonObject host = element.toObject();
    static const QStringList keys{QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("protocol"),
                                  QStringLiteral("address"), QStringLiteral("port")};
    if (!hasExactKeys(host, keys)) return false;
    const QString id = storedIdText(host);
    if (!isStoredHostId(id)) return false;
    const int port = portFromJson(host.value(QStringLiteral("port")));
    if (port == 0) return false;
    // The validator's word is dropped: the caller reports a bad stored host only as
    // storage_corrupt.
    QString ignored;
    if (!validateHostProfile(host.value(QStringLiteral("name")).toString(),
                             host.value(QStringLiteral("protocol")).toString(),
                             host.value(QStringLiteral("address")).toString(), port, out, ignored)) {
        return false;
    }
    out.id = id;
    return true;
}

}  // namespace

HostRowsResult parseStoredHostDocument(const QString& text) {
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) return failure(kStorageCorrupt);
    const QJsonObject top = document.object();
    // toInt(-1) gives -1 for a version that is absent, not a number or not whole, so 1.5 and "1"
    // are refused along with 2.
    if (!hasExactKeys(top, {QStringLiteral("schemaVersion"), QStringLiteral("hosts")}) ||
        top.value(QStringLiteral("schemaVersion")).toInt(-1) != 1 || !top.value(QStringLiteral("hosts")).isArray()) {
        return failure(kStorageCorrupt);
    }
    const QJsonArray hosts = top.value(QStringLiteral("hosts")).toArray();
    if (hosts.size() > kMaxHosts) return failure(kStorageCorrupt);

    HostRowsResult result;
    QSet<QString> ids;
    QSet<QString> endpoints;
    for (const QJsonValue& element : hosts) {
        HostProfile host;
        if (!parseStoredHost(element, host)) return failure(kStorageCorrupt);
        const QString key = endpointKey(host.protocol, host.address, host.port);
        // A repeated id would make a lookup by id ambiguous, and a repeated endpoint breaks the
        // rule that saving and importing keep; either refuses the whole list.
        if (ids.contains(host.id) || endpoints.contains(key)) return failure(kStorageCorrupt);
        ids.insert(host.id);
        endpoints.insert(key);
        result.rows.append(host);
    }
    return result;
}

// Writes the rows as given, without checking them: duplicates or more than kMaxHosts rows would be
// stored, and parseStoredHostDocument would then refuse the text.
QByteArray serializeStoredHostDocument(const QList<HostProfile>& rows) {
    QJsonArray hosts;
    for (const HostProfile& row : rows) {
        hosts.append(QJsonObject{{QStringLiteral("id"), row.id},
                                 {QStringLiteral("name"), row.name},
                                 {QStringLiteral("protocol"), row.protocol},
                                 {QStringLiteral("address"), row.address},
                                 {QStringLiteral("port"), row.port}});
    }
    const QJsonObject top{{QStringLiteral("schemaVersion"), 1}, {QStringLiteral("hosts"), hosts}};
    return QJsonDocument(top).toJson(QJsonDocument::Compact);
}

bool parseImportedHost(const QJsonObject& object, HostProfile& out, QString& error) {
    if (!hasExactKeys(object, {QStringLiteral("protocol"), QStringLiteral("name"), QStringLiteral("address"),
                               QStringLiteral("port")})) {
        error = kFileInvalid;
        return false;
    }
    const int port = portFromJson(object.value(QStringLiteral("port")));
    const QString protocol = object.value(QStringLiteral("protocol")).toString();
    // Tested here so that an unknown protocol counts as a broken file; past this point the word in
    // `error` is the validator's.
    if (port == 0 || !supportedProtocols().contains(protocol)) {
        error = kFileInvalid;
        return false;
    }
    return validateHostProfile(object.value(QStringLiteral("name")).toString(), protocol,
                               object.value(QStringLiteral("address")).toString(), port, out, error);
}

HostRowsResult parseHostListFile(const QByteArray& input) {
    // The size is tested before the bytes are decoded or parsed, and a byte-order mark counts
    // towards it.
    if (input.size() > kMaxDocumentBytes) return failure(kLimitReached);
    QByteArray bytes = input;
    if (bytes.startsWith("\xEF\xBB\xBF")) bytes.remove(0, 3);
    QStringDecoder decoder(QStringDecoder::Utf8);
    // The decoded text serves only this test; the JSON is parsed from the bytes.
    [[maybe_unused]] const QString decoded = decoder(bytes);
    if (decoder.hasError()) return failure(kFileInvalid);

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    // The order matters: the repeat scan relies on brackets that pair up and strings that end,
    // which the parse has confirmed by then.
    if (parseError.error != QJsonParseError::NoError || !document.isObject() || hasRepeatedMemberName(bytes)) {
        return failure(kFileInvalid);
    }
    const QJsonObject top = document.object();
    const QJsonValue version = top.value(QStringLiteral("version"));
    if (!hasExactKeys(top, {QStringLiteral("format"), QStringLiteral("version"), QStringLiteral("hosts")}) ||
        top.value(QStringLiteral("format")).toString() != QLatin1String(product::kHostListFormatTag) ||
        !version.isDouble() || version.toDouble() != 1.0 || !top.value(QStringLiteral("hosts")).isArray()) {
        return failure(kFileInvalid);
    }
    const QJsonArray hosts = top.value(QStringLiteral("hosts")).toArray();
    if (hosts.size() > kMaxHosts) return failure(kLimitReached);

    HostRowsResult result;
    // Hosts with the same endpoint are not refused here; mergeImportedHosts keeps the first of
    // them.
    for (const QJsonValue& element : hosts) {
        HostProfile host;
        QString ignored;
        if (!element.isObject() || !parseImportedHost(element.toObject(), host, ignored)) return failure(kFileInvalid);
        result.rows.append(host);
    }
    return result;
}

QByteArray serializeHostListFile(const QList<HostProfile>& rows) {
    QJsonArray hosts;
    for (const HostProfile& row : rows) {
        hosts.append(QJsonObject{{QStringLiteral("protocol"), row.protocol},
                                 {QStringLiteral("name"), row.name},
                                 {QStringLiteral("address"), row.address},
                                 {QStringLiteral("port"), row.port}});
    }
    const QJsonObject top{{QStringLiteral("format"), QLatin1String(product::kHostListFormatTag)},
                          {QStringLiteral("version"), 1},
                          {QStringLiteral("hosts"), hosts}};
    return QJsonDocument(top).toJson(QJsonDocument::Indented);
}

HostRowsResult mergeImportedHosts(const QList<HostProfile>& existing, const QList<HostProfile>& imported) {
    HostRowsResult merged{existing, {}};
    QSet<QString> endpoints;
    endpoints.reserve(kMaxHosts);
    for (const HostProfile& row : existing) endpoints.insert(endpointKey(row.protocol, row.address, row.port));
    for (HostProfile host : imported) {
        const QString key = endpointKey(host.protocol, host.address, host.port);
        // Skipped before the limit is tested, so a full list and a file with nothing new give
        // import_no_new, not limit_reached.
        if (endpoints.contains(key)) continue;
        // With 399 rows and two new hosts, the first fills row 400 and the second fails here;
        // `existing` is untouched, so the caller keeps its 399.
        if (merged.rows.size() >= kMaxHosts) return failure(kLimitReached);
        endpoints.insert(key);
        host.id = newHostId();
        merged.rows.append(host);
    }
    if (merged.rows.size() <= existing.size()) return failure(QStringLiteral("import_no_new"));
    return merged;
}

}  // namespace koc
