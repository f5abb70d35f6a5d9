/*
 * Compares each observation of the default output device with the previous one and publishes the
 * difference through atomics and a callback. start sets up the callback and state before the
 * watch's thread exists, then waits for the first check; stop ends that thread before clearing the
 * callback. changeCount_ carries on across restarts, so readers should compare values.
 */
#include "media/audio_device_monitor.h"

#include "base/log.h"

#include <chrono>

namespace koc {
namespace {
constexpr auto kStartTimeout = std::chrono::milliseconds(2000);
}

AudioDeviceMonitor::AudioDeviceMonitor() = default;

AudioDeviceMonitor::~AudioDeviceMonitor() { stop(); }

bool AudioDeviceMonitor::start(ChangeCallback onChange) {
    if (running_.load()) return true;
    // Taken before the watch starts, so connecting and waiting for the first check share one
    // budget.
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    onChange_ = std::move(onChange);
    devicePresent_.store(true);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        haveLast_ = false;
        lastPresent_ = true;
        lastDeviceId_.clear();
    }
    running_.store(true);
    watch_ = platform::createAudioDeviceWatch();
    bool started = watch_->start([this](const platform::AudioDeviceWatch::Observation& seen) { checkDefaultDevice(seen); },
                                 kStartTimeout);
    if (started) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate also covers a check that finished before this wait began.
        started = firstCheckDone_.wait_until(lock, deadline, [this] { return haveLast_; });
    }
    if (!started) {
        appLog(stderr, "[Audio] device monitor start failed (no sound server)\n");
        running_.store(false);
        watch_->stop();
        watch_.reset();
        onChange_ = nullptr;
        devicePresent_.store(true);
        return false;
    }
    return true;
}

// The watch's event thread.
void AudioDeviceMonitor::checkDefaultDevice(const platform::AudioDeviceWatch::Observation& seen) {
    bool presenceChanged = false;
    bool deviceChanged = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (haveLast_) {
            presenceChanged = seen.present != lastPresent_;
            // Going from A to B counts one change. A to none to B instead gives two presence
            // callbacks and leaves the count alone.
            deviceChanged = seen.present && lastPresent_ && seen.deviceId != lastDeviceId_;
        } else {
            // start assumed a device was present, so a first check reports only its absence.
            presenceChanged = !seen.present;
        }
        haveLast_ = true;
        lastPresent_ = seen.present;
        lastDeviceId_ = seen.deviceId;
        devicePresent_.store(seen.present);
        if (deviceChanged) changeCount_.fetch_add(1);
    }
    firstCheckDone_.notify_all();
    if ((presenceChanged || deviceChanged) && running_.load() && onChange_) onChange_(seen.present);
}

void AudioDeviceMonitor::stop() {
    running_.store(false);
    // Joins the event thread: after this no check runs and the callback can go.
    if (watch_) {
        watch_->stop();
        watch_.reset();
    }
    onChange_ = nullptr;
}

}  // namespace koc
