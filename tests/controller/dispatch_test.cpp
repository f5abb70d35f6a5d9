// What the device's control messages change in the controller, sent by the simulated device
// after authentication; lines of one connection are handled in order, so a message that shows
// is a barrier for every line sent before it.
#include "connected_controller.h"

#include "device-sim/sim_session_controls.h"

#include <QClipboard>
#include <QGuiApplication>

namespace {

using koc::sim::SessionControls;
using koc::test::ConnectedControllerTest;

// Sends control lines from the simulated device to a connected controller and checks which
// properties they change. Each test connects first, then either passes its lines to deliver(),
// which returns once they have been handled, or sends a single line that ends the session and
// waits for the disconnect. Checks that a message changed nothing depend on that barrier, since
// without it they could run before the line was read.
class DispatchTest : public ConnectedControllerTest {
protected:
    // Sends the lines, then a screen-share state as a barrier, and waits until it showed.
    void deliver(std::initializer_list<std::pair<const char*, const char*>> lines) {
        // A failed ASSERT returns from deliver() only, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        for (const auto& [type, body] : lines) ASSERT_TRUE(peer_->sendLine(type, body));
        // The barrier alternates between calls: started, paused, started. Sending the same state
        // twice would leave its text already on show, and the wait would end before the new lines
        // were handled.
        const char* barrier = barrierStarted_ ? "paused" : "started";
        const QString shown = text(barrierStarted_ ? "screenSharePaused" : "screenShareStarted");
        barrierStarted_ = !barrierStarted_;
        ASSERT_TRUE(SessionControls::sendScreenShareStatus(*peer_, barrier));
        ASSERT_TRUE(waitFor([&] { return controller_->screenShareStatus() == shown; }));
    }
    bool barrierStarted_ = false;
};

TEST_F(DispatchTest, DeviceWithoutVersionFieldsShowsUnknownVersions) {
    koc::sim::SimDeviceConfig config;
    config.info.versioned = false;
    config.info.name = "Legacy box";
    ASSERT_NO_FATAL_FAILURE(connectTo(config));
    EXPECT_EQ(controller_->serverName(), "Legacy box");
    EXPECT_EQ(controller_->serverVersion(), "Unknown");
    EXPECT_EQ(controller_->minimumClientVersion(), "Unknown");
    EXPECT_EQ(controller_->recommendedClientVersion(), "Unknown");
}

TEST_F(DispatchTest, DisplayChangedFillsWhatItLacksFromTheSessionsOwnRecord) {
    koc::sim::SimDeviceConfig config;
    config.info.displays = {{7, "Left", 1600, 900, 0, 0, true}, {9, "Right", 1280, 1024, 1600, 0, false}};
    // Starting on display 9 makes the later move to 7 visible.
    config.info.targetDisplayId = 9;
    ASSERT_NO_FATAL_FAILURE(connectTo(config));
    EXPECT_EQ(controller_->currentDisplayId(), 9u);
    // The session records a complete answer; a later bare one keeps what it recorded.
    ASSERT_NO_FATAL_FAILURE(deliver({{"DISPLAY_CHANGED", R"({"ok":true,"id":7,"width":1600,"height":900})"},
                                     {"DISPLAY_CHANGED", R"({"ok":true})"}}));
    EXPECT_EQ(controller_->currentDisplayId(), 7u);
    // Neither message carries a name: "Left" comes from the entry with id 7 in the display list
    // sent at connection.
    EXPECT_EQ(controller_->currentDisplayName(), "Left");
    EXPECT_EQ(controller_->screenWidth(), 1600);
    EXPECT_EQ(controller_->screenHeight(), 900);
    EXPECT_TRUE(controller_->displayNotice().isEmpty());
    // Sizes no picture can have are not taken, nor cut to 32 bits.
    ASSERT_NO_FATAL_FAILURE(deliver({{"DISPLAY_CHANGED", R"({"ok":true,"id":9,"width":4294967297,"height":-4})"}}));
    EXPECT_EQ(controller_->currentDisplayId(), 9u);
    // 4294967297 is 2^32 + 1 and would pass as a width of 1 if truncated, while -4 is negative.
    // The id is still taken, but the size stays 1600x900 and does not become display 9's listed
    // 1280x1024 either.
    EXPECT_EQ(controller_->screenWidth(), 1600);
    EXPECT_EQ(controller_->screenHeight(), 900);
}

TEST_F(DispatchTest, FrameInfoAndMessagesThatChangeNothing) {
    ASSERT_NO_FATAL_FAILURE(connectTo());
    // Taken after connecting, so the comparison at the end shows that none of the lines touched
    // the status text.
    const QString status = controller_->statusText();
    ASSERT_NO_FATAL_FAILURE(deliver({{"NOT_A_MESSAGE", "{}"},
                                     {"auth_ok", "{}"},  // types are case-sensitive
                                     {"PRIVACY_SHIELD_STATE", R"({"supported":true,"on":)"},  // not an object
                                     {"MEDIA_CHANNEL_NOTIFY", R"({"channel":"tcp"})"},  // already on TCP
                                     {"DUAL_STOP_ACK", R"({"ok":true})"},
                                     {"FRAME_INFO", R"({"width":640,"height":480,"size":1234})"}}));
    // FRAME_INFO goes last, so its values also show that the ignored lines before it did not stop
    // the dispatch.
    EXPECT_TRUE(controller_->frameInfoReady());
    EXPECT_EQ(controller_->frameWidth(), 640);
    EXPECT_EQ(controller_->frameHeight(), 480);
    EXPECT_EQ(controller_->frameSize(), 1234);
    // The cut-off body did say "supported":true; a malformed object must not be applied in part.
    EXPECT_FALSE(controller_->privacyShieldSupported());
    EXPECT_TRUE(controller_->authenticated());
    EXPECT_EQ(controller_->statusText(), status);
}

// One case: the line the device sends and the status text that must remain once the session is
// over.
struct EndingRow {
    const char* type;
    const char* body;
    const char* status;
};

TEST_F(DispatchTest, MessagesThatEndTheSessionShowWhy) {
    const EndingRow rows[] = {
        {"SESSION_ENDED", "{}", "Session ended by remote device"},
        {"SERVER_BUSY", R"({"reason":"rdp-session"})", "Device busy with RDP session"},
        {"SERVER_BUSY", "{}", "Device busy with another session"},
        {"VERSION_GATE", R"({"reason":"serverInfoTimeout"})", "Device did not respond"},
        {"VERSION_GATE", "{}", "Version requirements not met"},
    };
    for (const EndingRow& row : rows) {
        ASSERT_NO_FATAL_FAILURE(connectTo());
        ASSERT_TRUE(peer_->sendLine(row.type, row.body));
        // The status is read only after the disconnect has finished, so a teardown that overwrote
        // the reason with a general text would fail the row.
        ASSERT_TRUE(waitFor([this] { return !controller_->connected() && !controller_->disconnecting(); }))
            << row.type << " " << row.body;
        EXPECT_EQ(controller_->statusText(), row.status) << row.type << " " << row.body;
        EXPECT_TRUE(controller_->connectionFailed()) << row.type;
        EXPECT_FALSE(controller_->authenticated()) << row.type;
        // Each row ends its session, so the fixture is cleared by hand before the next connection.
        // The framework calls TearDown once more after the last row, so it must tolerate running
        // twice in succession.
        TearDown();
    }
}

}  // namespace
