#pragma once
// Every entry below a folder (files, folders, links, special files, hidden ones), as paths
// relative to it, sorted: what a test compares to prove nothing else was written there.

#include <QDir>
#include <QDirIterator>
#include <QString>
#include <QStringList>

namespace koc::test {

inline QStringList relativeListing(const QString& dir) {
    QStringList out;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) out << QDir(dir).relativeFilePath(it.next());
    out.sort();
    return out;
}

}  // namespace koc::test
