#pragma once
// The pacing thread of a live media source: the thread, the flag that ends it, the lock and
// wake-up it sleeps on between frames, and the source's last error. The lock also guards what
// the source's setters hand to the thread (pending changes, markers): setters change it inside
// `locked`, and the thread takes it inside `sleepUntil`.
//
// Threads: start and stop from the owner; locked, setError and error from any thread;
// sleepUntil on the pacing thread only. Life: the destructor stops and joins; an owner whose
// thread uses its other members stops it first, in its own destructor.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace koc::sim {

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

    // Sleeps until `deadline`, then runs `take` under the lock; false, without taking, once
    // stop() was asked for.
    template <typename Take>
    bool sleepUntil(std::chrono::steady_clock::time_point deadline, Take take) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_until(lock, deadline, [this] { return stopping_; })) return false;
        take();
        return true;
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
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace koc::sim
