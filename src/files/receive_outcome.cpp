/*
 * Turns the records and counts of a finished receive into a verdict, then into a phase and a
 * message, and pairs received paths with clipboard entries. judgeReceive comes first, and its
 * outcome feeds mayPublish; the phase and message functions also need to know whether publication
 * then took place. Nothing is kept between calls. Apart from an lstat that looks for empty
 * folders, the answers depend on the arguments alone.
 */
#include "files/receive_outcome.h"

#include <sys/stat.h>

#include <algorithm>

namespace koc {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// The root of a tree is recorded as a folder with an empty relative path; its children carry paths
// relative to it.
bool isRootRecord(const ReceivedFile& r) { return r.isDirectory && r.relativePath.empty(); }

bool isPlainFolder(const QString& path) {
    struct stat st {};
    // lstat does not follow links, so a link to a folder is refused, as is a path that does not
    // exist.
    return ::lstat(path.toLocal8Bit().constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

ReceiveOutcome judgeReceive(const ReceiveFacts& facts) {
    ReceiveOutcome out;
    const std::vector<ReceivedFile> none;
    // A null record list is treated as an empty one.
    const std::vector<ReceivedFile>& files = facts.files ? *facts.files : none;
    const bool flat = !facts.tree;
    for (const ReceivedFile& r : files) {
        if (r.isDirectory) {
            if (!facts.itemsMode || r.relativePath.empty()) out.topFolder = q(r.path);
            if (facts.tree && r.relativePath.empty()) out.treeDelivered = true;
        } else {
            ++out.fileCount;
            // Files of a tree are not listed singly, because the folder or the top-level items
            // added below already cover them.
            if (flat) out.urls << q(r.path);
        }
    }
    // In items mode the pieces directly below the root are offered, not the root itself: "a.txt"
    // and "docs" are listed, "docs/b.txt" is not because of its slash.
    if (out.treeDelivered && facts.itemsMode) {
        for (const ReceivedFile& r : files)
            if (!r.relativePath.empty() && r.relativePath.find('/') == std::string::npos) out.urls << q(r.path);
    } else if (!out.topFolder.isEmpty()) {
        out.urls << out.topFolder;
    }
    out.complete = out.fileCount == facts.fileRowCount && (flat || (out.treeDelivered && !out.topFolder.isEmpty()));
    // A flat receive is measured against what arrived, a tree against what was asked for. With 5
    // rows, 3 files here and 3 reported by the device, a flat receive is confirmed though not
    // complete, while a tree is not confirmed.
    out.confirmed = facts.result == 0 && facts.remoteFileCount == (flat ? out.fileCount : facts.fileRowCount);
    out.emptyTree = out.treeDelivered && out.fileCount == 0 && facts.onlyTreeItem;
    // Confirmation is not part of success: a complete receive that the device did not confirm
    // still succeeds and gets the unconfirmed message later.
    out.success = !facts.treePartial &&
                  (out.complete || (out.emptyTree && facts.result == 0 && facts.remoteFileCount == 0));
    return out;
}

// Success alone is not enough, since an empty tree can succeed without being complete;
// completeness and confirmation are therefore tested again.
bool mayPublish(const ReceiveFacts& facts, const ReceiveOutcome& outcome) {
    // A cancel is sticky: what arrived after it is never handed on.
    return !facts.cancelled && outcome.success && facts.result == 0 && outcome.confirmed && outcome.complete &&
           (!facts.tree || outcome.treeDelivered);
}

int receivePhaseAfter(const ReceiveFacts& facts, const ReceiveOutcome& outcome, bool published) {
    // A partly published tree outranks a cancel. receiveMessageAfter tests in the same order, so
    // phase and message agree.
    if (facts.treePartial) return 3;
    if (facts.cancelled) return 4;
    return outcome.success && published ? 2 : 3;
}

QString receiveMessageAfter(const ReceiveFacts& facts, const ReceiveOutcome& outcome, bool published) {
    if (facts.treePartial) return QStringLiteral("fileReceiveItemsPublishPartial");
    if (facts.cancelled) return QStringLiteral("fileReceiveCancelled");
    if (outcome.success && outcome.confirmed)
        return !published          ? QStringLiteral("fileReceiveFailed")
               : facts.itemsMode ? QStringLiteral("fileReceiveItemsDone")
                                 : QStringLiteral("fileReceiveDone");
    if (outcome.success) return QStringLiteral("fileReceiveUnconfirmed");
    const bool anyRecord = facts.files && !facts.files->empty();
    // Nothing arrived and the limits turned files away: the receive was refused as an offer
    // over the limits is, and says so.
    if (!anyRecord && facts.result == 0 && facts.limitRefusals > 0) return QStringLiteral("fileLimitExceeded");
    // With 3 of 5 flat files here, a device count of 3 gives the partial message and a count of 2
    // the unconfirmed one.
    if (anyRecord)
        return facts.remoteFileCount == outcome.fileCount ? QStringLiteral("fileReceivePartial")
                                                           : QStringLiteral("fileReceiveUnconfirmed");
    // Reached when no file or folder was recorded. Results without a word of their own, such as -1
    // and -5, take the general failure.
    switch (facts.result) {
    case -2: return QStringLiteral("fileReceiveNetworkFailed");
    case -4: return QStringLiteral("fileReceiveTimeout");
    case -3: return QStringLiteral("fileReceiveAuthFailed");
    default: return QStringLiteral("fileReceiveFailed");
    }
}

QStringList matchReceivedToEntries(const QList<VirtualFileEntry>& entries, const QStringList& ids,
                                   const std::vector<ReceivedFile>& files, bool tree, bool itemsMode, bool* allMatched) {
    QStringList paths;
    std::vector<bool> matched(static_cast<std::size_t>(entries.size()), false);
    // One empty string per entry keeps the list aligned with the entries; an entry that finds no
    // file keeps its empty string.
    for (qsizetype i = 0; i < entries.size(); ++i) paths << QString();
    for (const ReceivedFile& r : files) {
        const QString relative = q(r.relativePath);
        for (qsizetype i = 0; i < entries.size(); ++i) {
            const VirtualFileEntry& e = entries[i];
            // An entry is used once and a record stops at the first entry it fits, so two alike
            // entries need two records.
            if (matched[static_cast<std::size_t>(i)] || e.isDirectory != r.isDirectory) continue;
            if (!e.isDirectory && e.size != static_cast<qint64>(r.size)) continue;
            bool fits;
            // value() tolerates an index past the end of ids. In a tree, an entry with a source
            // path is compared by path, and one without stands for the root, which counts only
            // outside items mode.
            if (!tree) fits = !e.isDirectory && e.fileIndex >= 0 && q(r.id) == ids.value(e.fileIndex);
            else if (!e.sourcePath.isEmpty()) fits = sameWindowsName(e.sourcePath, relative.toCaseFolded());
            else fits = !itemsMode && isRootRecord(r);
            if (!fits) continue;
            paths[i] = q(r.path);
            matched[static_cast<std::size_t>(i)] = true;
            break;
        }
    }
    if (tree && !itemsMode) {
        // Folders that hold nothing of their own have no record: they stand below the root.
        QString root;
        for (const ReceivedFile& r : files)
            if (isRootRecord(r)) {
                root = q(r.path);
                break;
            }
        for (qsizetype i = 0; !root.isEmpty() && i < entries.size(); ++i) {
            const VirtualFileEntry& e = entries[i];
            if (matched[static_cast<std::size_t>(i)] || !e.isDirectory || e.sourcePath.isEmpty()) continue;
            // For a root of "/x/Photos" and a source path of "2024/raw" this tries
            // "/x/Photos/2024/raw", and the path is used only if a real folder stands there.
            const QString candidate = root + QLatin1Char('/') + e.sourcePath;
            if (!isPlainFolder(candidate)) continue;
            paths[i] = candidate;
            matched[static_cast<std::size_t>(i)] = true;
        }
    }
    // An empty entry list gives true, as all_of does on an empty range.
    if (allMatched) *allMatched = std::all_of(matched.begin(), matched.end(), [](bool m) { return m; });
    return paths;
}

}  // namespace koc
