// Display choice, privacy shield, screen-share retry, UDP tuning and the device's cursor, each
// against a device that answers and, for the timed requests, one that stays silent.
#include "connected_controller.h"

#include <QSignalSpy>

namespace {

using koc::sim::ControlAnswer;
using koc::sim::SessionControls;
using koc::test::ConnectedControllerTest;

koc::sim::SimDeviceConfig twoDisplays(ControlAnswer answer = ControlAnswer::Reply) {
    koc::sim::SimDeviceConfig config;
    config.info.displays = {{7, "Left", 1600, 900, 0, 0, true}, {9, "", 1280, 1024, 1600, 0, false}};
    config.info.targetDisplayId = 42;  // names no display: the primary one is current
    config.controls.displays = config.info.displays;
    config.controls.selectDisplay = answer;
    return config;
}

TEST_F(ConnectedControllerTest, DisplaysOfTheDeviceAndASwitchItAnswers) {
    ASSERT_NO_FATAL_FAILURE(connectTo(twoDisplays()));
    ASSERT_TRUE(waitFor([this] { return controller_->displays().size() == 2; }));
    EXPECT_EQ(controller_->currentDisplayId(), 7u);
    EXPECT_EQ(controller_->currentDisplayName(), "Left");
    EXPECT_TRUE(controller_->displaySelectionAvailable());

    controller_->selectDisplay(7);  // already shown: nothing goes out
    controller_->selectDisplay(9);
    EXPECT_TRUE(controller_->displaySwitching());
    controller_->selectDisplay(7);  // one switch at a time
    ASSERT_TRUE(waitFor([this] { return !controller_->displaySwitching(); }));
    EXPECT_EQ(sent({"SELECT_DISPLAY"}), std::vector<std::string>{R"(SELECT_DISPLAY|{"id":9})"});
    EXPECT_EQ(controller_->currentDisplayId(), 9u);
    EXPECT_EQ(controller_->currentDisplayName(), text("displayUnnamed").arg(9));
    EXPECT_EQ(controller_->screenWidth(), 1280);
    EXPECT_EQ(controller_->screenHeight(), 1024);
    EXPECT_TRUE(controller_->displayNotice().isEmpty());

    // With the second display switched on and several local screens (three here), the other
    // remote display goes to its own window instead of being chosen here.
    controller_->setDualScreenEnabled(true);
    EXPECT_FALSE(controller_->displaySelectionAvailable());
}

TEST_F(ConnectedControllerTest, RefusedDisplaySwitchShowsTheReason) {
    auto config = twoDisplays(ControlAnswer::Fail);
    config.controls.selectDisplayFailReason = "";  // no reason given
    ASSERT_NO_FATAL_FAILURE(connectTo(config));
    ASSERT_TRUE(waitFor([this] { return controller_->displays().size() == 2; }));
    controller_->selectDisplay(9);
    ASSERT_TRUE(waitFor([this] { return !controller_->displaySwitching(); }));
    EXPECT_EQ(controller_->displayNotice(), text("displaySwitchFailed").arg(text("displayReasonUnsupported")));
    EXPECT_EQ(controller_->currentDisplayId(), 7u);
    controller_->dismissDisplayNotice();
    EXPECT_TRUE(controller_->displayNotice().isEmpty());
}

TEST_F(ConnectedControllerTest, UnansweredDisplaySwitchTimesOut) {
    ASSERT_NO_FATAL_FAILURE(connectTo(twoDisplays(ControlAnswer::Silent)));
    ASSERT_TRUE(waitFor([this] { return controller_->displays().size() == 2; }));
    controller_->selectDisplay(9);
    ASSERT_TRUE(QTest::qWaitFor([this] { return !controller_->displaySwitching(); }, 20000));
    EXPECT_EQ(controller_->displayNotice(), text("displaySwitchTimeout"));
    EXPECT_EQ(controller_->currentDisplayId(), 7u);
}

TEST_F(ConnectedControllerTest, PrivacyShieldFollowsTheSentRequestAndTheDevice) {
    koc::sim::SimDeviceConfig config;
    config.info.privacyShield = true;
    ASSERT_NO_FATAL_FAILURE(connectTo(config));
    ASSERT_TRUE(waitFor([this] { return controller_->privacyShieldSupported(); }));
    controller_->togglePrivacyShield();
    EXPECT_TRUE(controller_->privacyShieldOn());
    ASSERT_TRUE(waitSent({"SET_PRIVACY_SHIELD"}, 1));
    EXPECT_EQ(sent({"SET_PRIVACY_SHIELD"}).front(), R"(SET_PRIVACY_SHIELD|{"on":true})");
    EXPECT_TRUE(device_->controls().privacyShieldOn());

    // The device has the last word.
    ASSERT_TRUE(SessionControls::sendPrivacyShieldState(*peer_, true, false));
    ASSERT_TRUE(waitFor([this] { return !controller_->privacyShieldOn(); }));
    ASSERT_TRUE(SessionControls::sendPrivacyShieldState(*peer_, false, false));
    ASSERT_TRUE(waitFor([this] { return !controller_->privacyShieldSupported(); }));
    controller_->togglePrivacyShield();  // no longer offered: nothing happens
    EXPECT_FALSE(controller_->privacyShieldOn());
}

TEST_F(ConnectedControllerTest, ScreenShareStatesAndAnAnsweredRetry) {
    ASSERT_NO_FATAL_FAILURE(connectTo());
    EXPECT_EQ(controller_->screenShareStatus(), text("screenShareWaiting"));
    ASSERT_TRUE(SessionControls::sendScreenShareStatus(*peer_, "starting"));  // not a state word
    ASSERT_TRUE(SessionControls::sendScreenShareStatus(*peer_, "stopped"));
    ASSERT_TRUE(waitFor([this] { return controller_->screenShareStatus() == text("screenShareStopped"); }));

    controller_->requestScreenShareRetry();
    controller_->requestScreenShareRetry();  // still busy: one request
    EXPECT_TRUE(controller_->screenShareRetryBusy());
    EXPECT_EQ(controller_->screenShareStatus(), text("screenShareRetrying"));
    ASSERT_TRUE(waitFor([this] { return controller_->screenShareStatus() == text("screenShareWaitingConsent"); }));
    EXPECT_FALSE(controller_->screenShareRetryBusy());
    EXPECT_EQ(sent({"SCREEN_SHARE_RETRY_REQ"}), std::vector<std::string>{"SCREEN_SHARE_RETRY_REQ|{}"});
}

TEST_F(ConnectedControllerTest, UnansweredScreenShareRetryTimesOut) {
    koc::sim::SimDeviceConfig config;
    config.controls.screenShareRetry = ControlAnswer::Silent;
    ASSERT_NO_FATAL_FAILURE(connectTo(config));
    controller_->requestScreenShareRetry();
    ASSERT_TRUE(QTest::qWaitFor([this] { return !controller_->screenShareRetryBusy(); }, 20000));
    EXPECT_EQ(controller_->screenShareStatus(), text("screenShareRetryTimeout"));
}

TEST_F(ConnectedControllerTest, UdpTuneValuesGoOutUnchanged) {
    ASSERT_NO_FATAL_FAILURE(connectTo());
    controller_->sendUdpTune(-1, 0);
    ASSERT_TRUE(waitSent({"SET_UDP_TUNE"}, 1));
    EXPECT_EQ(sent({"SET_UDP_TUNE"}).front(), R"(SET_UDP_TUNE|{"fecPercent":-1,"ackIntervalMs":0})");
}

TEST_F(ConnectedControllerTest, DeviceCursorIsShownOnlyOverThePicture) {
    ASSERT_NO_FATAL_FAILURE(connectTo());
    QSignalSpy changed(controller_.get(), &SessionViewModel::remoteCursorShapeChanged);
    ASSERT_TRUE(SessionControls::sendCursorStyle(*peer_, "hand"));
    ASSERT_TRUE(SessionControls::sendScreenShareStatus(*peer_, "started"));  // handled after the style
    ASSERT_TRUE(waitFor([this] { return controller_->screenShareStatus() == text("screenShareStarted"); }));
    EXPECT_EQ(controller_->remoteCursorShape(), Qt::ArrowCursor);
    EXPECT_EQ(changed.count(), 0);

    controller_->setRemoteCursorAreaActive(true);
    controller_->setRemoteCursorAreaActive(true);
    EXPECT_EQ(controller_->remoteCursorShape(), Qt::PointingHandCursor);
    EXPECT_EQ(changed.count(), 1);
    ASSERT_TRUE(SessionControls::sendCursorStyle(*peer_, "text"));
    ASSERT_TRUE(waitFor([this] { return controller_->remoteCursorShape() == Qt::IBeamCursor; }));
    ASSERT_TRUE(SessionControls::sendCursorStyle(*peer_, "reset"));
    ASSERT_TRUE(waitFor([this] { return controller_->remoteCursorShape() == Qt::ArrowCursor; }));
    controller_->setRemoteCursorAreaActive(false);
    EXPECT_EQ(controller_->remoteCursorShape(), Qt::ArrowCursor);
}

}  // namespace
