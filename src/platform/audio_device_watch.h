#pragma once
// Watches which output device is the system's default, on an event thread of its own.
//
// The watch reports an observation (is there a default device, and its id) once when it has
// connected, again after every change the audio service notifies, and every 500 ms while it
// cannot be notified (the service refused the subscription, or went away: then each round
// also tries to reach it again, and observes "no device" until it does). Observations may
// repeat; the owner compares them.
//
// Threads: start and stop from the owner's thread, never from the observer. The observer runs
// on the watch's event thread, one call at a time; it must not block on the owner.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace koc::platform {

class AudioDeviceWatch {
public:
    struct Observation {
        bool present = false;  // the service has a default output device and it exists
        std::string deviceId;  // its name; empty when none
    };
    using Observer = std::function<void(const Observation&)>;

    virtual ~AudioDeviceWatch() = default;

    // Connects to the service within `timeout` and starts the event thread; false when no
    // service answered, with nothing left running.
    [[nodiscard]] virtual bool start(Observer observer, std::chrono::milliseconds timeout) = 0;
    // Ends the event thread and joins it; no observer call runs after it returns. Idempotent.
    virtual void stop() = 0;
};

// Never null.
std::unique_ptr<AudioDeviceWatch> createAudioDeviceWatch();

}  // namespace koc::platform
