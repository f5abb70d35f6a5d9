#include "clipboard/offer_mount.h"

#include <ctime>
#include <mutex>

#include "base/log.h"

namespace koc::ui {

namespace {
std::mutex sharedMutex;
std::weak_ptr<OfferMount> sharedMount;  // guarded by sharedMutex
bool unavailableLogged = false;         // guarded by sharedMutex
}  // namespace

std::shared_ptr<OfferMount> OfferMount::shared(const platform::FileMount::Options& options) {
    std::lock_guard lock(sharedMutex);
    if (auto mount = sharedMount.lock()) return mount;
    std::string reason;
    auto fileMount = platform::FileMount::open(options, reason);
    if (!fileMount) {
        if (!unavailableLogged)
            appLog(stderr, "[FileClip] file mount unavailable, offered files are received before a paste gets them: %s\n",
                   reason.c_str());
        unavailableLogged = true;
        return nullptr;
    }
    auto mount = std::make_shared<OfferMount>(std::move(fileMount));
    sharedMount = mount;
    return mount;
}

OfferMount::Folder OfferMount::add(const QList<VirtualFileEntry>& entries, const QStringList& ids, bool tree,
                                   OfferContent::Options options, std::string* reason) {
    Folder folder;
    std::string why;
    auto content = OfferContent::create(entries, ids, tree, std::move(options), &why);
    if (content) {
        // Numbered by the one mount every controller of the process shares, so never reused
        // while the kernel may still know an old folder of the name.
        const std::string name = "offer-" + std::to_string(nextFolder_++);
        const std::string path = mount_->addFolder(name, content->mountEntries(),
                                                   static_cast<std::int64_t>(std::time(nullptr)), content, why);
        if (!path.empty()) {
            folder.content = std::move(content);
            folder.name = name;
            const auto& mounted = folder.content->mountEntries();
            for (const platform::MountEntry& e : mounted)
                if (e.path.find('/') == std::string::npos)
                    folder.topLevelPaths << QString::fromStdString(path + "/" + e.path);
            return folder;
        }
    }
    if (reason) *reason = why;
    return folder;
}

void OfferMount::remove(const std::string& name) {
    if (!name.empty()) mount_->removeFolder(name);
}

void OfferMount::linkReceive(const std::string& name, const QString& cacheFolder) {
    if (!name.empty() && !cacheFolder.isEmpty()) folderByCache_[cacheFolder] = name;
}

void OfferMount::releaseUnreceived(const std::string& name) {
    for (const auto& [cache, linked] : folderByCache_)
        if (linked == name) return;
    remove(name);
}

void OfferMount::cacheFolderRemoved(const QString& cacheFolder) {
    const auto it = folderByCache_.find(cacheFolder);
    if (it == folderByCache_.end()) return;
    const std::string name = it->second;
    folderByCache_.erase(it);
    remove(name);
}

}  // namespace koc::ui
