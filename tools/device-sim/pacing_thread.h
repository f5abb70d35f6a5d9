#pragma once
// The pacing thread of a live media source: the thread, the flag that ends it, the lock and
// wake-up it sleeps on between frames, and the source's last error. The lock also guards what
// the source's setters hand to the thread (pending changes, markers): setters change it inside
// `locked`, and the thread takes it inside `sleepUntil`. A test may hold the thread up once
// (`stall`), as a busy machine or a sender held by a slow reader does.
//
// Threads: start and stop from the owner; locked, setError and error from any thread;
// sleepUntil on the pacing thread only. Life: the destructor stops and joins; an owner whose
// thread uses its other members stops it first, in its own destructor.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace koc::sim {

// A media source's time stamp for the moment `t`: microseconds since `origin` on the steady
// clock (0 before it). Sources that share an origin share one clock.
inline std::uint64_t mediaClockUs(std::chrono::steady_clock::time_point origin,
                                  std::chrono::steady_clock::time_point t) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - origin).count();
    return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

class PacingThread {
public:
    PacingThread() = default;
    ~PacingThread() { stop(); }
    PacingThread(const PacingThread&) = delete;
    PacingThread& operator=(const PacingThread&) = delete;

    bool running() const { return thread_.joinable(); }

    // Runs `body` on a new thread; only while not running.
    void start(std::function<void()> body) {
        locked([this] { stopping_ = false; });
        thread_ = std::thread(std::move(body));
    }

    // Wakes the thread from its sleep and joins it; a frame being sent is finished first.
    void stop() {
        locked([this] { stopping_ = true; });
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    // Sleeps until `deadline` (and then for a pending stall), then runs `take` under the lock;
    // false, without taking, once stop() was asked for.
    template <typename Take>
    bool sleepUntil(std::chrono::steady_clock::time_point deadline, Take take) {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto stopping = [this] { return stopping_; };
        if (wake_.wait_until(lock, deadline, stopping)) return false;
        if (stall_.count() > 0) {
            const auto until = std::chrono::steady_clock::now() + stall_;
            stall_ = {};
            if (wake_.wait_until(lock, until, stopping)) return false;
        }
        take();
        return true;
    }

    // The thread's next wake-up comes this much late, once: the slots it paces meanwhile are
    // missed.
    void stall(std::chrono::microseconds length) {
        locked([&] { stall_ = length; });
    }

    template <typename Change>
    void locked(Change change) {
        std::lock_guard<std::mutex> lock(mutex_);
        change();
    }

    void setError(std::string error) { locked([&] { error_ = std::move(error); }); }
    std::string error() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return error_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::string error_;
    std::chrono::microseconds stall_{0};
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace koc::sim
