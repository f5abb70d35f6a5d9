// PasteFeature: the pending paste and the Control+V decision. A clipboard change that brings
// local files or folders records them; only a later Ctrl+V sends them. GUI thread only.
#include <QClipboard>
#include <QFileInfo>
#include <QMimeData>
#include <QSet>

#include "base/log.h"
#include "controller/context/controller_context.h"
#include "controller/paste/paste_feature.h"
#include "controller/transfers/interface.h"
#include "files/local_tree.h"
#include "session/version_gate.h"

namespace koc::controller {
namespace {

// The clipboard's URLs: text/uri-list, else the file manager's copied-files list.
QList<QUrl> clipboardUrls(const QMimeData* data) {
    if (!data) return {};
    if (data->hasUrls()) return data->urls();
    static const QString kCopiedFiles = QStringLiteral("x-special/gnome-copied-files");
    if (data->hasFormat(kCopiedFiles)) return parseGnomeCopiedFiles(data->data(kCopiedFiles));
    return {};
}

}  // namespace

bool PasteFeature::takeClipboardFiles() {
    const QList<QUrl> urls = clipboardUrls(ctx_.clipboard->mimeData(QClipboard::Clipboard));
    if (urls.isEmpty()) return false;

    QStringList items;
    QStringList files;
    qint64 total = 0;
    bool folder = false;
    for (const QUrl& url : urls) {
        const QString local = url.isLocalFile() ? url.toLocalFile() : QString();
        appLogVerbose(stderr, "[FilePaste] clipboard url='%s' local='%s'\n", url.toString().toUtf8().constData(),
                      local.toUtf8().constData());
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
    if (folder) {
        const bool single = items.size() == 1;
        const QString rootName = single ? QFileInfo(items.front()).fileName() : QStringLiteral("transfer-items");
        std::vector<TreeEntry> entries;
        std::int64_t treeTotal = 0;
        int fileCount = 0;
        QSet<QString> used;
        bool accepted = true;
        for (const QString& item : items) {
            const QString base = QFileInfo(item).fileName();
            QString unique = base;
            for (int n = 1; used.contains(unique.toCaseFolded()); ++n) unique = base + QStringLiteral(" (%1)").arg(n);
            used.insert(unique.toCaseFolded());
            if (!collectLocalFileTree(item, unique, entries, treeTotal, fileCount, 0)) {
                accepted = false;
                break;
            }
        }
        if (!accepted) {
            forgetPendingLocalFiles();
            showFileNotice(QStringLiteral("fileTreeLimitOrLink"));
            return true;
        }
        files.clear();
        for (const TreeEntry& e : entries)
            if (!e.isDirectory) files.push_back(QString::fromStdString(e.localPath));
        total = treeTotal;
        count = static_cast<int>(files.size());
        pendingTreeEntries_ = std::move(entries);
        pendingTreeRoots_ = items;
        pendingTreeRootName_ = rootName;
        pendingTreeSingleName_ = single ? rootName : QString();
        pendingTree_ = true;
        pendingClipboardItems_ = true;
    } else {
        clearPendingTree();
    }
    pendingPasteItems_ = items;
    ++pendingPasteSerial_;
    const bool changed = files != pendingFiles_ || count != pendingFileCount_ || total != pendingPasteBytes_;
    pendingFiles_ = files;
    pendingFileCount_ = count;
    pendingPasteBytes_ = total;
    if (changed && count > 0)
        appLog(stderr, "[FilePaste] pending %d file(s), %lld bytes\n", count, static_cast<long long>(total));
    // The hint to paste the last upload on the device is over once the user copies something
    // new here: while it showed, Ctrl+V went to the device as keys and the new files would
    // never be sent.
    dismissManualPasteHint();
    // Also for an unchanged copy: the session view restarts its hint on every signal.
    emit pendingFileCountChanged();
    return true;
}

void PasteFeature::clearPendingPaste() {
    const bool had = pendingFileCount_ != 0 || pendingTree_;
    pendingPasteItems_.clear();
    if (!had) return;
    forgetPendingLocalFiles();
}

void PasteFeature::forgetPendingLocalFiles() {
    ++pendingPasteSerial_;
    pendingFiles_.clear();
    pendingFileCount_ = 0;
    pendingPasteBytes_ = 0;
    clearPendingTree();
    pendingPasteItems_.clear();
    emit pendingFileCountChanged();
}

void PasteFeature::clearPendingTree() {
    pendingTreeEntries_.clear();
    pendingTreeRoots_.clear();
    pendingTreeRootName_.clear();
    pendingTreeSingleName_.clear();
    pendingTree_ = false;
    pendingClipboardItems_ = false;
}

void PasteFeature::cancelPendingFilePaste() {
    clipboardGeneration_ = 0;
    forgetPendingLocalFiles();
}

int PasteFeature::pendingPasteItemCount() const {
    if (phase_ == 1 || phase_ == 2) return 0;
    return static_cast<int>(pendingPasteItems_.size());
}

bool PasteFeature::runningPasteOwnsPending() const {
    return (phase_ == 1 || phase_ == 2) && pendingPasteSerial_ == pasteTakenSerial_;
}

int PasteFeature::fileCountLimit() const {
    constexpr int kFolderOrCurrentDevice = 20;
    constexpr int kOlderDevice = 10;
    if (pendingTree_) return kFolderOrCurrentDevice;
    // Devices from 1.3.0 on take as many files as a folder; an unreadable version is older.
    const auto version = session::parseVersionTriple(needs_.serverVersion().toStdString());
    return version && *version >= session::VersionTriple{1, 3, 0} ? kFolderOrCurrentDevice : kOlderDevice;
}

PasteInterface::CtrlV PasteFeature::takeCtrlV() {
    // A notice keeps Ctrl+V for the device (the user's paste there of what was staged),
    // except the end of a failed or cancelled paste: the press is then decided as any other,
    // and a copy kept or made since is pasted.
    if (!localPastePending() || (phase_ != 0 && !(phase_ == 3 && unsentPasteNotice_))) return CtrlV::NotTaken;
    if (crossnet_.crossNetworkMode()) {
        ctx_.setStatus(QStringLiteral("File transfer is not available in cross-network sessions"), false);
        return CtrlV::TakenSwallowRelease;
    }
    if (transfers_.token.isEmpty()) return CtrlV::NotTaken;
    if (pendingFileCount_ <= fileCountLimit() && pendingPasteBytes_ <= kMaxPasteBytes) {
        if (phase_ == 3) endNotice();
        startPendingFilePaste();
        return CtrlV::Taken;
    }
    appLog(stderr, "[FilePaste] limit exceeded: %d files / %lld bytes, Ctrl+V swallowed\n", pendingFileCount_,
           static_cast<long long>(pendingPasteBytes_));
    forgetPendingLocalFiles();
    showFileNotice(QStringLiteral("fileLimitExceeded"));
    return CtrlV::Taken;
}

}  // namespace koc::controller
