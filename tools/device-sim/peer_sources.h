#pragma once
// The media sources of a simulated device, one per connected client: made when the client
// qualifies, stopped when it goes or when the service ends. Shared by the video and audio
// services, whose hooks keep it alive, so service and simulator may go in either order.
//
// Threads: any. `mutex_` guards the map and `stopped_`; a source is started under it (so two
// hooks of one client cannot both make one) and always stopped outside it, because stopping
// joins a thread that may be blocked writing to the client.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace koc::sim {

template <typename Source>
class PeerSources {
public:
    // Runs `make` (returning a started source, or null) unless the client has a source or the
    // service has stopped.
    template <typename Make>
    void startFor(std::uint64_t peerId, Make make) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_ || sources_.count(peerId) != 0) return;
        std::shared_ptr<Source> source = make();
        if (!source) return;
        sources_.emplace(peerId, std::move(source));
        changed_.notify_all();
    }

    void stopFor(std::uint64_t peerId) {
        std::shared_ptr<Source> source;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = sources_.find(peerId);
            if (it == sources_.end()) return;
            source = std::move(it->second);
            sources_.erase(it);
        }
        source->stop();
    }

    // Stops every source; later startFor calls make nothing.
    void stopAll() {
        std::map<std::uint64_t, std::shared_ptr<Source>> sources;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
            sources.swap(sources_);
        }
        for (auto& entry : sources) entry.second->stop();
    }

    std::shared_ptr<Source> get(std::uint64_t peerId) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = sources_.find(peerId);
        return it == sources_.end() ? nullptr : it->second;
    }

    // Calls `visit(source)` under the lock when the client has a source (for hooks that steer it).
    template <typename Visit>
    void with(std::uint64_t peerId, Visit visit) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = sources_.find(peerId);
        if (it != sources_.end()) visit(*it->second);
    }

    std::shared_ptr<Source> waitFor(std::uint64_t peerId, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return sources_.count(peerId) != 0; });
        auto it = sources_.find(peerId);
        return it == sources_.end() ? nullptr : it->second;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uint64_t, std::shared_ptr<Source>> sources_;
    bool stopped_ = false;
};

}  // namespace koc::sim
