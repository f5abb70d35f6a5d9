// SessionViewModel: the pending paste. A clipboard change that brings local files or folders
// records them; only a later Ctrl+V sends them. GUI thread only.
#include <QClipboard>
#include <QFileInfo>
#include <QMimeData>
#include <QSet>

#include "base/log.h"
#include "files/local_tree.h"
#include "ui/qt/sessionviewmodel.h"

namespace {

// The clipboard's URLs: text/uri-list, else the file manager's copied-files list.
QList<QUrl> clipboardUrls(const QMimeData* data) {
    // A null mime object gives an empty list, the same answer as a clipboard without URLs, so
    // takeClipboardFiles() needs no null check.
    if (!data) return {};
    if (data->hasUrls()) return data->urls();
    static const QString kCopiedFiles = QStringLiteral("x-special/gnome-copied-files");
    if (data->hasFormat(kCopiedFiles)) return koc::parseGnomeCopiedFiles(data->data(kCopiedFiles));
    return {};
}

}  // namespace

// Returns true whenever the clipboard held URLs, even if none was local or the tree was refused.
// False means there were no URLs, and an earlier pending paste is then left as it was.
bool SessionViewModel::takeClipboardFiles() {
    const QList<QUrl> urls = clipboardUrls(m_ctx.clipboard->mimeData(QClipboard::Clipboard));
    if (urls.isEmpty()) return false;

    QStringList items;
    QStringList files;
    qint64 total = 0;
    bool folder = false;
    for (const QUrl& url : urls) {
        const QString local = url.isLocalFile() ? url.toLocalFile() : QString();
        koc::appLogVerbose(stderr, "[FilePaste] clipboard url='%s' local='%s'\n", url.toString().toUtf8().constData(),
                           local.toUtf8().constData());
        // Non-local URLs are skipped one by one; if nothing remains, the old pending paste is
        // cleared below.
        if (local.isEmpty()) continue;
        items.push_back(local);
        const QFileInfo info(local);
        if (info.isDir()) {
            folder = true;
        } else {
            files.push_back(local);
            total += info.size();
        }
    }
    std::fflush(stderr);
    if (items.isEmpty()) {
        clearPendingPaste();
        return true;
    }

    int count = static_cast<int>(files.size());
    // One folder among the items turns the whole copy into a tree: the plain list and its byte sum
    // are then replaced by what the walk finds.
    if (folder) {
        const bool single = items.size() == 1;
        const QString rootName = single ? QFileInfo(items.front()).fileName() : QStringLiteral("transfer-items");
        std::vector<koc::TreeEntry> entries;
        std::int64_t treeTotal = 0;
        int fileCount = 0;
        QSet<QString> used;
        bool accepted = true;
        for (const QString& item : items) {
            const QString base = QFileInfo(item).fileName();
            QString unique = base;
            // Items from different directories can share a name, and case is ignored so that names
            // differing only in case stay distinct. After "a.txt", a copied "A.txt" becomes "A.txt
            // (1)"; the suffix follows the extension.
            for (int n = 1; used.contains(unique.toCaseFolded()); ++n) unique = base + QStringLiteral(" (%1)").arg(n);
            used.insert(unique.toCaseFolded());
            if (!koc::collectLocalFileTree(item, unique, entries, treeTotal, fileCount, 0)) {
                accepted = false;
                break;
            }
        }
        // A single refused item drops the entire copy, including any earlier pending paste, so a
        // partial tree is never left pending.
        if (!accepted) {
            forgetPendingLocalFiles();
            setFilePasteFailure(QStringLiteral("fileTreeLimitOrLink"));
            return true;
        }
        // Only non-directory entries are listed and counted. A copy of empty folders therefore
        // ends with a count of 0 while m_pendingTree is true.
        files.clear();
        for (const koc::TreeEntry& e : entries)
            if (!e.isDirectory) files.push_back(QString::fromStdString(e.localPath));
        total = treeTotal;
        count = static_cast<int>(files.size());
        m_pendingTreeEntries = std::move(entries);
        m_pendingTreeRoots = items;
        m_pendingTreeRootName = rootName;
        m_pendingTreeSingleName = single ? rootName : QString();
        m_pendingTree = true;
        m_pendingClipboardItems = true;
    } else {
        // Plain files must not inherit the tree of an earlier folder copy.
        clearPendingTree();
    }
    m_pendingPasteItems = items;
    ++m_pendingPasteSerial;
    // Compared before the members are overwritten; the result gates only the log line.
    const bool changed = files != m_pendingFiles || count != m_pendingFileCount || total != m_pendingPasteBytes;
    m_pendingFiles = files;
    m_pendingFileCount = count;
    m_pendingPasteBytes = total;
    if (changed && count > 0)
        koc::appLog(stderr, "[FilePaste] pending %d file(s), %lld bytes\n", count, static_cast<long long>(total));
    // The hint to paste the last upload on the device is over once the user copies something
    // new here: while it showed, Ctrl+V went to the device as keys and the new files would
    // never be sent.
    dismissManualPasteHint();
    // Also for an unchanged copy: the session view restarts its hint on every signal.
    emit pendingFileCountChanged();
    return true;
}

void SessionViewModel::clearPendingPaste() {
    // The count alone would miss a pending tree of empty folders. With neither set, no signal is
    // sent and the serial stays the same.
    const bool had = m_pendingFileCount != 0 || m_pendingTree;
    m_pendingPasteItems.clear();
    if (!had) return;
    forgetPendingLocalFiles();
}

// Resets and signals unconditionally. The serial moves here as well as on each recorded copy, so a
// number noted earlier no longer matches.
void SessionViewModel::forgetPendingLocalFiles() {
    ++m_pendingPasteSerial;
    m_pendingFiles.clear();
    m_pendingFileCount = 0;
    m_pendingPasteBytes = 0;
    clearPendingTree();
    m_pendingPasteItems.clear();
    emit pendingFileCountChanged();
}

void SessionViewModel::clearPendingTree() {
    m_pendingTreeEntries.clear();
    m_pendingTreeRoots.clear();
    m_pendingTreeRootName.clear();
    m_pendingTreeSingleName.clear();
    m_pendingTree = false;
    m_pendingClipboardItems = false;
}

// Skips the check in clearPendingPaste(), so the serial advances and the signal is sent even when
// nothing was pending.
void SessionViewModel::cancelPendingFilePaste() {
    m_pasteClipboardGeneration = 0;
    forgetPendingLocalFiles();
}
