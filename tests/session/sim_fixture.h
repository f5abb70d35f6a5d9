#pragma once
// Shared helpers of the session tests: a simulated device on an ephemeral loopback port and
// recorders that tests wait on with generous deadlines.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device-sim/device_sim.h"
#include "session/transport.h"

namespace koc::test {

using namespace std::chrono_literals;
inline constexpr auto kWait = 10s;  // deadline of every wait; never reached when things work
inline constexpr const char* kCode = "K7PX3M9Q";

inline std::unique_ptr<sim::DeviceSim> startSim(sim::DeviceSimConfig config) {
    auto device = std::make_unique<sim::DeviceSim>(std::move(config));
    EXPECT_TRUE(device->start());
    return device;
}

// Records the states a transport reports, and the bytes it delivers.
class TransportRecorder {
public:
    void attach(ITransport& t) {
        t.setOnState([this](ConnState s) {
            std::lock_guard lock(m_);
            states_.push_back(s);
            cv_.notify_all();
        });
        t.setOnData([this](const std::uint8_t* b, std::size_t n) {
            std::lock_guard lock(m_);
            bytes_.append(reinterpret_cast<const char*>(b), n);
            cv_.notify_all();
        });
    }
    std::vector<ConnState> states() {
        std::lock_guard lock(m_);
        return states_;
    }
    bool waitForState(ConnState s, std::size_t occurrences = 1) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, kWait, [&] {
            return static_cast<std::size_t>(std::count(states_.begin(), states_.end(), s)) >= occurrences;
        });
    }
    bool waitForBytes(std::size_t n) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, kWait, [&] { return bytes_.size() >= n; });
    }
    std::string bytes() {
        std::lock_guard lock(m_);
        return bytes_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<ConnState> states_;
    std::string bytes_;
};

}  // namespace koc::test
