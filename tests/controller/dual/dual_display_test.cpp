// The device's two displays in the user's two windows: display 1 in the main window, display 2
// (its own picture on its own UDP session) full screen in the second window on the other
// screen, that window's input going to display 2, closing it ending the dual screen, and the
// second stream's faults: loss, key frames withheld, no media, a reused salt.
#include "controller/dual/dual_session.h"

#include "support/captured_stderr.h"

#include <QTest>

#include <chrono>

namespace koc::test {
namespace {

using namespace std::chrono_literals;

// Both displays' reference blocks, top left of their pictures: red on display 1, green on 2.
bool showsDisplay1(const QImage& g, const VideoSurfaceItem& s) { return reddish(pictureAt(g, s, 0.125, 0.125)); }
bool showsDisplay2(const QImage& g, const VideoSurfaceItem& s) { return greenish(pictureAt(g, s, 0.125, 0.125)); }

class DualDisplayTest : public DualSessionTest {
protected:
    std::size_t streamOneKeyFrameRequests() const {
        std::size_t n = 0;
        for (const std::string& line : sent({"IDRREQ"})) n += line.find(R"("stream":1)") != std::string::npos;
        return n;
    }
};

TEST_F(DualDisplayTest, EachDisplayShowsInItsWindowAndTheSecondWindowDrivesDisplayTwo) {
    startDevice();
    primaryWindow_->setGeometry(200, 100, 1280, 720);
    primaryWindow_->show();
    ASSERT_TRUE(connect());
    ASSERT_TRUE(waitFor([this] { return controller_->dualScreenPictureReady(); }))
        << controller_->dualScreenNotice().toStdString();
    ASSERT_TRUE(waitPlaced());
    EXPECT_EQ(controller_->dualScreenWidth(), 2560);
    EXPECT_EQ(controller_->dualScreenHeight(), 1440);

    // Stream 1 has a UDP session of its own at the device, on another port than stream 0's.
    const std::uint64_t session = display2_->sessionOf(peer_->id());
    ASSERT_NE(session, 0u);
    EXPECT_NE(display2_->udpPort(), udp_->endpoint().port());
    EXPECT_NE(session, udp_->sessionOf(peer_->id()));

    QImage first = grabUntil(*primaryWindow_, [this](const QImage& g) { return showsDisplay1(g, *primarySurface_); });
    keep(first, "main_window_display1");
    ASSERT_TRUE(showsDisplay1(first, *primarySurface_)) << describe(pictureAt(first, *primarySurface_, 0.125, 0.125));
    QImage second = grabUntil(*dualWindow_, [this](const QImage& g) { return showsDisplay2(g, *dualSurface_); });
    keep(second, "second_window_display2");
    ASSERT_TRUE(showsDisplay2(second, *dualSurface_)) << describe(pictureAt(second, *dualSurface_, 0.125, 0.125));
    // Display 2's 640x360 picture fills the whole 1920x1080 window.
    EXPECT_EQ(dualSurface_->contentRect(), QRectF(0, 0, 1920, 1080));
    EXPECT_FALSE(whitish(second.pixel(960, 540))) << "no marker before any input";

    // The middle of the window is the middle of the 2560x1440 display.
    QTest::mouseClick(dualWindow_.get(), Qt::LeftButton, {}, QPoint(960, 540));
    ASSERT_TRUE(waitSent({"MCLICK"}, 2));
    const auto clicks = sent({"MCLICK"});
    EXPECT_EQ(clicks[0], R"(MCLICK|{"x":1280,"y":720,"button":0,"action":0,"s":1})");
    EXPECT_EQ(clicks[1], R"(MCLICK|{"x":1280,"y":720,"button":0,"action":1,"s":1})");
    // Display 2 draws its marker there; display 1's picture has none.
    second = grabUntil(*dualWindow_, [](const QImage& g) { return whitish(g.pixel(960, 540)); });
    keep(second, "second_window_after_click");
    EXPECT_TRUE(whitish(second.pixel(960, 540))) << describe(second.pixel(960, 540));
    EXPECT_TRUE(showsDisplay2(second, *dualSurface_));
    first = primaryWindow_->grabWindow();
    EXPECT_FALSE(whitish(pictureAt(first, *primarySurface_, 0.5, 0.5)));
    EXPECT_TRUE(showsDisplay1(first, *primarySurface_));
}

TEST_F(DualDisplayTest, ClosingTheSecondWindowEndsTheDualScreenAndPutsTheMainWindowBack) {
    startDevice();
    const QRect before(2100, 100, 1280, 720);  // on RIGHT, where the second window will go
    primaryWindow_->setScreen(screenNamed("RIGHT"));
    primaryWindow_->setGeometry(before);
    primaryWindow_->show();
    ASSERT_TRUE(waitFor([this] { return primaryWindow_->screen()->name() == "RIGHT"; }));
    ASSERT_TRUE(connect());
    ASSERT_TRUE(waitFor([this] { return controller_->dualScreenActive(); }));
    ASSERT_TRUE(waitPlaced());

    // Refused by the window itself, which asks the controller to end the dual screen.
    dualWindow_->close();
    EXPECT_FALSE(controller_->dualScreenActive());
    ASSERT_TRUE(waitSent({"DUAL_STOP"}, 1));
    EXPECT_EQ(sent({"DUAL_STOP"}), std::vector<std::string>{"DUAL_STOP|{}"});
    EXPECT_FALSE(dualWindow_->isVisible());
    ASSERT_TRUE(waitFor([&] { return primaryWindow_->geometry() == before; }))
        << primaryWindow_->geometry().x() << "," << primaryWindow_->geometry().y();
    EXPECT_EQ(primaryWindow_->visibility(), QWindow::Windowed);
    EXPECT_EQ(primaryWindow_->screen()->name(), "RIGHT");
    // The device closed the stream's session; the main stream and its window go on.
    EXPECT_TRUE(waitFor([&] { return display2_->sessionOf(peer_->id()) == 0; }));
    EXPECT_TRUE(controller_->authenticated());
    const QImage main = grabUntil(*primaryWindow_, [this](const QImage& g) { return showsDisplay1(g, *primarySurface_); });
    EXPECT_TRUE(showsDisplay1(main, *primarySurface_));
}

TEST_F(DualDisplayTest, AfterLossStreamOneAsksForAKeyFrameAndItsPictureComesBack) {
    startDevice();
    primaryWindow_->show();
    ASSERT_TRUE(connect());
    ASSERT_TRUE(waitFor([this] { return controller_->dualScreenPictureReady(); }));
    const auto picture = display2_->waitForSource(peer_->id(), 0ms);
    ASSERT_TRUE(picture);
    const std::uint32_t keyFramesBefore = picture->keyFramesSent();

    // Nothing of stream 1 arrives for a while: the frames of that gap are given up and the
    // stream waits for a key frame, which the controller asks the device for.
    sim::SimUdpFaults loss;
    loss.loss = 1.0;
    display2_->endpoint().setFaults(loss);
    QTest::qWait(400);
    display2_->endpoint().setFaults({});
    ASSERT_TRUE(waitFor([this] { return streamOneKeyFrameRequests() >= 1; }));
    ASSERT_TRUE(waitFor([&] { return picture->keyFramesSent() > keyFramesBefore; }));

    // New pictures again: input moves display 2's marker, and the window shows it.
    QTest::mouseClick(dualWindow_.get(), Qt::LeftButton, {}, QPoint(480, 270));
    const QImage shot = grabUntil(*dualWindow_, [](const QImage& g) { return whitish(g.pixel(480, 270)); });
    keep(shot, "second_window_after_loss");
    EXPECT_TRUE(whitish(shot.pixel(480, 270))) << describe(shot.pixel(480, 270));
    EXPECT_TRUE(controller_->dualScreenActive());
}

TEST_F(DualDisplayTest, WithheldKeyFramesKeepTheWindowWaitingUntilARequestedOneArrives) {
    startDevice();
    display2_->withholdKeyFrames(true);
    primaryWindow_->show();
    ASSERT_TRUE(connect());
    ASSERT_TRUE(waitFor([this] { return controller_->dualScreenActive(); }));
    const auto picture = display2_->waitForSource(peer_->id(), std::chrono::milliseconds(kWaitMs));
    ASSERT_TRUE(picture);
    // Frames arrive, but none the decoder can start from.
    ASSERT_TRUE(waitFor([this] { return streamOneKeyFrameRequests() >= 1; }));
    ASSERT_TRUE(waitFor([&] { return picture->keyFrameRequests() >= 1; }));
    EXPECT_GT(display2_->framesSent(), 0u);
    EXPECT_FALSE(controller_->dualScreenPictureReady());
    const QObject* waiting = dualWindow_->findChild<QObject*>(QStringLiteral("dualWaiting"));
    ASSERT_TRUE(waiting);
    EXPECT_TRUE(waiting->property("visible").toBool());

    display2_->withholdKeyFrames(false);
    ASSERT_TRUE(waitFor([this] { return controller_->dualScreenPictureReady(); }));
    const QImage shot = grabUntil(*dualWindow_, [this](const QImage& g) { return showsDisplay2(g, *dualSurface_); });
    EXPECT_TRUE(showsDisplay2(shot, *dualSurface_));
}

TEST_F(DualDisplayTest, WithoutMediaTheStreamIsRestartedOnAFreshSession) {
    CapturedStderr err;
    startDevice();
    display2_->setSendsMedia(false);
    // The watchdog's clock is the test's: no picture ever comes, so no stream time is compared.
    std::atomic<std::int64_t> now{1'000'000};
    controller_->setDualScreenClock([&now] { return now.load(); });
    primaryWindow_->show();
    ASSERT_TRUE(connect());
    ASSERT_TRUE(waitFor([this] { return controller_->dualScreenActive(); }));
    const std::uint64_t firstSession = display2_->sessionOf(peer_->id());
    ASSERT_NE(firstSession, 0u);

    now += 1200;
    ASSERT_TRUE(waitFor([this] { return streamOneKeyFrameRequests() == 1; }));
    now += 6000;
    ASSERT_TRUE(waitFor([&] { return err.text().contains("restarting dual screen (1/2)"); }));
    ASSERT_TRUE(waitSent({"DUAL_STOP"}, 1));
    ASSERT_TRUE(waitSent({"DUAL_START"}, 2));
    ASSERT_TRUE(waitFor([this] { return controller_->dualScreenActive(); }));
    const std::uint64_t secondSession = display2_->sessionOf(peer_->id());
    EXPECT_NE(secondSession, 0u);
    EXPECT_NE(secondSession, firstSession);
    EXPECT_FALSE(display2_->endpoint().material(firstSession)) << "DUAL_STOP closed the first session";
}

TEST_F(DualDisplayTest, AGrantThatRepeatsTheMainStreamsSaltIsRefusedByTheClient) {
    CapturedStderr err;
    startDevice();
    display2_->reuseMainStreamSalt(true);
    primaryWindow_->show();
    ASSERT_TRUE(connect(false));
    // The main stream's UDP path seals under (key, salt) first.
    ASSERT_TRUE(waitFor([this] {
        return udp_->grantedSessionOf(peer_->id()) != 0 && controller_->mediaChannel() == QStringLiteral("UDP");
    }));

    controller_->setDualScreenEnabled(true);
    ASSERT_TRUE(waitFor([this] { return controller_->dualScreenNotice() == text("dualScreenMediaFailed"); }))
        << controller_->dualScreenNotice().toStdString();
    EXPECT_TRUE(err.text().contains("[UdpMedia] activate: crypto init failed\n")) << err.text().constData();
    EXPECT_TRUE(err.text().contains("[DualScreen] stream=1 UDP activate failed (port="));
    ASSERT_TRUE(waitSent({"DUAL_STOP"}, 1));
    EXPECT_FALSE(controller_->dualScreenActive());
    EXPECT_FALSE(dualWindow_->isVisible());
    // The session goes on.
    EXPECT_TRUE(controller_->authenticated());
}

}  // namespace
}  // namespace koc::test
