// SessionViewModel: the receive-cache folders it holds, and the start-up sweep of those that
// earlier runs left behind. GUI thread only, except the sweep's own thread, which touches no
// member.
#include <QClipboard>
#include <QMimeData>
#include <QStandardPaths>
#include <QUrl>

#include "base/log.h"
#include "ui/clipboard/virtual_file_clipboard.h"
#include "ui/qt/sessionviewmodel.h"
#include "platform/thread_start.h"

QStringList SessionViewModel::clipboardLocalFiles() const {
    QStringList paths;
    // While an offer of ours is the clipboard its content is files not received yet: asking
    // for it would start their receive. Its folders are kept by their own records instead.
    if (!m_ctx.clipboard || koc::ui::VirtualFileClipboard::ownsSystemClipboard()) return paths;
    if (const QMimeData* data = m_ctx.clipboard->mimeData(QClipboard::Clipboard))
        for (const QUrl& url : data->urls())
            if (url.isLocalFile()) paths << url.toLocalFile();
    return paths;
}

bool SessionViewModel::cleanupReceiveStaging(const QString& folder) {
    if (!m_receiveCacheLeases.cleanup(folder)) return false;
    if (m_clipboardStagingFolder == folder) m_clipboardStagingFolder.clear();
    if (m_receiveStagingFolder == folder) m_receiveStagingFolder.clear();
    return true;
}

void SessionViewModel::pruneReceiveCacheLeases() {
    if (m_receiveCacheLeases.size() == 0) return;
    QStringList keep = m_retainedStagingFolders;
    if (!m_receiveStagingFolder.isEmpty()) keep << m_receiveStagingFolder;
    const QStringList removed = m_receiveCacheLeases.prune(keep, clipboardLocalFiles());
    if (removed.contains(m_clipboardStagingFolder)) m_clipboardStagingFolder.clear();
}

void SessionViewModel::startReceiveCacheSweep() {
    const QString root = koc::selectReceiveCacheRoot(QStandardPaths::writableLocation(QStandardPaths::TempLocation));
    const QStringList protectedPaths = clipboardLocalFiles();
    if (m_receiveCacheSweepThread.joinable()) m_receiveCacheSweepThread.join();
    if (root.isEmpty()) return;
    try {
        m_receiveCacheSweepThread = koc::platform::startThread([root, protectedPaths] {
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
