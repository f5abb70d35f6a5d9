// ReceiveFeature: construction, the clipboard change it absorbs, the connection's end and the
// facade's teardown steps, and the user's cancel of a receive. GUI thread only.
#include "controller/receive/receive_feature.h"

#include <QStandardPaths>

#include "controller/context/controller_context.h"
#include "controller/transfers/interface.h"
#include "files/receive_outcome.h"
#include "files/receive_worker.h"
#include "clipboard/offer_mount.h"
#include "clipboard/shell_progress.h"
#include "clipboard/virtual_file_clipboard.h"

namespace koc::controller {

ReceiveFeature::ReceiveFeature(ControllerContext& ctx, FileTransfers& transfers, const CrossNetworkInterface& crossnet,
                               PasteInterface& paste, Needs needs)
    : ctx_(ctx), transfers_(transfers), crossnet_(crossnet), paste_(paste), needs_(std::move(needs)) {}

ReceiveFeature::~ReceiveFeature() = default;

void ReceiveFeature::setFileMountOptions(const platform::FileMount::Options& options) {
    mountOptions_ = options;
    offerMount_.reset();
    offerMountTried_ = false;
}

std::shared_ptr<ui::OfferMount> ReceiveFeature::offerMount() {
    if (!offerMountTried_) {
        offerMountTried_ = true;
        platform::FileMount::Options options = mountOptions_;
        if (options.fallbackRoot.empty())
            options.fallbackRoot =
                koc::selectReceiveCacheRoot(QStandardPaths::writableLocation(QStandardPaths::TempLocation)).toStdString();
        offerMount_ = ui::OfferMount::shared(options);
    }
    // One lost since the last offer (unmounted from outside) is mounted again first.
    return offerMount_ && offerMount_->serving() ? offerMount_ : nullptr;
}

void ReceiveFeature::releaseMountFolder(const std::shared_ptr<ui::VirtualFileClipboard>& clipboard) {
    if (offerMount_ && clipboard) offerMount_->releaseUnreceived(clipboard->state->mountFolder);
}

void ReceiveFeature::start() {
    progressWindow_ = std::make_unique<ui::ShellProgress>();
    if (ctx_.clipboard) startReceiveCacheSweep();
}

bool ReceiveFeature::absorbClipboardChange() {
    if (offerClipboard_) {
        // Our own offer took the clipboard: reading it now would start that offer's receive.
        if (offerClipboard_->isCurrent()) return true;
        ++offerGeneration_;
        offerClipboard_->cancel();
        releaseMountFolder(offerClipboard_);
        offerClipboard_.reset();
    }
    if (ui::VirtualFileClipboard::ownsSystemClipboard()) return true;
    // Files received from the device coming back are not a new paste.
    const QStringList local = clipboardLocalFiles();
    for (const QString& path : local)
        if (cacheLeases_.holdsPathOf(path)) {
            pruneReceiveCacheLeases();
            return true;
        }
    pruneReceiveCacheLeases();
    return false;
}

void ReceiveFeature::dropClipboards() {
    ++offerGeneration_;
    if (offerClipboard_) {
        // A virtual clipboard whose files arrived stays pasteable; any other is taken back.
        const bool complete = offerClipboard_->isComplete();
        offerClipboard_->fail();  // wakes the mount's waiting reads with EIO
        if (!complete) offerClipboard_->uninstall();
        releaseMountFolder(offerClipboard_);
        offerClipboard_.reset();
    }
    if (receivingClipboard_) {
        receivingClipboard_->fail();
        receivingClipboard_.reset();
    }
}

void ReceiveFeature::reapWorkers() {
    // Cancelled, the workers end their waits at once; one still winding down (a connect to a
    // far host) is not waited for on this thread: its results carry the old generation, and
    // the next start or the destructor joins it.
    reapReceiveThread();
    reapTargetThread();
    if (!stagingFolder_.isEmpty()) cleanupReceiveStaging(stagingFolder_);
}

void ReceiveFeature::resetDisplay() {
    resetReceiveProgress();
    pruneReceiveCacheLeases();
}

void ReceiveFeature::endTargetRequest() {
    // The request it belonged to is over with its connection.
    if (!targetBusy_) return;
    targetBusy_ = false;
    emit receiveTargetBusyChanged();
}

void ReceiveFeature::stopProgressWindow() {
    if (progressWindow_) progressWindow_->stop();
}

void ReceiveFeature::shutDownClipboards() {
    ++offerGeneration_;
    if (offerClipboard_) {
        offerClipboard_->fail();
        offerClipboard_->uninstall();
        releaseMountFolder(offerClipboard_);
        offerClipboard_.reset();
    }
    if (receivingClipboard_) {
        receivingClipboard_->cancel();
        receivingClipboard_->fail();
    }
}

void ReceiveFeature::joinSweep() {
    if (sweepThread_.joinable()) sweepThread_.join();
}

void ReceiveFeature::joinTargetWorker() {
    if (targetThread_.joinable()) targetThread_.join();
}

void ReceiveFeature::joinWorker() {
    if (worker_.joinable()) worker_.join();
}

void ReceiveFeature::cancelReceive() {
    showReceiveEnd(4, QStringLiteral("fileReceiveCancelled"));
    const std::uint64_t generation = transfers_.generation.load();
    for (int i = 0; i < static_cast<int>(transfers_.items.size()); ++i) {
        const QString& phase = transfers_.items[static_cast<std::size_t>(i)].phase;
        if (phase == QLatin1String("preparing") || phase == QLatin1String("transferring") ||
            phase == QLatin1String("verifying"))
            transfers_.setItemPhase(generation, i, "cancelled", "cancelled");
    }
}

}  // namespace koc::controller
