// The toolbar's full-screen switch acts on the window of the registered video item.
#include "controller_fixture.h"

#include "media/remote_frame_provider.h"
#include "media/video_surface_item.h"

#include <QQuickWindow>
#include <QTest>

namespace {

using koc::test::ControllerTest;

// An upper bound, not a delay: qWaitFor returns as soon as its condition holds, so a passing run
// rarely uses much of it.
constexpr int kWaitMs = 10000;

class FullScreenToggleTest : public ControllerTest {};

TEST_F(FullScreenToggleTest, SwitchesTheSessionWindowBetweenFullScreenAndWindowed) {
    RemoteFrameProvider provider;
    auto controller = makeController(&provider);
    ASSERT_TRUE(controller);
    QQuickWindow window;
    window.resize(640, 400);
    VideoSurfaceItem item;
    item.setParentItem(window.contentItem());
    window.show();
    controller->setVideoSurface(&item);

    // The window system may apply a visibility change later, so the test waits for full screen
    // before toggling back; otherwise the second call could act on a stale state.
    controller->togglePrimaryWindowFullscreen();
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.visibility() == QWindow::FullScreen; }, kWaitMs));
    controller->togglePrimaryWindowFullscreen();
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.visibility() == QWindow::Windowed; }, kWaitMs));
}

TEST_F(FullScreenToggleTest, WithoutAVideoItemNothingHappens) {
    auto controller = makeController();
    ASSERT_TRUE(controller);
    QQuickWindow window;
    window.show();
    controller->togglePrimaryWindowFullscreen();
    // A change that must not happen gives no condition to wait for, so events run for 50 ms first.
    QTest::qWait(50);
    EXPECT_EQ(window.visibility(), QWindow::Windowed);
}

}  // namespace
