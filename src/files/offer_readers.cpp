/*
 * Reads a device's offer in JSON and prepares its entries for Windows-style use. The flat file
 * list is read leniently, skipping unusable items, while a tree is accepted only as a whole after
 * its own lists, its total and the flat list agree. The descriptor builder then turns accepted
 * items into backslash paths with folders and file indexes, checking names and limits again. The
 * functions keep no state between calls, and results go back by value or through an output written
 * on success.
 */
#include "files/offer_readers.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <climits>
#include <cmath>

#include "files/path_rules.h"

namespace koc {
namespace {

// Broken text and a top level that is not an object both give an empty object, so later lookups
// simply find nothing.
QJsonObject parseObject(const std::string& text) {
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text));
    return doc.isObject() ? doc.object() : QJsonObject();
}

// A JSON number that is finite, integral and not negative; -1 otherwise.
qint64 wholeNumber(const QJsonValue& v) {
    if (!v.isDouble()) return -1;
    const double d = v.toDouble();
    // The bound lies just below 2^53, up to which a double holds each whole number exactly; above
    // it, comparing sums would be unreliable.
    if (!std::isfinite(d) || d < 0 || d != std::floor(d) || d > 9.0e15) return -1;
    return static_cast<qint64>(d);
}

bool validBatch(const QString& batch) { return isValidTransferId(batch, 64); }

std::string utf8(const QString& s) { return s.toUtf8().toStdString(); }

}  // namespace

// The length counts UTF-16 units, which equals bytes here because the accepted characters are all
// ASCII.
bool isValidTransferId(const QString& id, qint64 largest) {
    if (id.isEmpty() || id.size() > largest) return false;
    for (const QChar c : id) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
                        u == '_';
        if (!ok) return false;
    }
    return true;
}

std::vector<OfferedFile> parseOfferFiles(const std::string& offer) {
    std::vector<OfferedFile> out;
    const QJsonArray files = parseObject(offer).value("files").toArray();
    for (const QJsonValue& v : files) {
        if (!v.isObject()) continue;
        const QJsonObject o = v.toObject();
        OfferedFile f;
        f.id = o.value("id").isString() ? o.value("id").toString() : QString();
        // An item without a usable id is dropped; one without a name is shown under its id.
        if (f.id.isEmpty()) continue;
        f.name = o.value("name").isString() ? o.value("name").toString() : f.id;
        const QJsonValue size = o.value("size");
        // A number outside the 64-bit range (or not finite) reads as 0, as any other junk.
        if (size.isDouble()) {
            const double d = size.toDouble();
            // The range is tested before the cast, since converting a double that does not fit is
            // undefined. Fractions are cut off and negative values pass through.
            f.size = std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<qint64>(d) : 0;
        }
        else if (size.isString()) f.size = size.toString().toLongLong();
        out.push_back(f);
    }
    return out;
}

TreeManifest parseOfferTree(const std::string& offer) {
    TreeManifest result;
    const QJsonObject top = parseObject(offer);
    const QJsonValue treeValue = top.value("tree");
    if (treeValue.isUndefined() || treeValue.isNull()) return result;
    // Set before any check: a refused tree returns present without valid, which callers can tell
    // from an offer that has no tree. The remaining fields are filled in only at the end.
    result.present = true;
    if (!treeValue.isObject()) return result;
    const QJsonObject tree = treeValue.toObject();
    const QString batch = tree.value("batch").toString();
    const QString root = tree.value("root").toString();
    const QJsonValue modeValue = tree.value("publishMode");
    // A missing mode means directory. A mode that is not a string becomes empty and fails the
    // comparison below.
    const QString mode = modeValue.isUndefined() ? QStringLiteral("directory") : modeValue.isString() ? modeValue.toString() : QString();
    if (!validBatch(batch)) return result;
    // The root must be a single name, in items mode too.
    if (!isSafeRelativePath(utf8(root)) || root.contains('/')) return result;
    if (mode != QLatin1String("directory") && mode != QLatin1String("items")) return result;
    if (!tree.value("dirs").isArray() || !tree.value("files").isArray()) return result;
    const QJsonArray dirs = tree.value("dirs").toArray();
    const QJsonArray treeFiles = tree.value("files").toArray();
    // Tested on the raw arrays, before work is spent on single entries.
    if (dirs.size() + treeFiles.size() > kMaxOfferEntries) return result;

    std::vector<TreeEntry> entries;
    for (const QJsonValue& d : dirs) {
        if (!d.isString()) return result;
        entries.push_back(TreeEntry{{}, utf8(d.toString()), 0, true});
    }
    struct TreeFile {
        QString path;
        qint64 size;
    };
    QHash<QString, TreeFile> byId;
    qint64 sum = 0;
    for (const QJsonValue& v : treeFiles) {
        if (!v.isObject()) return result;
        const QJsonObject f = v.toObject();
        const QString id = f.value("id").toString();
        const QString path = f.value("path").toString();
        const qint64 size = wholeNumber(f.value("size"));
        // sum never exceeds the limit, so the remaining budget cannot be negative and the addition
        // below cannot overflow.
        if (!isValidTransferId(id, 128) || byId.contains(id) || size < 0 || size > kMaxOfferBytes - sum) return result;
        if (!isSafeRelativePath(utf8(path))) return result;
        byId.insert(id, TreeFile{path, size});
        sum += size;
        // "offer" fills the field in which the local walk stores a file's source path; folders
        // leave it empty in both places.
        entries.push_back(TreeEntry{"offer", utf8(path), static_cast<std::uint64_t>(size), false});
    }
    // A missing or malformed total reads as -1 and so never matches.
    if (wholeNumber(tree.value("totalBytes")) != sum) return result;
    if (!validateTreeEntries(entries, static_cast<std::uint64_t>(sum))) return result;
    // The flat list has to describe the same files as the tree: equal count, and for each id the
    // same path and size, with the name being the path's last part. Order is free, since items are
    // matched by id.
    const QJsonArray listed = top.value("files").toArray();
    if (listed.size() != treeFiles.size() || wholeNumber(top.value("count")) != treeFiles.size()) return result;
    QSet<QString> seen;
    for (const QJsonValue& v : listed) {
        if (!v.isObject()) return result;
        const QJsonObject f = v.toObject();
        const QString id = f.value("id").toString();
        const QString path = f.value("path").toString();
        const QString name = f.value("name").toString();
        const qint64 size = wholeNumber(f.value("size"));
        if (!isValidTransferId(id, 128) || name.isEmpty() || name != path.section('/', -1) || seen.contains(id) ||
            !byId.contains(id) || size < 0)
            return result;
        const TreeFile& t = byId[id];
        if (t.path != path || t.size != size) return result;
        seen.insert(id);
    }
    if (seen.size() != byId.size()) return result;

    QSet<QString> firstParts;
    // Counts distinct first path parts without regard to case: Docs/a and docs/b make one
    // top-level item.
    for (const TreeEntry& e : entries)
        firstParts.insert(QString::fromStdString(e.relativePath).section('/', 0, 0).toCaseFolded());
    result.valid = true;
    result.itemsMode = mode == QLatin1String("items");
    // Written out again from the parsed object, so spacing may differ from the offer's text.
    result.treeJson = QString::fromUtf8(QJsonDocument(tree).toJson(QJsonDocument::Compact));
    result.root = root;
    result.totalBytes = sum;
    result.entryCount = static_cast<int>(entries.size());
    result.topLevelCount = static_cast<int>(firstParts.size());
    if (!result.itemsMode) result.displayName = root;
    else if (result.topLevelCount == 1 && !entries.empty())
        result.displayName = QString::fromStdString(entries.front().relativePath).section('/', 0, 0);
    return result;
}

int countOfferFolders(const std::string& offer) {
    const std::size_t at = offer.find("\"folders\":");
    if (at == std::string::npos) return 0;
    // Ten is the length of the quoted key with its colon. At most one byte of any kind is skipped
    // before the digits, so a single space is accepted and two give 0.
    std::size_t i = at + 10;
    if (i < offer.size() && !(offer[i] >= '0' && offer[i] <= '9')) ++i;
    long long value = 0;
    bool digits = false;
    for (; i < offer.size() && offer[i] >= '0' && offer[i] <= '9'; ++i) {
        digits = true;
        // Clamped at each digit, so value * 10 stays far inside long long however many digits
        // follow: 9999999999 reads as INT_MAX.
        value = std::min<long long>(value * 10 + (offer[i] - '0'), INT_MAX);
    }
    return digits ? static_cast<int>(value) : 0;
}

QString offerRejectReason(const std::string& offer) {
    const QJsonValue v = parseObject(offer).value("reject");
    return v.isString() ? v.toString() : QString();
}

// A tree's declared total wins over the flat list. An unusable tree total gives 0, whereas a bad
// or excessive file size gives one above the limit, so that a comparison with the limit fails.
qint64 offerTotalBytes(const std::string& offer) {
    const QJsonObject top = parseObject(offer);
    if (top.isEmpty()) return 0;
    const QJsonValue tree = top.value("tree");
    if (tree.isObject()) {
        const QJsonValue total = tree.toObject().value("totalBytes");
        const double d = total.isDouble() ? total.toDouble() : -1;
        return d >= 0 && d <= static_cast<double>(kMaxOfferBytes) ? static_cast<qint64>(d) : 0;
    }
    qint64 sum = 0;
    for (const QJsonValue& v : top.value("files").toArray()) {
        if (!v.isObject()) continue;
        const QJsonValue s = v.toObject().value("size");
        const double d = s.isDouble() ? s.toDouble() : -1;
        // The negated test also catches NaN; a size that is missing or not a number arrives here
        // as -1.
        if (!(d >= 0) || d > static_cast<double>(kMaxOfferBytes - sum)) return kMaxOfferBytes + 1;
        sum += static_cast<qint64>(d);
    }
    return sum;
}

bool isSafeWindowsName(const QString& name) {
    if (name.isEmpty() || name.size() > 255 || name.toUtf8().size() > static_cast<qsizetype>(kMaxNameBytes)) return false;
    if (name == QLatin1String(".") || name == QLatin1String("..")) return false;
    // Windows drops trailing dots and spaces, so such a name would reach a different file.
    if (name.endsWith('.') || name.endsWith(' ')) return false;
    for (const QChar c : name) {
        if (c.unicode() < 0x20) return false;
        if (QStringLiteral("<>:\"/\\|?*").contains(c)) return false;
    }
    // Windows reserves device names with an extension as well, so nul.txt is tested as nul.
    const QByteArray stem = name.section('.', 0, 0).toUtf8();
    return !isReservedDeviceName(std::string_view(stem.constData(), static_cast<std::size_t>(stem.size())));
}

bool sameWindowsName(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

bool buildOfferDescriptors(const QString& root, bool itemsMode, const std::vector<OfferTreeItem>& items,
                           QList<VirtualFileEntry>* out) {
    if (!out || items.size() > static_cast<std::size_t>(kMaxOfferEntries)) return false;
    QList<VirtualFileEntry> list;
    if (!itemsMode) {
        if (!isSafeWindowsName(root)) return false;
        // The root is an entry of its own at position 0, so items that follow start at index 1.
        // Items mode has no such entry.
        list.push_back(VirtualFileEntry{root, {}, 0, true, -1});
    }
    qint64 sum = 0;
    for (const OfferTreeItem& item : items) {
        const QString& p = item.path;
        // 260 is the classic Windows path limit including the closing null. It is tested again
        // once the root is in front: a root of 10, a separator and a path of 249 make 260 and are
        // refused.
        if (p.isEmpty() || p.size() >= 260 || p.startsWith('/') || p.endsWith('/')) return false;
        for (const QString& part : p.split('/'))
            if (!isSafeWindowsName(part)) return false;
        if (item.isDirectory) {
            if (item.size != 0) return false;
        } else {
            // The unsigned test comes first: a huge value cast to qint64 could turn negative and
            // slip past the second one.
            if (item.size > static_cast<quint64>(kMaxOfferBytes) || static_cast<qint64>(item.size) > kMaxOfferBytes - sum)
                return false;
            sum += static_cast<qint64>(item.size);
        }
        QString windows = QString(p).replace('/', '\\');
        if (!itemsMode) windows = root + '\\' + windows;
        if (windows.size() >= 260) return false;
        // list.size() is read before the entry is added, so it is the entry's own position, as
        // checkEntries demands. The '/' form is kept as source path, the key by which OfferContent
        // finds tree files.
        list.push_back(VirtualFileEntry{windows, p, static_cast<qint64>(item.size), item.isDirectory,
                                        item.isDirectory ? -1 : static_cast<int>(list.size())});
    }
    // Possible in items mode alone; otherwise the root is there.
    if (list.isEmpty()) return false;
    for (qsizetype i = 0; i < list.size(); ++i)
        for (qsizetype j = i + 1; j < list.size(); ++j)
            if (sameWindowsName(list[i].relativePath, list[j].relativePath)) return false;
    // Runs after the list is complete because a folder may come later than its contents here. For
    // r\a\b.txt it looks up r\a and then r, and each must exist as a folder. checkEntries is
    // stricter and wants the parent earlier.
    for (const VirtualFileEntry& e : list) {
        QString ancestor = e.relativePath;
        for (qsizetype cut = ancestor.lastIndexOf('\\'); cut > 0; cut = ancestor.lastIndexOf('\\')) {
            ancestor.truncate(cut);
            const VirtualFileEntry* match = nullptr;
            for (const VirtualFileEntry& c : list)
                if (sameWindowsName(c.relativePath, ancestor)) {
                    match = &c;
                    break;
                }
            if (!match || !match->isDirectory) return false;
        }
    }
    *out = list;
    return true;
}

bool isPathUnderRoot(const QStringList& paths, const QString& folder) {
    if (folder.isEmpty()) return false;
    QString prefix = QString(folder).replace('\\', '/');
    // The closing slash keeps C:/ab from counting as inside C:/a. The folder itself, given without
    // a slash, does not count either.
    if (!prefix.endsWith('/')) prefix += '/';
    for (const QString& p : paths)
        if (QString(p).replace('\\', '/').startsWith(prefix, Qt::CaseInsensitive)) return true;
    return false;
}

QString transferErrorReason(int code) {
    // Several codes share a reason where the same explanation fits; an unlisted code gets the
    // general one.
    switch (code) {
    case -10: return QStringLiteral("invalidMetadata");
    case -11: case -16: return QStringLiteral("protocolError");
    case -12: case -15: return QStringLiteral("localFileFailed");
    case -13: return QStringLiteral("sizeMismatch");
    case -14: return QStringLiteral("checksumFailed");
    case -17: return QStringLiteral("incompleteTransfer");
    case -18: return QStringLiteral("cancelled");
    case -19: return QStringLiteral("ackUnconfirmed");
    case -20: return QStringLiteral("networkFailed");
    default: return QStringLiteral("transferFailed");
    }
}

QString receiveFailureReason(int code, bool overLimits) {
    // overLimits refines code -10 alone; with other codes it has no effect.
    return code == -10 && overLimits ? QStringLiteral("limitExceeded") : transferErrorReason(code);
}

}  // namespace koc
