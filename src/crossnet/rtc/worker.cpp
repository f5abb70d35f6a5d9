/*
 * Runs posted closures one by one on a single thread, each with the lock released, so a task may
 * itself post or stop. The thread's closure shares ownership of the object, which therefore lives
 * until run() returns, and that takes a call to stop(). Tasks queued before stop() still run.
 */
#include "crossnet/rtc/worker.h"
#include "platform/thread_start.h"

#include <pthread.h>

#include <string>

namespace koc::rtc {

std::shared_ptr<Worker> Worker::start(const char* name) {
    std::shared_ptr<Worker> w(new Worker());
    std::string threadName = name;
    std::lock_guard lock(w->mutex_);  // id_ is written before any caller can read it
    w->thread_ = koc::platform::startThread([self = w, threadName] {
        pthread_setname_np(pthread_self(), threadName.c_str());
        self->run();
    });
    w->id_ = w->thread_.get_id();
    return w;
}

Worker::~Worker() {
    if (thread_.joinable())
        thread_.detach();  // only reached when the last holder was the thread itself
}

void Worker::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void Worker::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    // A thread cannot join itself, so a stop from inside a task detaches instead.
    if (onWorkerThread()) {
        thread_.detach();
        return;
    }
    if (thread_.joinable())
        thread_.join();
}

void Worker::run() {
    {
        std::lock_guard lock(mutex_);  // waits until start() has recorded the id
    }
    while (true) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            // The wait ended, so an empty queue means stopping_ is set. Testing the queue, not the
            // flag, drains it first.
            if (tasks_.empty())
                return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

}  // namespace koc::rtc
