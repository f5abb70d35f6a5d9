#include "clipboard/virtual_file_clipboard.h"

#include "platform/selection_owner.h"

#include <QFileInfo>
#include <QUrl>
#include <algorithm>
#include <optional>

namespace koc::ui {

namespace {

class SteadyContentClock final : public ContentClock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    void waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                   TimePoint deadline) const override {
        condition.wait_until(lock, deadline);
    }
};

// One local path matches its entry: present, not a link, a folder for a folder entry and a
// regular file of the entry's size for a file entry.
bool pathMatchesEntry(const QString& path, const VirtualFileEntry& entry) {
    if (path.isEmpty()) return false;
    const QFileInfo info(path);
    if (info.isSymLink() || !info.exists()) return false;
    if (entry.isDirectory) return info.isDir();
    return info.isFile() && std::max<qint64>(info.size(), 0) == entry.size;
}

bool pathsMatchEntries(const QStringList& paths, const QList<VirtualFileEntry>& entries) {
    if (paths.size() != entries.size()) return false;
    for (qsizetype i = 0; i < entries.size(); ++i)
        if (!pathMatchesEntry(paths[i], entries[i])) return false;
    return true;
}

// Ends the offer without content (a deadline passed, the request could not be made, the
// owner is closing). Caller holds the state's mutex and wakes the waiters after releasing it.
void endWithoutContentLocked(VirtualFileClipboard::State& s) {
    s.armed = false;
    if (!s.finished) {
        s.finished = true;
        s.publishedPaths.clear();
    }
}

void abandonRequest(VirtualFileClipboard::State& s) {
    {
        std::lock_guard lock(s.mutex);
        endWithoutContentLocked(s);
    }
    s.condition.notify_all();
    if (s.mountedContent) s.mountedContent->fail();
}

// The offer's first read: Waiting becomes Requested and the content is asked for, outside the
// mutex (held on entry and on return). False when the offer cannot be requested any more or
// the request could not be made, which ends it.
bool makeFirstRequest(VirtualFileClipboard::State& s, std::unique_lock<std::mutex>& lock,
                      unsigned long long requestor) {
    if (!s.armed || s.finished) return false;
    s.requested = true;
    s.requestDeadline = s.now() + s.requestTimeout;
    lock.unlock();
    s.condition.notify_all();
    bool asked = false;
    if (s.contentRequest) {
        try {
            s.contentRequest(requestor);
            asked = true;
        } catch (...) {
            asked = false;
        }
    }
    if (!asked) abandonRequest(s);
    lock.lock();
    return asked;
}

// The wait every read of the offer makes: the first one asks for the content, all of them
// return once the offer is published or has ended. On Ready, `paths` holds the published paths.
VirtualFileClipboard::Content waitForOffer(VirtualFileClipboard::State& s, unsigned long long requestor,
                                           QStringList* paths) {
    using Content = VirtualFileClipboard::Content;
    std::unique_lock lock(s.mutex);
    if (!s.requested && !makeFirstRequest(s, lock, requestor)) return Content::ReadFault;
    while (!s.finished) {
        const VirtualFileClipboard::TimePoint deadline = s.started ? s.transferDeadline : s.requestDeadline;
        if (s.now() >= deadline) {
            endWithoutContentLocked(s);
            lock.unlock();
            s.condition.notify_all();
            return Content::ReadFault;
        }
        s.clock->waitUntil(s.condition, lock, deadline);
    }
    if (s.publishedPaths.isEmpty()) return Content::ReadFault;
    *paths = s.publishedPaths;
    return Content::Ready;
}

}  // namespace

std::shared_ptr<const ContentClock> ContentClock::steady() {
    static const auto clock = std::make_shared<const SteadyContentClock>();
    return clock;
}

// What the selection owner serves for one offer: the URIs of its top-level entries, once
// they are published. Holds the State, so a retained selection keeps the files' folder.
class VirtualFileClipboard::Selection final : public platform::SelectionSource {
public:
    explicit Selection(std::shared_ptr<State> s) : state_(std::move(s)) {}

    std::vector<std::string> targets() const override { return {kUriList, kGnomeFiles}; }

    std::optional<std::string> content(const std::string& target, std::uint32_t requestor) override {
        std::vector<QByteArray> uris;
        if (!state_->mountedPaths.isEmpty()) {
            // The mount answers for the files: nothing is waited for and nothing moves here.
            for (const QString& path : state_->mountedPaths) uris.push_back(QUrl::fromLocalFile(path).toEncoded());
        } else {
            QStringList paths;
            if (waitForOffer(*state_, requestor, &paths) != Content::Ready) return std::nullopt;
            // The files may have changed since they were published; such a read is refused and
            // the next one looks again, as an open of a changed file fails.
            if (!pathsMatchEntries(paths, state_->entries)) return std::nullopt;
            for (qsizetype i = 0; i < state_->entries.size(); ++i) {
                if (state_->entries[i].relativePath.contains(QLatin1Char('\\'))) continue;
                uris.push_back(QUrl::fromLocalFile(paths[i]).toEncoded());
            }
        }
        if (uris.empty()) return std::nullopt;
        std::string out;
        if (target == kGnomeFiles) {
            out = "copy";
            for (const QByteArray& u : uris) out += "\n" + u.toStdString();
        } else {
            for (const QByteArray& u : uris) out += u.toStdString() + "\r\n";
        }
        {
            std::lock_guard lock(state_->mutex);
            state_->served = true;
        }
        return out;
    }

    bool served() const override {
        std::lock_guard lock(state_->mutex);
        return state_->served;
    }

    void selectionLost() override {
        std::lock_guard lock(state_->mutex);
        if (state_->lost) return;
        state_->lost = true;
        state_->lostAt = state_->now();
    }

    void abandon() override { abandonRequest(*state_); }

private:
    static constexpr const char* kUriList = "text/uri-list";
    static constexpr const char* kGnomeFiles = "x-special/gnome-copied-files";
    const std::shared_ptr<State> state_;
};

VirtualFileClipboard::State::State(QList<VirtualFileEntry> entryList, std::function<void(unsigned long long)> request,
                                   std::shared_ptr<const ContentClock> clockSource,
                                   std::chrono::milliseconds requestTimeoutValue,
                                   std::chrono::milliseconds transferTimeoutValue, QStringList mountedPathList,
                                   std::shared_ptr<OfferContent> mountedContentValue, std::string mountFolderValue)
    : entries(std::move(entryList)),
      contentRequest(std::move(request)),
      clock(clockSource ? std::move(clockSource) : ContentClock::steady()),
      requestTimeout(requestTimeoutValue),
      transferTimeout(transferTimeoutValue),
      mountedPaths(std::move(mountedPathList)),
      mountedContent(std::move(mountedContentValue)),
      mountFolder(std::move(mountFolderValue)) {
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const VirtualFileEntry& e = entries[i];
        if (e.isDirectory) {
            if (e.fileIndex != -1) consistent = false;
        } else if (e.fileIndex == i) {
            fileIndexes.push_back(static_cast<int>(i));
        } else {
            consistent = false;
        }
    }
    if (!consistent) fileIndexes.clear();
}

VirtualFileClipboard::State::~State() {
    if (!onRelease) return;
    try {
        onRelease();
    } catch (...) {
        // The release callback only posts; whatever it throws must not end a paste target's thread.
    }
}

VirtualFileClipboard::VirtualFileClipboard(QList<VirtualFileEntry> entries,
                                           std::function<void(unsigned long long)> contentRequest, Options options)
    : state(std::make_shared<State>(std::move(entries), std::move(contentRequest), std::move(options.clock),
                                    options.requestTimeout, options.transferTimeout, std::move(options.mountedPaths),
                                    std::move(options.mountedContent), std::move(options.mountFolder))),
      selection_(std::make_shared<Selection>(state)),
      owner_(std::move(options.selectionOwner)) {}

VirtualFileClipboard::~VirtualFileClipboard() = default;

bool VirtualFileClipboard::canServe() const { return state->consistent && !state->entries.isEmpty(); }

namespace {
std::mutex lastOwnerMutex;
std::weak_ptr<platform::SelectionOwner> lastOwner;  // guarded by lastOwnerMutex
}  // namespace

bool VirtualFileClipboard::install(std::string* reason) {
    std::string why;
    bool ok = false;
    if (!canServe()) {
        why = "the offer has no consistent entries";
    } else {
        if (!owner_) owner_ = platform::SelectionOwner::shared(why);
        ok = owner_ && owner_->claim(selection_, why);
    }
    if (ok) {
        std::lock_guard lock(lastOwnerMutex);
        lastOwner = owner_;
    }
    if (!ok && reason) *reason = why;
    return ok;
}

bool VirtualFileClipboard::isCurrent() const { return owner_ && owner_->isCurrent(selection_.get()); }

void VirtualFileClipboard::uninstall() {
    if (owner_) owner_->release(selection_.get());
}

void VirtualFileClipboard::cancel() {
    bool ended = false;
    {
        std::lock_guard lock(state->mutex);
        state->armed = false;
        if (!state->started && !state->finished) {
            state->finished = true;
            state->publishedPaths.clear();
            ended = true;
        }
    }
    state->condition.notify_all();
    if (ended && state->mountedContent) state->mountedContent->fail();
}

void VirtualFileClipboard::fail() { abandonRequest(*state); }

bool VirtualFileClipboard::publishFiles(const QStringList& paths) {
    if (!pathsMatchEntries(paths, state->entries)) {
        fail();
        return false;
    }
    {
        std::lock_guard lock(state->mutex);
        if (!state->requested || !state->started || state->finished) return false;
        state->publishedPaths = paths;
        state->finished = true;
    }
    state->condition.notify_all();
    return true;
}

VirtualFileClipboard::Begin VirtualFileClipboard::beginReceive() {
    Begin result = Begin::NotLive;
    {
        std::lock_guard lock(state->mutex);
        const bool live = state->requested && state->armed && !state->finished && !state->started;
        if (live && state->now() < state->requestDeadline) {
            state->started = true;
            state->transferDeadline = state->now() + state->transferTimeout;
            state->progressBytes = 0;
            result = Begin::Started;
        } else if (live) {
            endWithoutContentLocked(*state);
            result = Begin::Expired;
        }
    }
    state->condition.notify_all();
    return result;
}

void VirtualFileClipboard::deferReceive() {
    {
        std::lock_guard lock(state->mutex);
        if (state->requested && state->started && state->armed && !state->finished) state->started = false;
        if (!state->started) state->transferDeadline = TimePoint{};
    }
    state->condition.notify_all();
}

void VirtualFileClipboard::noteProgress(qint64 doneBytes) {
    // Only moves a deadline later; a waiter sleeping until the old one re-reads it then.
    std::lock_guard lock(state->mutex);
    if (!state->started || state->finished || doneBytes <= state->progressBytes) return;
    state->progressBytes = doneBytes;
    state->transferDeadline = std::max(state->transferDeadline, state->now() + state->transferTimeout);
}

bool VirtualFileClipboard::isComplete() const {
    std::lock_guard lock(state->mutex);
    return state->finished && !state->publishedPaths.isEmpty();
}

void VirtualFileClipboard::setOnRelease(std::function<void()> callback) {
    std::lock_guard lock(state->mutex);
    state->onRelease = std::move(callback);
}

VirtualFileClipboard::Content VirtualFileClipboard::waitForContent(int entryIndex, QString* path,
                                                                   unsigned long long requestor) {
    if (!path) return Content::NoOutput;
    QStringList paths;
    const Content result = waitForOffer(*state, requestor, &paths);
    if (result != Content::Ready) return result;
    if (entryIndex < 0 || entryIndex >= paths.size() || paths[entryIndex].isEmpty()) return Content::ReadFault;
    *path = paths[entryIndex];
    return Content::Ready;
}

bool VirtualFileClipboard::requestContent(unsigned long long requestor) {
    std::unique_lock lock(state->mutex);
    if (state->requested) return !(state->finished && state->publishedPaths.isEmpty());
    return makeFirstRequest(*state, lock, requestor);
}

bool VirtualFileClipboard::served() const {
    std::lock_guard lock(state->mutex);
    return state->served;
}

bool VirtualFileClipboard::lostAt(TimePoint* when) const {
    std::lock_guard lock(state->mutex);
    if (!state->lost) return false;
    if (when) *when = state->lostAt;
    return true;
}

bool VirtualFileClipboard::ownsSystemClipboard() {
    std::shared_ptr<platform::SelectionOwner> owner;
    {
        std::lock_guard lock(lastOwnerMutex);
        owner = lastOwner.lock();
    }
    if (!owner) owner = platform::SelectionOwner::sharedIfOpen();
    return owner && owner->isCurrent(nullptr);
}

}  // namespace koc::ui
