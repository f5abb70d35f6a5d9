// The display choice as the whole controller shows it (the device's facts take the switched
// display's size; the second display's switch takes the choice away) and the device's cursor,
// against a device that answers. The displays' and the controls' own cases run against their
// features alone (tests/controller/displays, tests/controller/controls).
#include "connected_controller.h"
#include "two_displays.h"

#include <QSignalSpy>

namespace {

using koc::sim::SessionControls;
using koc::test::twoDisplays;
using koc::test::ConnectedControllerTest;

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
