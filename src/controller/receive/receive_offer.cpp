// ReceiveFeature: files the device offers. CLIPFILE_OFFER is judged, an accepted offer
// becomes the pending offer and goes on the system clipboard as a virtual clipboard; a paste
// target's first read reaches the GUI thread here and starts the receive, or is retried while
// another transfer is busy. GUI thread only, except the first half of the content request,
// which runs on a selection request thread and only posts.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTimer>

#include "base/json.h"
#include "base/log.h"
#include "clipboard/offer_mount.h"
#include "clipboard/virtual_file_clipboard.h"
#include "controller/context/controller_context.h"
#include "controller/context/gui_mailbox.h"
#include "controller/receive/receive_feature.h"
#include "controller/crossnet/interface.h"
#include "controller/paste/interface.h"
#include "controller/transfers/interface.h"

namespace koc::controller {

namespace {

// Each attempt that still finds another transfer busy arms the next one, so a waiting paste is
// retried about twice a second until it starts, fails or its offer goes.
constexpr int kRetryMs = 500;

}  // namespace

// Takes the current offer off the clipboard and forgets its object. The pointer is reset last
// because the calls before it still need the object; afterwards a late request or retry that
// compares itself with offerClipboard_ no longer matches. The pending ids, rows and hint are left
// alone, so callers clear or overwrite them.
void ReceiveFeature::dropOfferClipboard() {
    if (!offerClipboard_) return;
    offerClipboard_->cancel();
    offerClipboard_->uninstall();
    releaseMountFolder(offerClipboard_);
    offerClipboard_.reset();
}

void ReceiveFeature::refuseOffer(const QString& key) {
    // The offer it replaced can no longer be pasted: its clipboard object is gone.
    clearPendingOffer();
    paste_.showFileNotice(key);
}

// Judges one offer body in a fixed order: tree manifest, the device's own reject reason, size
// limits, then files or tree, and last an offer with neither. The generation goes up and the old
// clipboard is dropped before anything is judged, so a refused offer also ends the previous one,
// and requests or retries stamped with the older generation come to nothing.
void ReceiveFeature::onFileOffer(std::string_view body) {
    ++offerGeneration_;
    dropOfferClipboard();
    const std::string text(body);
    const std::vector<koc::OfferedFile> files = koc::parseOfferFiles(text);
    const koc::TreeManifest tree = koc::parseOfferTree(text);
    // A manifest that is present but not valid refuses the whole offer here, so the offer cannot
    // fall back to the flat files listed beside it.
    if (tree.present && !tree.valid) {
        koc::appLog(stderr, "[FileCh] OFFER rejected (invalid tree manifest)\n");
        refuseOffer(QStringLiteral("fileOfferInvalid"));
        return;
    }
    const QString reason = koc::offerRejectReason(text);
    if (reason == QLatin1String("limit")) {
        koc::appLog(stderr, "[FileCh] OFFER rejected (transfer limit)\n");
        refuseOffer(QStringLiteral("fileLimitExceeded"));
        return;
    }
    if (reason == QLatin1String("source-unavailable")) {
        koc::appLog(stderr, "[FileCh] OFFER rejected (source unavailable)\n");
        refuseOffer(QStringLiteral("fileOfferSourceUnavailable"));
        return;
    }
    // A reason this code does not know still refuses the offer, under the general notice, instead
    // of being taken as no reason at all.
    if (!reason.isEmpty()) {
        koc::appLog(stderr, "[FileCh] OFFER rejected (unsupported reason)\n");
        refuseOffer(QStringLiteral("fileOfferInvalid"));
        return;
    }
    if (!files.empty()) {
        const qint64 total = koc::offerTotalBytes(text);
        // Both limits are inclusive: exactly kMaxOfferEntries files or exactly kMaxOfferBytes
        // bytes still pass. A tree offered without flat files does not come through here; its byte
        // total is held against the same limit when the clipboard is installed.
        if (files.size() > static_cast<std::size_t>(koc::kMaxOfferEntries) || total > koc::kMaxOfferBytes) {
            koc::appLogVerbose(stderr, "[FileCh] OFFER over limit: %d files / %lld bytes\n",
                               static_cast<int>(files.size()), static_cast<long long>(total));
            refuseOffer(QStringLiteral("fileLimitExceeded"));
            return;
        }
        acceptOffer(files, tree, body);
        return;
    }
    if (tree.valid) {
        acceptOffer(files, tree, body);
        return;
    }
    // An empty offer withdraws the previous one; one that names folders it cannot describe is refused.
    if (koc::countOfferFolders(text) >= 1) refuseOffer(QStringLiteral("fileOfferFolderUnsupported"));
    else clearPendingOffer();
}

// Turns a judged offer into the pending state and then installs its clipboard. Ids, rows and byte
// total must be filled in first, because the install checks the files against them. The change
// signal comes last, so listeners see the final hint, including the one for a failed install.
void ReceiveFeature::acceptOffer(const std::vector<koc::OfferedFile>& files, const koc::TreeManifest& tree,
                                   std::string_view body) {
    offerIds_.clear();
    offerTasks_.clear();
    // This string doubles as the tree flag: installVirtualOfferClipboard and startFileReceive take
    // an empty one to mean a flat offer.
    offerTreeJson_ = tree.valid ? tree.treeJson : QString();
    // One batch id is shared by the rows of the offer. startFileReceive takes it over from the
    // first row, so the receive runs under the same id the pending offer was given.
    const QString batchId = transfers_.tasks.nextBatchId(QStringLiteral("download"));
    const auto row = [&](const QString& itemId, const QString& name, const QString& kind, qint64 total) {
        koc::FileTask task;
        task.itemId = itemId;
        task.taskId = transfers_.tasks.nextTaskId();
        task.batchId = batchId;
        task.name = name;
        task.direction = QStringLiteral("download");
        task.kind = kind;
        task.sourcePathKind = task.targetPathKind = QStringLiteral("unknown");
        task.totalBytes = std::max<qint64>(total, 0);
        task.phase = QStringLiteral("queued");
        task.result = QStringLiteral("pending");
        return task;
    };
    if (!files.empty()) {
        for (const koc::OfferedFile& f : files) {
            // Ids and rows grow in step, so one index names the same file in files, offerIds_ and
            // offerTasks_.
            offerIds_ << f.id;
            offerTasks_.push_back(row(f.id, f.name, QStringLiteral("file"), f.size));
        }
        offerBytes_ = koc::offerTotalBytes(std::string(body));
        // A valid tree that comes with flat files counts its top-level entries, not its files: one
        // folder holding 40 files gives 1. The count is at least 1 even if the manifest reports no
        // top-level entry.
        offerCount_ = tree.valid ? std::max(1, tree.topLevelCount) : static_cast<int>(files.size());
    } else {
        QString name = tree.displayName;
        // Only a single-root tree gets a substitute name, its root or "folder". In items mode an
        // empty display name stays empty.
        if (name.isEmpty() && !tree.itemsMode) name = tree.root.isEmpty() ? QStringLiteral("folder") : tree.root;
        // The whole tree is one row under the fixed item id "tree", which finishFileReceive looks
        // for when it gathers its facts. Its kind is "batch", so the install does not count it as
        // a file row.
        koc::FileTask task = row(QStringLiteral("tree"), name, QStringLiteral("batch"), tree.totalBytes);
        task.treeBatchId = QString::fromStdString(
            koc::jsonString(offerTreeJson_.toStdString(), "batch").value_or(std::string()));
        task.itemCount = static_cast<std::uint32_t>(tree.itemsMode ? tree.topLevelCount : tree.entryCount);
        offerTasks_.push_back(task);
        offerBytes_ = tree.totalBytes;
        offerCount_ = std::max(1, tree.topLevelCount);
    }
    offerHint_ = pendingOfferHintText();
    installVirtualOfferClipboard(files, offerTreeJson_);
    if (!offerClipboard_) offerHint_ = QStringLiteral("fileOfferClipboardInstallFailed");
    // The device's copy now holds the clipboard, so the local files copied before it are no
    // longer what the user copied last: a Ctrl+V must not upload them. (The clipboard handler
    // ignores the change our own offer makes.) A paste still sending keeps its record until it
    // ends; what it sends is in its job. A copy made here while it runs is older than the
    // device's and goes now.
    if (offerClipboard_ && paste_.localPastePending() && !paste_.runningPasteOwnsPending()) {
        koc::appLog(stderr, "[FilePaste] device copy took the clipboard; pending local files dropped\n");
        paste_.forgetPendingLocalFiles();
    }
    emit pendingOfferChanged();
}

// Signals only if something was pending, so repeated calls stay silent. The clipboard object and
// the generation are not touched: after a receive has started, the offer is no longer pending but
// its clipboard object still has to hand the files on.
void ReceiveFeature::clearPendingOffer() {
    const bool pending = !offerIds_.isEmpty() || !offerTreeJson_.isEmpty() ||
                         offerCount_ != 0 || !offerTasks_.empty() || !offerHint_.isEmpty();
    if (!pending) return;
    offerIds_.clear();
    offerTreeJson_.clear();
    offerTasks_.clear();
    offerCount_ = 0;
    offerBytes_ = 0;
    offerHint_.clear();
    emit pendingOfferChanged();
}

// Tells why a receive cannot start now, or returns an empty string when it can. The order of the
// tests matters: busy is reported before not connected, and only the busy answer makes
// onVirtualContentRequested try again later. Cross-network mode comes first, since waiting does
// not help there.
QString ReceiveFeature::pendingOfferHintText() const {
    if (crossnet_.crossNetworkMode()) return QStringLiteral("crossNetworkFilesUnsupported");
    // workerActive_ is asked besides the phase because the worker thread may still be running its
    // last steps after its result has been shown.
    if (targetBusy_ || paste_.sending() || phase_ == 1 ||
        phase_ == 4 || workerActive_.load())
        return QStringLiteral("fileOfferWaitForTransfer");
    if (ctx_.session && ctx_.authenticated.load() && !transfers_.token.isEmpty()) return QString();
    return QStringLiteral("receiveTargetNotConnected");
}

// Checks the offer against the pending rows, builds the descriptors, creates the clipboard object
// with its content callback and installs it. There is no return value: success shows as a non-null
// offerClipboard_. A refusal at any step leaves the pointer null, which acceptOffer turns into the
// install-failed hint.
void ReceiveFeature::installVirtualOfferClipboard(const std::vector<koc::OfferedFile>& files,
                                                   const QString& treeJson) {
    const auto fileRows = static_cast<unsigned long long>(
        std::count_if(offerTasks_.begin(), offerTasks_.end(),
                      [](const koc::FileTask& t) { return t.kind == QLatin1String("file"); }));
    const auto reject = [&](const char* reason) {
        koc::appLog(stderr, "[FileClip] virtual clipboard rejected reason=%s tree=%d files=%llu ids=%lld tasks=%llu bytes=%lld\n",
                    reason, treeJson.isEmpty() ? 0 : 1, static_cast<unsigned long long>(files.size()),
                    static_cast<long long>(offerIds_.size()), fileRows,
                    static_cast<long long>(offerBytes_));
        std::fflush(stderr);
    };
    // The three counts must agree. A tree without flat files has none of them: no files, no ids,
    // and a single row of kind "batch" that is not counted.
    if ((treeJson.isEmpty() && files.empty()) || files.size() > static_cast<std::size_t>(koc::kMaxOfferEntries) ||
        files.size() != static_cast<std::size_t>(offerIds_.size()) || files.size() != fileRows ||
        offerBytes_ < 0 || offerBytes_ > koc::kMaxOfferBytes)
        return reject("offer-shape");
    qint64 sum = 0;
    QSet<QString> seen;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const koc::OfferedFile& f = files[i];
        // The size is held against what is left of the limit, so the running sum cannot overflow:
        // with 10 bytes left, a file of 11 is refused before it is added.
        if (f.id.isEmpty() || f.id != offerIds_[static_cast<qsizetype>(i)] || seen.contains(f.id) ||
            f.size < 0 || f.size > koc::kMaxOfferBytes - sum)
            return reject("offer-file");
        seen.insert(f.id);
        sum += f.size;
        const bool rowFound = std::any_of(offerTasks_.begin(), offerTasks_.end(), [&](const koc::FileTask& t) {
            return t.kind == QLatin1String("file") && t.itemId == f.id && t.name == f.name && t.totalBytes == f.size;
        });
        if (!rowFound) return reject("task-mismatch");
    }
    if (sum != offerBytes_) return reject("total-size-mismatch");

    QList<koc::VirtualFileEntry> entries;
    if (!treeJson.isEmpty()) {
        const QJsonDocument doc = QJsonDocument::fromJson(treeJson.toUtf8());
        if (!doc.isObject()) return reject("tree-json");
        const QJsonObject t = doc.object();
        const bool itemsMode = t.value(QLatin1String("publishMode")).toString() == QLatin1String("items");
        std::vector<koc::OfferTreeItem> items;
        for (const QJsonValue& d : t.value(QLatin1String("dirs")).toArray()) {
            if (!d.isString()) return reject("tree-directory");
            items.push_back(koc::OfferTreeItem{d.toString(), 0, true});
        }
        for (const QJsonValue& v : t.value(QLatin1String("files")).toArray()) {
            if (!v.isObject()) return;  // the tree rules let none through; nothing to log
            const QJsonValue size = v.toObject().value(QLatin1String("size"));
            // JSON numbers arrive as doubles. A size that is not a number reads as -1, and the
            // round trip through an integer refuses fractions: 1.5 becomes 1, which no longer
            // equals 1.5.
            const double d = size.toDouble(-1);
            if (!size.isDouble() || d < 0 || d != static_cast<double>(static_cast<qint64>(d)))
                return reject("tree-file-size");
            items.push_back(koc::OfferTreeItem{v.toObject().value(QLatin1String("path")).toString(),
                                               static_cast<quint64>(d), false});
        }
        if (!koc::buildOfferDescriptors(t.value(QLatin1String("root")).toString(), itemsMode, items, &entries))
            return reject("tree-descriptors");
    } else {
        for (std::size_t j = 0; j < files.size(); ++j) {
            const koc::OfferedFile& f = files[j];
            // Two names that Windows takes as the same cannot both exist in the paste target's
            // folder, so the offer is refused as a whole rather than one file being renamed or
            // lost.
            const bool repeated = std::any_of(entries.begin(), entries.end(), [&](const koc::VirtualFileEntry& e) {
                return koc::sameWindowsName(e.relativePath, f.name);
            });
            if (!koc::isSafeWindowsName(f.name) || repeated) return reject("flat-descriptor");
            entries.push_back(koc::VirtualFileEntry{f.name, QString(), f.size, false, static_cast<int>(j)});
        }
    }

    // The callback runs on a selection request thread: it only posts. It keeps a weak
    // reference, so the object it belongs to is not kept alive by its own state.
    auto holder = std::make_shared<std::weak_ptr<koc::ui::VirtualFileClipboard>>();
    // Copied now, because offerGeneration_ belongs to the GUI thread and a newer offer raises it.
    // The copy lets the posted half notice that its offer has been replaced.
    const std::uint64_t generation = offerGeneration_;
    // The gate is captured by value, so the request thread needs nothing from the controller to
    // post. The controller's own members are read only in the inner function, once it runs on the
    // GUI thread.
    auto request = [gate = ctx_.postGate(), generation, holder, this](unsigned long long window) {
        gate->post([this, generation, holder, window] {
            const std::shared_ptr<koc::ui::VirtualFileClipboard> clipboard = holder->lock();
            if (ctx_.destroying.load() || !clipboard || generation != offerGeneration_ || clipboard != offerClipboard_)
                return;
            onVirtualContentRequested(generation, clipboard, window);
        });
    };
    koc::ui::VirtualFileClipboard::Options options;
    options.requestTimeout = std::chrono::milliseconds(transfers_.timeouts.offerRequestMs);
    options.transferTimeout = std::chrono::milliseconds(transfers_.timeouts.offerTransferMs);
    if (const std::shared_ptr<ui::OfferMount> mount = offerMount()) {
        // Served from the file mount: the list goes out at once and the first read of a
        // file's bytes asks for the content through the clipboard object, on a mount thread.
        koc::OfferContent::Options content;
        content.idleLimit = std::chrono::milliseconds(transfers_.timeouts.receiveIdleMs);
        // The mount folder is made before the clipboard object exists. Until holder is filled
        // further down, and again once the object is gone, lock() gives null and the pull answers
        // false.
        content.pull = [holder] {
            const std::shared_ptr<koc::ui::VirtualFileClipboard> clipboard = holder->lock();
            return clipboard && clipboard->requestContent(0);
        };
        std::string refused;
        ui::OfferMount::Folder folder =
            mount->add(entries, treeJson.isEmpty() ? offerIds_ : QStringList(), !treeJson.isEmpty(), std::move(content),
                       &refused);
        // A folder without content means the mount refused the entries. The offer is then dropped
        // altogether; it is not installed without the mount.
        if (!folder.content) {
            koc::appLog(stderr, "[FileClip] offer not served from the file mount: %s\n", refused.c_str());
            return reject("mount-entries");
        }
        options.mountedPaths = folder.topLevelPaths;
        options.mountedContent = folder.content;
        options.mountFolder = folder.name;
    }
    auto clipboard = std::make_shared<koc::ui::VirtualFileClipboard>(entries, std::move(request), options);
    *holder = clipboard;
    // Both holder and offerClipboard_ are set before the install, since a target may ask from
    // another thread as soon as the offer is on the clipboard, and the posted half compares the
    // two.
    offerClipboard_ = clipboard;
    std::string why;
    if (!clipboard->canServe() || !clipboard->install(&why)) {
        // The folder added to the mount above has to be released here as well, while the clipboard
        // object that names it still exists.
        clipboard->fail();
        releaseMountFolder(clipboard);
        offerClipboard_.reset();
        reject("ole-install");
        koc::appLog(stderr, "[FileCh] unable to install virtual file clipboard\n");
        return;
    }
    int dirs = 0;
    for (const koc::VirtualFileEntry& e : entries) dirs += e.isDirectory ? 1 : 0;
    koc::appLog(stderr, "[FileClip] virtual clipboard installed current=%d tree=%d descriptors=%lld files=%lld dirs=%d\n",
                clipboard->isCurrent() ? 1 : 0, treeJson.isEmpty() ? 0 : 1, static_cast<long long>(entries.size()),
                static_cast<long long>(entries.size() - dirs), dirs);
    std::fflush(stderr);
}

// Entered from the posted request and again from its own retry timer. A started receive uses up
// the pending offer, a busy one is tried again, and other results fail the clipboard object so
// that the paste target does not go on waiting for this attempt.
void ReceiveFeature::onVirtualContentRequested(std::uint64_t generation,
                                                 const std::shared_ptr<koc::ui::VirtualFileClipboard>& clipboard,
                                                 quint64 window) {
    if (!clipboard || generation != offerGeneration_ || clipboard != offerClipboard_) return;
    if (crossnet_.crossNetworkMode()) {
        clipboard->fail();
        ctx_.setStatus(QStringLiteral("File transfer is not available in cross-network sessions"), false);
        return;
    }
    const auto retryHint = [this] {
        // A target may ask many times; the hint is signalled only on the first change.
        if (offerHint_ == QLatin1String("fileOfferRetryCopy")) return;
        offerHint_ = QStringLiteral("fileOfferRetryCopy");
        emit pendingOfferChanged();
    };
    // An answer other than Started leaves the clipboard object as it is and only changes the hint.
    // The busy path below calls deferReceive() before the retry comes back here to begin again.
    if (clipboard->beginReceive() != koc::ui::VirtualFileClipboard::Begin::Started) {
        retryHint();
        return;
    }
    if (offerIds_.isEmpty() && offerTreeJson_.isEmpty()) {
        clipboard->fail();
        return;
    }
    QString error;
    const StartResult started = startFileReceive(offerIds_, offerBytes_, offerTreeJson_,
                                                            &offerTasks_, &error, window);
    if (started == StartResult::Started) {
        // The ids, rows and tree have been copied by startFileReceive, so the pending offer can
        // go. offerClipboard_ stays.
        clearPendingOffer();
        return;
    }
    if (started == StartResult::NotStarted && error == QLatin1String("fileOfferWaitForTransfer")) {
        // Another transfer is busy: the paste target keeps waiting against its first read's
        // deadline while this is tried again.
        clipboard->deferReceive();
        // The timer holds a shared reference, so the clipboard object lives at least until the
        // next attempt. A newer offer or ignorePendingOffer changes the generation, which ends the
        // chain of retries.
        QTimer::singleShot(kRetryMs, this, [this, generation, clipboard, window] {
            if (generation == offerGeneration_ && clipboard == offerClipboard_)
                onVirtualContentRequested(generation, clipboard, window);
        });
        return;
    }
    clipboard->fail();
    // Failed means the receive had already registered rows and shown its own error, so the offer
    // is spent. NotStarted changed nothing, so the offer stays and the hint asks for a new copy.
    if (started == StartResult::Failed) clearPendingOffer();
    else retryHint();
    koc::appLog(stderr, "[FileRx] virtual content request not started reason=%s\n", error.toUtf8().constData());
}

// Withdraws the offer without the notice that refuseOffer shows. The raised generation also stops
// a request already posted or a retry already timed.
void ReceiveFeature::ignorePendingOffer() {
    ++offerGeneration_;
    dropOfferClipboard();
    clearPendingOffer();
}

}  // namespace koc::controller
