/*
 * Creates the offered files and folders on disk and keeps matching lists of their entries and
 * local paths, in the order of the items.
 */
#include "clipboard_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace koc::test {

OfferFiles::OfferFiles(const std::vector<OfferItem>& items) {
    for (const OfferItem& item : items) {
        // Offers use backslashes, the local disk slashes.
        const QString local = dir_.filePath(QString(item.relativePath).replace(QLatin1Char('\\'), QLatin1Char('/')));
        VirtualFileEntry e;
        e.relativePath = item.relativePath;
        e.isDirectory = item.size < 0;
        e.size = e.isDirectory ? 0 : item.size;
        e.fileIndex = e.isDirectory ? -1 : static_cast<int>(entries_.size());
        if (e.isDirectory) {
            QDir().mkpath(local);
        } else {
            QDir().mkpath(QFileInfo(local).path());
            QFile f(local);
            if (f.open(QIODevice::WriteOnly)) f.write(QByteArray(static_cast<int>(item.size), 'x'));
        }
        entries_.push_back(e);
        paths_.push_back(local);
    }
}

}  // namespace koc::test
