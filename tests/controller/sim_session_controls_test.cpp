// The simulated device's answers to the session controls, seen from a plain client
// connection, so that the controller tests can rely on them.
#include <gtest/gtest.h>

#include "base/json.h"
#include "device-sim/device_sim.h"
#include "device-sim/sim_session_controls.h"
#include "session/framing.h"
#include "session/tcp_transport.h"

#include <QByteArray>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using koc::sim::ControlAnswer;
// Upper bound for one wait. Waits end as soon as their condition holds, so only a failing case
// spends the full ten seconds.
constexpr auto kWait = 10s;

// A plain-TCP client that collects the device's lines.
class LineClient {
public:
    // The data callback is set before connecting, so lines the device sends right after the
    // connection opens are collected too. A TCP read can end in the middle of a line, which is why
    // one splitter lives as long as the client.
    explicit LineClient(std::uint16_t port) {
        transport_.setOnData([this](const std::uint8_t* b, std::size_t n) {
            koc::session::splitSessionStream(
                splitter_, b, n,
                [this](koc::session::ProtocolMessage&& m) {
                    // The receive thread appends here while the test thread scans the same list in
                    // waitFor().
                    std::lock_guard<std::mutex> guard(lock_);
                    lines_.push_back(std::move(m));
                    changed_.notify_all();
                },
                {}, {});
        });
        connected_ = transport_.connect("127.0.0.1", port) == 0;
    }
    bool connected() const { return connected_; }
    // The newline ends the message, so the body must not contain one.
    void send(const std::string& type, const std::string& body) {
        const std::string line = type + "|" + body + "\n";
        transport_.send(reinterpret_cast<const std::uint8_t*>(line.data()), line.size(), true);
    }
    // The `index`-th line of `type` once it arrived, else an empty message.
    koc::session::ProtocolMessage waitFor(const std::string& type, std::size_t index = 0) {
        std::unique_lock<std::mutex> guard(lock_);
        koc::session::ProtocolMessage found;
        // The whole list is scanned on each wake-up, so a line that came before the call counts as
        // well. Nothing is consumed: asking again with the same index gives the same line. On
        // time-out the message stays empty and the caller's comparison fails.
        changed_.wait_for(guard, kWait, [&] {
            std::size_t seen = 0;
            for (const auto& m : lines_) {
                // The count advances only on lines of the wanted type: index 1 passes over the
                // first match and takes the second, whatever other types lie between.
                if (m.type == type && seen++ == index) {
                    found = m;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    koc::session::StreamSplitter splitter_;  // transport's receive thread only
    koc::TcpTransport transport_;
    bool connected_ = false;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<koc::session::ProtocolMessage> lines_;
};

struct Device {
    explicit Device(koc::sim::SessionControlsOptions options) : controls(std::move(options)) {
        // The controls are installed before the start, so no client can connect to a device
        // without them.
        controls.install(sim);
        // A constructor cannot use ASSERT_TRUE, which returns from the function; a failed start is
        // recorded and the test goes on to its connection check.
        EXPECT_TRUE(sim.start());
    }
    koc::sim::DeviceSim sim{koc::sim::DeviceSimConfig{}};
    koc::sim::SessionControls controls;
};

TEST(SimSessionControls, DisplaySelectionAnswers) {
    koc::sim::SessionControlsOptions options;
    options.displays = {{7, "Left", 1600, 900, 0, 0, true}, {9, "Right", 1280, 1024, 1600, 0, false}};
    Device device(options);
    LineClient client(device.sim.port());
    ASSERT_TRUE(client.connected());
    client.send("SELECT_DISPLAY", R"({"id":9})");
    EXPECT_EQ(client.waitFor("DISPLAY_CHANGED").payload,
              R"({"ok":true,"id":9,"width":1280,"height":1024,"name":"Right"})");
    client.send("SELECT_DISPLAY", R"({"id":3})");
    // Display 3 is not in the list. Index 1, because the answer for display 9 is still the first
    // DISPLAY_CHANGED kept.
    EXPECT_EQ(client.waitFor("DISPLAY_CHANGED", 1).payload, R"({"ok":false,"reason":"invalid"})");
}

TEST(SimSessionControls, ShieldAndRetryAnswers) {
    Device device({});
    LineClient client(device.sim.port());
    ASSERT_TRUE(client.connected());
    client.send("SET_PRIVACY_SHIELD", R"({"on":true})");
    EXPECT_EQ(client.waitFor("PRIVACY_SHIELD_STATE").payload, R"({"supported":true,"on":true})");
    // The device's own state is read once its answer has come, when the request has been handled.
    EXPECT_TRUE(device.controls.privacyShieldOn());
    client.send("SCREEN_SHARE_RETRY_REQ", "{}");
    EXPECT_EQ(client.waitFor("SCREEN_SHARE_RETRY_RESULT").payload, R"({"success":true,"message":""})");
    // The retry brings two lines; each is awaited by type, so their order is not checked.
    EXPECT_EQ(client.waitFor("SCREEN_SHARE_STATUS").payload, R"({"state":"waitingConsent"})");
}

TEST(SimSessionControls, ChunkedClipboardTextIsReassembledAndAcknowledged) {
    Device device({});
    LineClient client(device.sim.port());
    ASSERT_TRUE(client.connected());
    std::string text(16385, 'x');
    // Two bytes replace two, so the length stays 16385 bytes while the text has 16384 characters:
    // a size counted in characters would not match.
    text.replace(0, 2, "\xc3\xa9");
    const std::string first = text.substr(0, 16384), second = text.substr(16384);
    client.send("CLIPTEXT_BEGIN", R"({"id":"4","size":16385})");
    EXPECT_EQ(client.waitFor("CLIPTEXT_ACK").payload, R"({"id":"4","state":"ready"})");
    const QByteArray a = QByteArray::fromStdString(first).toBase64(), b = QByteArray::fromStdString(second).toBase64();
    // Each chunk is encoded by itself, and offsets count decoded bytes: the second starts at 16384
    // although the first is longer in base64.
    client.send("CLIPTEXT_CHUNK", R"({"id":"4","offset":0,"data":")" + a.toStdString() + "\"}");
    client.send("CLIPTEXT_CHUNK", R"({"id":"4","offset":16384,"data":")" + b.toStdString() + "\"}");
    client.send("CLIPTEXT_END", R"({"id":"4"})");
    EXPECT_EQ(client.waitFor("CLIPTEXT_ACK", 1).payload, R"({"id":"4","state":"applied"})");
    // The wait also ensures that front() below has an element.
    ASSERT_TRUE(device.controls.waitForClipboardTexts(1, kWait));
    EXPECT_EQ(device.controls.appliedClipboardTexts().front(), text);
}

TEST(SimSessionControls, DeviceClipboardTextGoesOutInChunks) {
    Device device({});
    LineClient client(device.sim.port());
    ASSERT_TRUE(client.connected());
    // The client's connect can return before the device has its peer ready, so the peer is
    // awaited.
    auto peer = device.sim.waitForPeer(kWait);
    ASSERT_TRUE(peer);
    const std::string text(16385, 'y');
    ASSERT_TRUE(koc::sim::SessionControls::sendClipText(*peer, "12", text));
    const auto begin = client.waitFor("CLIPTEXT_BEGIN");
    EXPECT_EQ(begin.payload, R"({"id":"12","size":16385})");
    const auto second = client.waitFor("CLIPTEXT_CHUNK", 1);
    EXPECT_EQ(koc::jsonInt64(second.payload, "offset"), 16384);
    // 16385 bytes leave one for the second chunk: a single 'y' (0x79) is "eQ==" in base64.
    EXPECT_EQ(koc::jsonString(second.payload, "data"), "eQ==");
    EXPECT_EQ(client.waitFor("CLIPTEXT_END").payload, R"({"id":"12"})");
}

}  // namespace
