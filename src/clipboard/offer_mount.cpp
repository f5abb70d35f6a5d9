#include "clipboard/offer_mount.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>

#include "base/log.h"
#include "platform/secure_random.h"

namespace koc::ui {

namespace {
std::mutex sharedMutex;
std::weak_ptr<OfferMount> sharedMount;  // guarded by sharedMutex
bool unavailableLogged = false;         // guarded by sharedMutex

// Counts the offers of the run over every mount it makes, so a name is never given twice,
// not even by a mount made again after a loss.
std::atomic<std::uint64_t> nextFolder{1};

// This run's part of the folder names: its start in seconds since the epoch (base 36, six
// characters until the year 2038) and three random characters for runs that start in the
// same second or after the clock was set back.
const std::string& runTag() {
    static const std::string tag = [] {
        constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
        std::string out;
        for (auto t = static_cast<std::uint64_t>(std::time(nullptr)); t != 0; t /= 36)
            out.insert(out.begin(), kDigits[t % 36]);
        std::uint32_t random = platform::secureRandom32().value_or(static_cast<std::uint32_t>(::getpid()));
        for (int i = 0; i < 3; ++i, random /= 36) out += kDigits[random % 36];
        return out;
    }();
    return tag;
}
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
    auto mount = std::make_shared<OfferMount>(std::move(fileMount), options);
    sharedMount = mount;
    return mount;
}

bool OfferMount::serving() {
    std::string lost;
    if (mount_ && mount_->alive(&lost)) return true;
    const bool noticedNow = mount_ != nullptr;
    // What it held is gone with it; its threads and what is left of it go before the same
    // folder is mounted again.
    mount_.reset();
    folderByCache_.clear();
    std::string reason;
    mount_ = platform::FileMount::open(options_, reason);
    if (mount_) point_ = mount_->mountPoint();
    if (noticedNow && mount_)
        appLog(stderr, "[FileClip] file mount lost (%s); mounted again at %s\n", lost.c_str(), point_.c_str());
    else if (noticedNow)
        appLog(stderr, "[FileClip] file mount lost (%s); offered files are received before a paste gets them: %s\n",
               lost.c_str(), reason.c_str());
    else if (mount_)
        appLog(stderr, "[FileClip] file mount serves again at %s\n", point_.c_str());
    return mount_ != nullptr;
}

OfferMount::Folder OfferMount::add(const QList<VirtualFileEntry>& entries, const QStringList& ids, bool tree,
                                   OfferContent::Options options, std::string* reason) {
    Folder folder;
    std::string why = "the mount is lost";
    auto content = mount_ ? OfferContent::create(entries, ids, tree, std::move(options), &why) : nullptr;
    if (content) {
        const std::string name = "offer-" + runTag() + "-" + std::to_string(nextFolder++);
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
    if (!name.empty() && mount_) mount_->removeFolder(name);
}

void OfferMount::linkReceive(const std::string& name, const QString& cacheFolder) {
    if (!name.empty() && !cacheFolder.isEmpty()) folderByCache_[cacheFolder] = name;
}

void OfferMount::detachReceive(const std::string& name) {
    std::erase_if(folderByCache_, [&name](const auto& link) { return link.second == name; });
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
