// The output-device monitor against a private PulseAudio server: default-sink switches,
// sinks going and coming back, no server at all, and stop while events arrive.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "media/audio_device_monitor.h"
#include "support/pulse_server.h"

namespace {

using namespace std::chrono_literals;

// Each test brings the private server into a known state, starts a monitor on it, changes the
// sinks and then compares what the callback reported with the monitor's own presence flag and
// change count. Callbacks come from another thread, so this recorder guards its list with a mutex
// and the tests poll it with a deadline. Where nothing more should happen, a fixed sleep gives a
// stray callback time to show up before the list is compared.
class Calls {
public:
    void add(bool present) {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(present);
    }
    std::vector<bool> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    // Succeeds at `count` or more calls, so it cannot notice a surplus; tests that care compare
    // the whole list afterwards.
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (seen().size() < count) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::vector<bool> seen_;
};

class AudioDeviceMonitorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server_.start()) << server_.error(); }
    bool startMonitor() { return monitor_.start([this](bool present) { calls_.add(present); }); }

    koc::test::PulseServer server_;
    Calls calls_;
    // Declared last so that it is destroyed first: its callback writes to `calls_`, which must
    // still exist then.
    koc::AudioDeviceMonitor monitor_;
};

// The device found at the start is the baseline, not a change, so neither the callback nor the
// count may move.
TEST_F(AudioDeviceMonitorTest, StartWithADeviceCallsNothing) {
    ASSERT_TRUE(startMonitor());
    EXPECT_TRUE(monitor_.devicePresent());
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(calls_.seen().empty());
    EXPECT_EQ(monitor_.changeCount(), 0u);
    // Already running: true, and the second callback is not used.
    EXPECT_TRUE(monitor_.start([](bool) { ADD_FAILURE() << "second callback called"; }));
}

TEST_F(AudioDeviceMonitorTest, SwitchingTheDefaultSinkCountsOnce) {
    ASSERT_TRUE(startMonitor());
    ASSERT_TRUE(server_.pactl({"set-default-sink", "koc_sink_b"}));
    ASSERT_TRUE(calls_.waitFor(1, 3000ms));
    std::this_thread::sleep_for(300ms);  // a repeated notification must find nothing new
    // Presence did not change, yet the callback runs with true; only the count tells that the
    // device is another one.
    EXPECT_EQ(calls_.seen(), std::vector<bool>{true});
    EXPECT_EQ(monitor_.changeCount(), 1u);
    // Setting the same default again changes nothing.
    ASSERT_TRUE(server_.pactl({"set-default-sink", "koc_sink_b"}));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(monitor_.changeCount(), 1u);
}

// The only device goes and comes back (with two, unloading would first switch the default).
TEST(AudioDeviceMonitorOneSink, UnloadedThenReloadedReportsAbsentThenPresentWithoutCounting) {
    koc::test::PulseServer server(std::vector<std::string>{"koc_sink_a"});
    ASSERT_TRUE(server.start()) << server.error();
    Calls calls;
    koc::AudioDeviceMonitor monitor;
    ASSERT_TRUE(monitor.start([&](bool present) { calls.add(present); }));
    ASSERT_TRUE(server.pactl({"unload-module", "module-null-sink"}));
    ASSERT_TRUE(calls.waitFor(1, 3000ms));
    EXPECT_FALSE(monitor.devicePresent());
    // The sink returns under another name, and still the count stays 0: a switch is counted
    // between two present devices, not across a gap without one.
    ASSERT_TRUE(server.pactl({"load-module", "module-null-sink", "sink_name=koc_sink_c"}));
    ASSERT_TRUE(calls.waitFor(2, 3000ms));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(calls.seen(), (std::vector<bool>{false, true}));
    EXPECT_TRUE(monitor.devicePresent());
    EXPECT_EQ(monitor.changeCount(), 0u);
    monitor.stop();
}

// Losing a server that was connected reports absence, unlike a server that was never reached,
// which leaves the device counted as present.
TEST_F(AudioDeviceMonitorTest, KilledServerIsNoDevice) {
    ASSERT_TRUE(startMonitor());
    server_.kill();
    ASSERT_TRUE(calls_.waitFor(1, 3000ms));
    EXPECT_EQ(calls_.seen(), std::vector<bool>{false});
    EXPECT_FALSE(monitor_.devicePresent());
}

TEST_F(AudioDeviceMonitorTest, StopAmidEventsLeavesNoCallbackRunning) {
    std::atomic<bool> stopSwitching{false};
    std::thread switcher([&] {
        // The two names alternate because setting the current default again would cause no change
        // and so no callback.
        for (int i = 0; !stopSwitching; ++i)
            server_.pactl({"set-default-sink", i % 2 ? "koc_sink_a" : "koc_sink_b"});
    });
    for (int round = 0; round < 6; ++round) {
        koc::AudioDeviceMonitor monitor;
        // Counts callbacks now running; the 2 ms sleep widens the window in which a stop that does
        // not wait would leave it at 1. It is destroyed before the monitor, so no callback may
        // come after stop returns.
        std::atomic<int> inside{0};
        ASSERT_TRUE(monitor.start([&](bool) {
            ++inside;
            std::this_thread::sleep_for(2ms);
            --inside;
        }));
        // Waits of 0 to 100 ms let stop land at different moments, from right after the start to
        // amid a stream of switches.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
        monitor.stop();
        EXPECT_EQ(inside.load(), 0);
    }
    stopSwitching = true;
    switcher.join();
}

TEST(AudioDeviceMonitorServerless, StartFailsAndTheDeviceCountsAsPresent) {
    const QByteArray previous = qgetenv("PULSE_SERVER");
    // Must be set before start, as the client library takes the server's address from the
    // environment. The old value is put back at the end, because later tests share this process.
    qputenv("PULSE_SERVER", "unix:/nonexistent/koc-no-server");
    koc::AudioDeviceMonitor monitor;
    bool called = false;
    EXPECT_FALSE(monitor.start([&](bool) { called = true; }));
    EXPECT_TRUE(monitor.devicePresent());
    EXPECT_EQ(monitor.changeCount(), 0u);
    EXPECT_FALSE(called);
    // Stop is also called after a start that failed, and must cope with having nothing to end.
    monitor.stop();
    if (previous.isEmpty()) qunsetenv("PULSE_SERVER");
    else qputenv("PULSE_SERVER", previous);
}

// The monitor takes a device as present until it learns otherwise, so finding none at the start is
// news and calls back once with false. The start itself still succeeds, since the server answers.
TEST(AudioDeviceMonitorNoSinks, StartWithoutADeviceReportsAbsent) {
    koc::test::PulseServer server(std::vector<std::string>{});
    ASSERT_TRUE(server.start()) << server.error();
    Calls calls;
    koc::AudioDeviceMonitor monitor;
    ASSERT_TRUE(monitor.start([&](bool present) { calls.add(present); }));
    ASSERT_TRUE(calls.waitFor(1, 3000ms));
    EXPECT_EQ(calls.seen(), std::vector<bool>{false});
    EXPECT_FALSE(monitor.devicePresent());
}

}  // namespace
