#pragma once
// A single thread that runs posted tasks in order: where a peer connection delivers all its
// callbacks. The thread holds the worker by a shared pointer, so stop() may be called from
// inside a task (the thread is then detached and ends after that task).

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace koc::rtc {

class Worker : public std::enable_shared_from_this<Worker> {
public:
    static std::shared_ptr<Worker> start(const char* name);
    ~Worker();

    // Dropped once stop() has begun.
    void post(std::function<void()> task);
    // Runs the tasks already posted, then ends; joins unless called on the worker itself.
    void stop();
    bool onWorkerThread() const { return std::this_thread::get_id() == id_; }

private:
    Worker() = default;
    void run();

    std::mutex mutex_;  // guards tasks_ and stopping_
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
    std::thread::id id_;
};

}  // namespace koc::rtc
