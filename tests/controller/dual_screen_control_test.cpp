// The second display's control through the whole controller against the simulated device:
// DUAL_START and the stream-1 UDP grant with the key of the connection's code, the stream and
// its windows on two of the three offscreen screens, the pointer on stream 1, the main window's
// full-screen switch, and the ways back to one window that the connection's life takes; the
// feature's own rules (answers, deadlines, watchdog) are tested on it alone in dual/feature.
// Stream 1's frames come through a channel the test feeds; the decoder is the real one.
#include "connected_controller.h"
#include "controller/dual/stream_one.h"

#include <QQuickWindow>
#include <QScreen>
#include <QTimer>

#include "device-sim/dual/sim_dual_display.h"
#include "device-sim/video/sim_video_encoder.h"
#include "dualscreen/dual_fakes.h"
#include "media/pipeline_fakes.h"
#include "media/video_surface_item.h"
#include "session/steady_clock.h"
#include "support/captured_stderr.h"
#include "support/child_process.h"
#include "udp/udp_crypto.h"

namespace {

using namespace koc::test;
using koc::sim::DualAnswer;

class DualScreenControlTest : public ConnectedControllerTest {
protected:
    // The controller with both windows registered, dual screen switched on and the clock and
    // watchdog of the test; then connected to a device with two displays. Stream 1 comes
    // through the test's channel, or with `display` from that simulated display over UDP.
    void connectDual(koc::sim::DualScreenOptions dual = {}, bool twoRemoteDisplays = true,
                     std::shared_ptr<koc::sim::SimDualDisplay> display = nullptr) {
        koc::sim::SimDeviceConfig config;
        config.dualScreen = dual;
        config.dualScreen.media = display;
        if (twoRemoteDisplays) config.info.displays = {{1, "Main"}, {2, "Second", 2560, 1440, 1920, 0}};
        config.link.pairingCode = kCode;
        device_ = std::make_unique<koc::sim::SimDevice>(std::move(config));
        if (display) display->attach(device_->server());
        ASSERT_TRUE(device_->start());
        controller_ = makeController();
        ASSERT_TRUE(controller_);
        if (!display) controller_->setDualChannelFactory(fakeChannels(channel_));
        controller_->setDualScreenClock([this] { return now_.load(); });
        auto* watchdog = controller_->findChild<QTimer*>(QStringLiteral("dualScreenWatchdogTimer"));
        ASSERT_TRUE(watchdog);
        watchdog->setInterval(10);

        makeDualWindows(primaryWindow_, primarySurface_, dualWindow_, dualSurface_);
        controller_->setVideoSurface(primarySurface_);
        controller_->attachDualScreenWindow(dualWindow_.get());
        controller_->attachDualScreenSurface(dualSurface_);
        controller_->setDualScreenEnabled(true);

        ASSERT_TRUE(connectAndAuthenticate(*controller_, device_->port(), kCode, kWaitMs));
        peer_ = device_->waitForPeer(std::chrono::milliseconds(kWaitMs));
        ASSERT_TRUE(peer_);
    }

    void advance(std::int64_t ms) { now_ += ms; }

    // Stream 1 delivers `frames` frames of a small real H.264 clip and its window has a picture.
    void pushPictures(int frames) {
        ASSERT_NO_FATAL_FAILURE(pushStreamOneClip(channel_, frames));
        ASSERT_TRUE(waitFor([this] { return controller_->dualScreenPictureReady(); }));
    }

    void TearDown() override {
        ConnectedControllerTest::TearDown();
        dualWindow_.reset();
        primaryWindow_.reset();
    }

    ChannelProbe channel_;
    std::atomic<std::int64_t> now_{1'000'000};
    std::unique_ptr<QQuickWindow> primaryWindow_;
    std::unique_ptr<QQuickWindow> dualWindow_;
    VideoSurfaceItem* primarySurface_ = nullptr;
    VideoSurfaceItem* dualSurface_ = nullptr;
};

TEST_F(DualScreenControlTest, StreamOneRunsFullScreenOnTheSecondScreenAndLeavesOnRequest) {
    CapturedStderr err;
    connectDual();
    ASSERT_TRUE(waitFor([this] { return controller_->dualScreenActive(); })) << err.text().constData();
    EXPECT_EQ(sent({"DUAL_START"}), std::vector<std::string>{R"(DUAL_START|{"streams":2})"});
    const auto requests = sent({"UDP_ENABLE_REQ"});
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find(R"("stream":1)"), std::string::npos) << requests[0];
    EXPECT_NE(requests[0].find(R"("mediaCommit":0)"), std::string::npos) << requests[0];
    EXPECT_EQ(controller_->dualScreenWidth(), 2560);
    EXPECT_EQ(controller_->dualScreenHeight(), 1440);

    // The channel got the device's grant and the key of the code the connection used, not
    // the form field, which the user may have edited since.
    EXPECT_EQ(channel_.params.port, 47001) << "no port in the grant: the DUAL_START_ACK's";
    EXPECT_EQ(channel_.params.sessionId, 0x1122334455667788ULL);
    EXPECT_EQ(channel_.params.token[0], 0xAA);
    EXPECT_TRUE(channel_.params.frameRepair);
    koc::udp::UdpKey expected;
    koc::udp::derivePsk(kCode, expected);
    EXPECT_EQ(channel_.params.key, expected.bytes);

    // Both windows full screen on their mapped screens (EAST main, WEST second).
    ASSERT_TRUE(waitFor([this] { return dualWindow_->isVisible() && dualWindow_->screen()->name() == "WEST"; }));
    EXPECT_EQ(dualWindow_->visibility(), QWindow::FullScreen);
    EXPECT_EQ(primaryWindow_->screen()->name(), "EAST");
    EXPECT_EQ(primaryWindow_->visibility(), QWindow::FullScreen);
    ASSERT_TRUE(waitFor([&] { return err.text().contains("[DualScreen] mapped windows checked:"); }));

    // Frames of stream 1 reach the second window's surface; the watchdog then says so.
    koc::sim::SimVideoEncoder::Config enc;
    enc.width = 320;
    enc.height = 180;
    std::string error;
    const auto clip = koc::sim::encodeClip(enc, 6, &error);
    ASSERT_FALSE(clip.empty()) << error;
    for (const auto& unit : clip) {
        ASSERT_TRUE(channel_.push(frameOf(unit.data, unit.ptsUs)));
        QTest::qWait(5);
    }
    ASSERT_TRUE(waitFor([this] { return controller_->dualScreenPictureReady(); }));
    // The watchdog can see the decoded picture before the GUI thread has run its queued hand-over
    // to the surface.
    EXPECT_TRUE(waitFor([this] { return !dualSurface_->image().isNull(); }));

    controller_->sendDualMouseButton(1280, 720, 0, true);
    ASSERT_TRUE(waitSent({"MCLICK"}, 1));
    const std::string click = sent({"MCLICK"}).front();
    EXPECT_NE(click.find(R"("x":1280)"), std::string::npos) << click;
    EXPECT_NE(click.find(R"("s":1)"), std::string::npos) << click;

    // Leaving full screen while the second display runs keeps the main window on its mapped
    // screen, in the size it had before.
    controller_->togglePrimaryWindowFullscreen();
    EXPECT_NE(primaryWindow_->visibility(), QWindow::FullScreen);
    EXPECT_EQ(primaryWindow_->screen()->name(), "EAST");
    EXPECT_EQ(primaryWindow_->size(), QSize(1280, 720));
    EXPECT_TRUE(primaryWindow_->screen()->availableGeometry().contains(primaryWindow_->geometry()));

    controller_->requestDualScreenExit();
    EXPECT_FALSE(controller_->dualScreenActive());
    EXPECT_FALSE(dualWindow_->isVisible());
    ASSERT_TRUE(waitSent({"DUAL_STOP"}, 1));
    EXPECT_EQ(sent({"DUAL_STOP"}).front(), "DUAL_STOP|{}");
    EXPECT_EQ(channel_.alive, 0) << "the stream and its channel are gone";
    EXPECT_NE(primaryWindow_->visibility(), QWindow::FullScreen) << "the primary window was windowed before";
}

// The dual window's item is replaced while stream 1 runs: the stream still draws into the
// item it started with and never hears the new one, so the controller hands the new item's
// render-target report on. The stream writes it to the verbose log only: run in a child with
// verbose logging on (the switch is read once per process).
TEST_F(DualScreenControlTest, DISABLED_ARenderTargetReportWhileStreamOneRunsReachesTheStream) {
    connectDual();
    ASSERT_TRUE(waitFor([this] { return controller_->dualScreenActive(); }));
    auto* replacement = new VideoSurfaceItem(dualWindow_->contentItem());
    controller_->attachDualScreenSurface(replacement);
    CapturedStderr err;
    emit replacement->renderApiDetected(true, 0xBEEF);
    EXPECT_TRUE(err.text().contains("[DualScreen] stream=1 render target d3d11=1 luid=0xBEEF\n")) << err.text().constData();
    // The worker reads the new target with the next pictures.
    ASSERT_NO_FATAL_FAILURE(pushPictures(3));
}

TEST(DualScreenRenderTarget, AReportWhileStreamOneRunsReachesTheStream) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "child processes under ThreadSanitizer (see InputLog)";
#endif
    const ChildResult child = runTestInChild(
        "DualScreenControlTest.DISABLED_ARenderTargetReportWhileStreamOneRunsReachesTheStream", {"KO_LOG_VERBOSE=1"});
    ASSERT_TRUE(child.finished);
    EXPECT_EQ(child.exitCode, 0) << child.output.right(6000).toStdString();
    EXPECT_TRUE(child.output.contains("[  PASSED  ] 1 test")) << "the child ran the case";
}

TEST_F(DualScreenControlTest, ALostConnectionEndsDualScreenWithoutDualStop) {
    connectDual();
    ASSERT_TRUE(waitFor([this] { return controller_->dualScreenActive(); }));
    device_->stop();
    ASSERT_TRUE(waitFor([this] { return !controller_->dualScreenActive(); }));
    EXPECT_TRUE(sent({"DUAL_STOP"}).empty());
    EXPECT_FALSE(dualWindow_->isVisible());
}

TEST_F(DualScreenControlTest, DestroyingTheControllerWhileTheDeviceStreamsDisplayTwoOverUdpEndsCleanly) {
    koc::sim::SimDualDisplay::Config second;
    second.pairingCode = kCode;
    auto display = std::make_shared<koc::sim::SimDualDisplay>(second);
    ASSERT_TRUE(display->start());
    connectDual({}, true, display);
    ASSERT_TRUE(waitFor([this] { return controller_->dualScreenPictureReady(); }));
    ASSERT_TRUE(waitFor([this] { return !dualSurface_->image().isNull(); }));
    EXPECT_GT(dualSurface_->image().pixelColor(40, 20).green(), 180) << "display 2's green reference block";
    controller_.reset();  // frames of stream 1 still arriving
    EXPECT_GT(display->framesSent(), 0u);
}

TEST_F(DualScreenControlTest, DestroyingTheControllerWhileStreamOneRunsJoinsItsStream) {
    connectDual();
    ASSERT_TRUE(waitFor([this] { return controller_->dualScreenActive(); }));
    std::atomic<bool> run{true};
    std::thread feeder([&] {
        while (run.load()) channel_.push(frameOf(kP));
    });
    QTest::qWait(50);
    controller_.reset();
    run = false;
    feeder.join();
    EXPECT_EQ(channel_.alive, 0);
}

}  // namespace
