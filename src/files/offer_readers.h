#pragma once
// The readers of a device's CLIPFILE_OFFER: the flat file list, the folder-tree manifest with
// every validity rule, the reject reason, the folder count and the total size; the Windows
// name rules of virtual-clipboard entries and the entry list a tree becomes. Pure functions
// over the offer's JSON text; any thread.

#include <QList>
#include <QString>
#include <QStringList>
#include <string>
#include <vector>

namespace koc {

inline constexpr int kMaxOfferEntries = 20;
inline constexpr qint64 kMaxOfferBytes = 209'715'200;
inline constexpr int kMaxWindowsPath = 259;

struct OfferedFile {
    QString id;
    QString name;  // the id when the offer gives none
    qint64 size = 0;
};

struct TreeManifest {
    bool present = false;  // a "tree" that is neither missing nor null
    bool valid = false;
    bool itemsMode = false;
    QString treeJson;  // the tree object as compact JSON
    QString root;
    QString displayName;
    int entryCount = 0;
    int topLevelCount = 0;
    qint64 totalBytes = 0;
};

struct OfferTreeItem {
    QString path;  // '/'-separated, relative to the tree's top folder
    quint64 size = 0;
    bool isDirectory = false;
};

struct VirtualFileEntry {
    QString relativePath;  // '\'-separated, as a paste target is given it
    QString sourcePath;    // the device's '/'-separated path; empty for flat files and the top folder
    qint64 size = 0;
    bool isDirectory = false;
    int fileIndex = -1;  // a file's own position in the list; -1 for a folder
};

std::vector<OfferedFile> parseOfferFiles(const std::string& offer);
TreeManifest parseOfferTree(const std::string& offer);
bool isValidTransferId(const QString& id, qint64 largest);
// The "folders" number found by a plain text search; saturates at the largest int.
int countOfferFolders(const std::string& offer);
QString offerRejectReason(const std::string& offer);
// The offer's total size; kMaxOfferBytes + 1 means over the limit.
qint64 offerTotalBytes(const std::string& offer);

// One name component a paste target may be given: 1..255 characters and 255 UTF-8 bytes,
// not "." or "..", no trailing '.' or space, no control character or <>:"/\|?*, and not
// a reserved device name (the shared list of path_rules.h).
bool isSafeWindowsName(const QString& name);
bool sameWindowsName(const QString& a, const QString& b);
// The entries of a tree offer; on failure `out` is left as it was.
bool buildOfferDescriptors(const QString& root, bool itemsMode, const std::vector<OfferTreeItem>& items,
                           QList<VirtualFileEntry>* out);
bool isPathUnderRoot(const QStringList& paths, const QString& folder);
// The word of a receive-side result code (the file connection's scale, -10 to -20).
QString transferErrorReason(int code);
// The word a received file's task row ends with when the file failed with `code`: a file the
// receive limits turned away says so ("limitExceeded"); any other, transferErrorReason.
QString receiveFailureReason(int code, bool overLimits);

}  // namespace koc
