/*
 * Turns copied files into a flat list of entries for a transfer. The clipboard body is first split
 * into URLs; the walk then goes depth first through one item, adding a folder before its contents.
 * The entry list, byte total and file count are passed by reference through the recursion, so
 * limits apply to the sum of what has been collected and not to one folder.
 */
#include "files/local_tree.h"

#include <sys/stat.h>

#include <QDirIterator>
#include <QFileInfo>
#include <algorithm>

namespace koc {

QList<QUrl> parseGnomeCopiedFiles(const QByteArray& body) {
    QList<QByteArray> lines = body.split('\n');
    if (lines.isEmpty()) return {};
    const QByteArray verb = lines.takeFirst().trimmed();
    if (verb != "copy" && verb != "cut") return {};
    QList<QUrl> urls;
    for (const QByteArray& line : lines) {
        const QByteArray uri = line.trimmed();
        // Blank lines and lines starting with '#' carry no URI; trimming also removes the CR of
        // CRLF line ends.
        if (uri.isEmpty() || uri.startsWith('#')) continue;
        urls.push_back(QUrl::fromEncoded(uri));
    }
    return urls;
}

bool collectLocalFileTree(const QString& localPath, const QString& relativePath, std::vector<TreeEntry>& entries,
                          std::int64_t& totalBytes, int& fileCount, int depth) {
    // Tested before the item is added, so a full list refuses the next item, be it file or folder.
    if (depth > kMaxTreeDepth || entries.size() >= kMaxTreeEntries) return false;
    const QByteArray relative = relativePath.toUtf8();
    if (!isSafeRelativePath(std::string_view(relative.constData(), static_cast<std::size_t>(relative.size()))))
        return false;
    // lstat: the item itself, never what a link points to.
    struct stat st {};
    if (::lstat(QFile::encodeName(localPath).constData(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
        entries.push_back(TreeEntry{{}, relative.toStdString(), 0, true});
        QStringList children;
        // Hidden and System make the listing include dot files, FIFOs and sockets: an item the
        // walk cannot copy then refuses the copy instead of silently going missing.
        QDirIterator it(localPath, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        while (it.hasNext()) children.push_back(it.next());
        // The iterator promises no order; sorting gives the same entry order for the same folder.
        std::sort(children.begin(), children.end());
        for (const QString& child : children) {
            if (!collectLocalFileTree(child, relativePath + QLatin1Char('/') + QFileInfo(child).fileName(), entries,
                                      totalBytes, fileCount, depth + 1))
                return false;
        }
        return true;
    }
    if (S_ISREG(st.st_mode)) {
        ++fileCount;
        const std::int64_t size = std::max<std::int64_t>(st.st_size, 0);
        // Tested before the total grows; a sum exactly at the byte limit is accepted.
        if (fileCount > static_cast<int>(kMaxTreeEntries) ||
            totalBytes + size > static_cast<std::int64_t>(kMaxTransferBytes))
            return false;
        totalBytes += size;
        entries.push_back(TreeEntry{QFile::encodeName(localPath).toStdString(), relative.toStdString(),
                                    static_cast<std::uint64_t>(size), false});
        return true;
    }
    return false;  // a link, FIFO, socket or device
}

}  // namespace koc
