#pragma once
// The local side of a paste: the file list of a clipboard and the walk of a copied folder.
// The walk refuses the whole copy on any link, FIFO, socket or device, on a name the device
// could not take, and past its limits: 32 levels, 20 entries, 20 files, 200 MiB. GUI thread
// (it runs inside the clipboard signal), bounded by those limits.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <vector>

#include "files/path_rules.h"

namespace koc {

inline constexpr int kMaxTreeDepth = 32;

// The URLs of an "x-special/gnome-copied-files" body: a first line "copy" or "cut" (a cut is
// taken as a copy), then one URI per line. Empty for any other first line.
QList<QUrl> parseGnomeCopiedFiles(const QByteArray& body);

// Appends the item at `localPath` (inside the tree at `relativePath`) and everything below
// it to `entries`. False when the copy must be refused; the caller then drops the entries.
bool collectLocalFileTree(const QString& localPath, const QString& relativePath, std::vector<TreeEntry>& entries,
                          std::int64_t& totalBytes, int& fileCount, int depth);

}  // namespace koc
