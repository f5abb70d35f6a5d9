// The second display's control against the simulated device: DUAL_START and its answers, the
// stream-1 UDP grant, the stream and its windows on two of the three offscreen screens, the
// watchdog on a clock of the test's own, and every way back to one window. Stream 1's frames
// come through a channel the test feeds; the decoder is the real one.
#include "connected_controller.h"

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

        primaryWindow_ = std::make_unique<QQuickWindow>();
        primarySurface_ = new VideoSurfaceItem(primaryWindow_->contentItem());
        primaryWindow_->resize(1280, 720);
        primaryWindow_->show();
        controller_->setVideoSurface(primarySurface_);
        dualWindow_ = std::make_unique<QQuickWindow>();
        dualSurface_ = new VideoSurfaceItem(dualWindow_->contentItem());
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
        koc::sim::SimVideoEncoder::Config enc;
        enc.width = 320;
        enc.height = 180;
        std::string error;
        const auto clip = koc::sim::encodeClip(enc, frames, &error);
        ASSERT_FALSE(clip.empty()) << error;
        for (const auto& unit : clip) ASSERT_TRUE(channel_.push(frameOf(unit.data, unit.ptsUs)));
        ASSERT_TRUE(waitFor([this] { return controller_->dualScreenPictureReady(); }));
    }

    // The key-frame requests for stream 1 (the main stream's have no "stream").
    std::size_t streamOneKeyFrameRequests() const {
        std::size_t n = 0;
        for (const std::string& line : sent({"IDRREQ"})) n += line.find(R"("stream":1)") != std::string::npos;
        return n;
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

TEST_F(DualScreenControlTest, ARefusalOrAMalformedAnswerEndsTheStartWithItsNotice) {
    struct Row {
        DualAnswer answer;
        std::string reason;
        QString notice;
        bool dualStop;
    };
    const Row rows[] = {
        {DualAnswer::Refuse, "busy", text("dualScreenUnavailable").arg(text("dualScreenReasonBusy")), false},
        {DualAnswer::Refuse, "Busy", text("dualScreenUnavailable").arg(text("dualScreenReasonUnknown")), false},
        {DualAnswer::Refuse, "", text("dualScreenUnavailable").arg(text("dualScreenReasonUnknown")), false},
        {DualAnswer::Malformed, "", text("dualScreenFailed"), true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.reason);
        koc::sim::DualScreenOptions dual;
        dual.start = r.answer;
        dual.refuseReason = r.reason;
        connectDual(dual);
        ASSERT_TRUE(waitFor([&] { return controller_->dualScreenNotice() == r.notice; }))
            << controller_->dualScreenNotice().toStdString();
        EXPECT_FALSE(controller_->dualScreenActive());
        EXPECT_TRUE(sent({"UDP_ENABLE_REQ"}).empty());
        QTest::qWait(50);
        EXPECT_EQ(sent({"DUAL_STOP"}).size(), r.dualStop ? 1u : 0u);
        TearDown();
    }
}

TEST_F(DualScreenControlTest, StageDeadlinesFollowTheClock) {
    struct Row {
        DualAnswer start, udp;
        std::int64_t deadlineMs;
        const char* notice;
        const char* line;
    };
    const Row rows[] = {
        {DualAnswer::Silent, DualAnswer::Reply, 8000, "dualScreenTimeout", "[DualScreen] stage=1 timeout\n"},
        {DualAnswer::Reply, DualAnswer::Silent, 12000, "dualScreenMediaFailed", "[DualScreen] stage=2 timeout\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.notice);
        CapturedStderr err;
        koc::sim::DualScreenOptions dual;
        dual.start = r.start;
        dual.udp = r.udp;
        connectDual(dual);
        ASSERT_TRUE(waitSent({r.start == DualAnswer::Silent ? "DUAL_START" : "UDP_ENABLE_REQ"}, 1));
        advance(r.deadlineMs - 1);
        QTest::qWait(60);
        EXPECT_TRUE(controller_->dualScreenNotice().isEmpty()) << "not before the deadline";
        advance(1);
        ASSERT_TRUE(waitFor([&] { return controller_->dualScreenNotice() == text(r.notice); }));
        EXPECT_TRUE(err.text().contains(r.line));
        ASSERT_TRUE(waitSent({"DUAL_STOP"}, 1));
        TearDown();
    }
}

TEST_F(DualScreenControlTest, OnlyTheAnswerToThePendingAttemptStartsTheStream) {
    CapturedStderr err;
    koc::sim::DualScreenOptions dual;
    dual.udp = DualAnswer::Twice;
    connectDual(dual);
    ASSERT_TRUE(waitFor([this] { return controller_->dualScreenActive(); }));
    ASSERT_TRUE(waitFor([&] { return err.text().contains("[DualScreen] stale stream=1 UDP_ENABLE_ACK rejected\n"); }));
    EXPECT_EQ(channel_.created, 1);
    TearDown();

    dual.udp = DualAnswer::Stale;
    connectDual(dual);
    ASSERT_TRUE(waitFor([&] { return err.text().count("stale stream=1 UDP_ENABLE_ACK rejected") == 2; }));
    EXPECT_FALSE(controller_->dualScreenActive());
    advance(12000);
    ASSERT_TRUE(waitFor([&] { return controller_->dualScreenNotice() == text("dualScreenMediaFailed"); }));
}

TEST_F(DualScreenControlTest, InvalidGrantMaterialFailsWithDualStop) {
    CapturedStderr err;
    koc::sim::DualScreenOptions dual;
    dual.udp = DualAnswer::Refuse;
    connectDual(dual);
    ASSERT_TRUE(waitFor([&] { return controller_->dualScreenNotice() == text("dualScreenMediaFailed"); }));
    EXPECT_TRUE(err.text().contains("[DualScreen] stream=1 ACK missing/invalid session material\n"));
    ASSERT_TRUE(waitSent({"DUAL_STOP"}, 1));
    EXPECT_EQ(channel_.created, 0);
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

TEST_F(DualScreenControlTest, OneRemoteDisplayStartsNothing) {
    connectDual({}, false);
    QTest::qWait(100);
    EXPECT_TRUE(sent({"DUAL_START"}).empty());
}

TEST_F(DualScreenControlTest, AStreamWithoutPicturesIsAskedForKeyFramesThenRestartedTwiceThenLeft) {
    CapturedStderr err;
    connectDual();
    ASSERT_TRUE(waitFor([this] { return controller_->dualScreenActive(); }));
    // Key frames for stream 1 from 1200 ms without a picture, then every 1500 ms.
    advance(1199);
    QTest::qWait(60);
    EXPECT_EQ(streamOneKeyFrameRequests(), 0u);
    advance(1);
    ASSERT_TRUE(waitFor([this] { return streamOneKeyFrameRequests() == 1; }));
    advance(1000);
    QTest::qWait(60);
    EXPECT_EQ(streamOneKeyFrameRequests(), 1u) << "not again within 1500 ms";
    advance(500);
    ASSERT_TRUE(waitFor([this] { return streamOneKeyFrameRequests() == 2; }));

    for (int restart = 1; restart <= 2; ++restart) {
        advance(6000);
        ASSERT_TRUE(waitFor([&] { return err.text().contains(QByteArray("restarting dual screen (") +
                                                              QByteArray::number(restart) + "/2)"); }));
        ASSERT_TRUE(waitSent({"DUAL_STOP"}, static_cast<std::size_t>(restart)));
        // A new start 400 ms later, through DUAL_START again.
        ASSERT_TRUE(waitSent({"DUAL_START"}, static_cast<std::size_t>(restart + 1)));
        ASSERT_TRUE(waitFor([this] { return controller_->dualScreenActive(); }));
    }
    advance(6000);
    ASSERT_TRUE(waitFor([&] { return controller_->dualScreenNotice() == text("dualScreenNoPicture"); }));
    EXPECT_TRUE(err.text().contains("[DualScreen] stream=1 still has no picture after 2 restarts; leaving dual screen\n"));
    EXPECT_FALSE(controller_->dualScreenActive());
}

TEST_F(DualScreenControlTest, AfterEightKeyFrameRequestsStreamOneIsAskedEveryFiveSeconds) {
    CapturedStderr err;
    now_ = koc::session::steadyNowMs();  // the stream stamps its pictures on the steady clock
    connectDual();
    ASSERT_TRUE(waitFor([this] { return controller_->dualScreenActive(); }));
    // One picture, so that its absence later is a lost picture and not a start to retry.
    ASSERT_NO_FATAL_FAILURE(pushPictures(2));
    ASSERT_EQ(streamOneKeyFrameRequests(), 0u);

    advance(20'000);  // well past the 1200 ms of picture age, whatever real time the start took
    ASSERT_TRUE(waitFor([this] { return streamOneKeyFrameRequests() == 1; }));
    for (std::size_t n = 2; n <= 8; ++n) {
        advance(1500);
        ASSERT_TRUE(waitFor([&] { return streamOneKeyFrameRequests() == n; })) << n;
    }
    // From the ninth request on the interval is 5000 ms.
    for (std::size_t n = 9; n <= 10; ++n) {
        advance(4999);
        QTest::qWait(60);
        EXPECT_EQ(streamOneKeyFrameRequests(), n - 1) << "request " << n << " came early";
        advance(1);
        ASSERT_TRUE(waitFor([&] { return streamOneKeyFrameRequests() == n; })) << n;
    }
    EXPECT_TRUE(err.text().contains("[DualScreen] stream=1 keyframe request #10 sent (no picture for "));
    EXPECT_TRUE(controller_->dualScreenActive());
}

TEST_F(DualScreenControlTest, AnUnhealthyLinkRaisesTheStreamLostNoticeUntilItRecovers) {
    CapturedStderr err;
    connectDual();  // the test's channel reports an inactive, so unhealthy, link
    ASSERT_TRUE(waitFor([this] { return controller_->dualScreenActive(); }));
    advance(5000);
    QTest::qWait(60);
    EXPECT_TRUE(controller_->dualScreenNotice().isEmpty()) << "a picture 5000 ms old is not lost yet";
    advance(1);
    ASSERT_TRUE(waitFor([this] { return controller_->dualScreenNotice() == text("dualScreenStreamLost"); }));
    EXPECT_TRUE(err.text().contains("[DualScreen] stream=1 link unhealthy, no picture for 5001ms (notice only)\n"));
    EXPECT_TRUE(controller_->dualScreenActive()) << "the notice only tells; the stream goes on";
    {
        std::lock_guard lock(channel_.mutex);
        channel_.link.active = true;
    }
    ASSERT_TRUE(waitFor([this] { return controller_->dualScreenNotice().isEmpty(); }));
    EXPECT_TRUE(controller_->dualScreenActive());
}

// After the layout the main window's video surface must draw again within 1500 ms; one that
// does not is re-attached twice, 1500 ms apart, and then reported once.
TEST_F(DualScreenControlTest, AMainSurfaceThatStopsDrawingIsReattachedTwiceThenReportedStalled) {
    CapturedStderr err;
    connectDual();
    ASSERT_TRUE(waitFor([this] { return controller_->dualScreenActive(); }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return err.text().contains("[DualScreen] primary video surface still stalled"); },
                                3 * kWaitMs));
    EXPECT_TRUE(err.text().contains("[DualScreen] primary video surface still stalled after 2 re-attach attempts "
                                    "(presented=0)\n"));
    const QByteArray attempt = "[DualScreen] primary video surface re-attached after dual-screen transition (attempt=";
    EXPECT_EQ(err.text().count(attempt), 2);
    EXPECT_TRUE(err.text().contains(attempt + "2, presented=0 unchanged for 1500ms)\n"));
    QTest::qWait(1700);
    EXPECT_EQ(err.text().count("primary video surface still stalled"), 1) << "the checks end with the report";
}

TEST_F(DualScreenControlTest, AMainSurfaceThatDrawsAfterTheLayoutIsLeftAlone) {
    CapturedStderr err;
    connectDual();
    ASSERT_TRUE(waitFor([this] { return controller_->dualScreenActive(); }));
    primarySurface_->setSize(QSizeF(320, 180));
    QImage picture(64, 36, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    primarySurface_->setImage(picture);
    ASSERT_TRUE(waitFor([this] { return primarySurface_->presentedCount.load() > 0; }));
    // Past the first check, 1500 ms after the layout.
    QTest::qWait(2000);
    EXPECT_FALSE(err.text().contains("primary video surface re-attached after dual-screen transition"));
    EXPECT_FALSE(err.text().contains("primary video surface still stalled"));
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
