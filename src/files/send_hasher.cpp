/*
 * Hashes a list of files one step ahead of the thread that sends them. The hashing thread leaves a
 * prepared file in ready_, take moves it out and raises taken_, and that count lets the thread
 * start on the next file; both sides sleep on changed_.
 */
#include "files/send_hasher.h"

#include <system_error>
#include <utility>

#include "platform/thread_start.h"

namespace koc {

SendHasher::SendHasher(std::vector<std::string> paths, std::function<bool()> stop, LinkRule links)
    : paths_(std::move(paths)), stop_(std::move(stop)), links_(links) {
    if (paths_.empty()) return;
    try {
        thread_ = platform::startThread([this] { run(); });
    } catch (const std::system_error&) {
        inline_ = true;
    }
}

SendHasher::~SendHasher() {
    {
        std::lock_guard lock(lock_);
        quit_.store(true);
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool SendHasher::stopping() const { return quit_.load() || (stop_ && stop_()); }

SendSource SendHasher::take(std::size_t index) {
    std::unique_lock lock(lock_);
    // A repeated or skipped index returns at once; waiting for it would pair the caller with the
    // wrong file.
    if (index != taken_ || index >= paths_.size()) return SendSource();
    if (inline_) {
        ++taken_;
        lock.unlock();
        return SendSource::prepare(paths_[index], [this] { return stopping(); }, links_);
    }
    changed_.wait(lock, [&] { return ready_.has_value(); });
    SendSource file = std::move(*ready_);
    ready_.reset();
    ++taken_;
    changed_.notify_all();
    return file;
}

void SendHasher::run() {
    for (std::size_t i = 0; i < paths_.size(); ++i) {
        {
            std::unique_lock lock(lock_);
            // With i = 1 the thread sleeps until take(0) has raised taken_ to 1. By then ready_ is
            // empty again, so the store below overwrites nothing.
            changed_.wait(lock, [&] { return quit_.load() || taken_ >= i; });
            if (quit_.load()) return;
        }
        // A stopped file is handed over as such: the owner waiting for it learns of the stop
        // from its status (and from the flag behind `stop`).
        SendSource file = SendSource::prepare(paths_[i], [this] { return stopping(); }, links_);
        {
            std::lock_guard lock(lock_);
            ready_ = std::move(file);
        }
        changed_.notify_all();
    }
}

}  // namespace koc
