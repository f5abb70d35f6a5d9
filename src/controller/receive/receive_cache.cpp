// ReceiveFeature: the receive-cache folders it holds, and the start-up sweep of those that
// earlier runs left behind. GUI thread only, except the sweep's own thread, which touches no
// member.
#include <QClipboard>
#include <QMimeData>
#include <QStandardPaths>
#include <QUrl>

#include "base/log.h"
#include "clipboard/offer_mount.h"
#include "clipboard/virtual_file_clipboard.h"
#include "controller/context/controller_context.h"
#include "controller/receive/receive_feature.h"
#include "platform/thread_start.h"

namespace koc::controller {

QStringList ReceiveFeature::clipboardLocalFiles() const {
    QStringList paths;
    // While an offer of ours is the clipboard its content is files not received yet: asking
    // for it would start their receive. Its folders are kept by their own records instead.
    if (!ctx_.clipboard || koc::ui::VirtualFileClipboard::ownsSystemClipboard()) return paths;
    if (const QMimeData* data = ctx_.clipboard->mimeData(QClipboard::Clipboard))
        for (const QUrl& url : data->urls())
            if (url.isLocalFile()) paths << url.toLocalFile();
    return paths;
}

bool ReceiveFeature::cleanupReceiveStaging(const QString& folder) {
    if (!cacheLeases_.cleanup(folder)) return false;
    if (offerMount_) offerMount_->cacheFolderRemoved(folder);
    if (clipboardStagingFolder_ == folder) clipboardStagingFolder_.clear();
    if (stagingFolder_ == folder) stagingFolder_.clear();
    return true;
}

void ReceiveFeature::pruneReceiveCacheLeases() {
    if (cacheLeases_.size() == 0) return;
    QStringList keep = retainedStagingFolders_;
    if (!stagingFolder_.isEmpty()) keep << stagingFolder_;
    const QStringList removed = cacheLeases_.prune(keep, clipboardLocalFiles());
    if (removed.contains(clipboardStagingFolder_)) clipboardStagingFolder_.clear();
    if (offerMount_)
        for (const QString& folder : removed) offerMount_->cacheFolderRemoved(folder);
}

void ReceiveFeature::startReceiveCacheSweep() {
    const QString root = koc::selectReceiveCacheRoot(QStandardPaths::writableLocation(QStandardPaths::TempLocation));
    const QStringList protectedPaths = clipboardLocalFiles();
    if (sweepThread_.joinable()) sweepThread_.join();
    if (root.isEmpty()) return;
    try {
        sweepThread_ = koc::platform::startThread([root, protectedPaths] {
            try {
                koc::sweepReceiveCache(root, protectedPaths);
            } catch (...) {
                koc::appLog(stderr, "[FileRecv] 启动残留目录扫描失败\n");
            }
        });
    } catch (const std::system_error&) {
        // Without the sweep the folders wait for the next start; nothing else depends on it.
        koc::appLog(stderr, "[FileRecv] 启动残留目录扫描失败\n");
    }
}

}  // namespace koc::controller
