#pragma once
// Watches the system's default audio output device for the audio worker.
//
// Two facts are published for the worker to read on every frame without locking: whether a
// default output device exists, and how many times the default device was replaced by another
// one while present. A change callback runs when a default device appears or disappears or is
// replaced; the controller's callback only stores an atomic, wakes the worker and logs.
//
// Threads: start and stop on the owner's thread (the GUI thread). Observations arrive on the
// watch's event thread; the comparison with the last observation is made under `mutex_`, and
// the callback always runs outside it. stop joins that thread, so no callback runs once stop
// returns and the callback can be cleared safely.
// A start that fails (no sound server) leaves the device "present", so audio is tried anyway.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/audio_device_watch.h"

namespace koc {

class AudioDeviceMonitor {
public:
    using ChangeCallback = std::function<void(bool present)>;

    AudioDeviceMonitor();
    ~AudioDeviceMonitor();  // stop()
    AudioDeviceMonitor(const AudioDeviceMonitor&) = delete;
    AudioDeviceMonitor& operator=(const AudioDeviceMonitor&) = delete;

    // Connects and waits (at most 2 s) for the first check. True when already running (the
    // new callback is then discarded); false when no sound server answered.
    bool start(ChangeCallback onChange);
    void stop();

    bool devicePresent() const { return devicePresent_.load(); }
    std::uint64_t changeCount() const { return changeCount_.load(); }

private:
    void checkDefaultDevice(const platform::AudioDeviceWatch::Observation& seen);

    std::unique_ptr<platform::AudioDeviceWatch> watch_;
    ChangeCallback onChange_;  // written only while no event thread runs
    std::atomic<bool> devicePresent_{true};
    std::atomic<std::uint64_t> changeCount_{0};
    std::atomic<bool> running_{false};

    std::mutex mutex_;  // guards the three "last" fields and firstCheck_
    std::condition_variable firstCheckDone_;
    bool haveLast_ = false;
    bool lastPresent_ = true;
    std::string lastDeviceId_;
};

}  // namespace koc
