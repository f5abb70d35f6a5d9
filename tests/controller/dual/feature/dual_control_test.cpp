// The second display's feature on its own against the simulated device, over the shared
// context and a real control session (loopback TLS), with the facade's part played by the
// fixture: it hands the device's answers to the feature as the facade's dispatch does, and
// stands for the main window. DUAL_START and its answers, the stream-1 UDP grant, the stage
// deadlines and the watchdog on a clock of the test's own, on two of the three offscreen
// screens. Stream 1's frames come through a channel the test feeds; the decoder is the real one.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/settings.h"
#include "controller/context/controller_context.h"
#include "controller/device_lines.h"
#include "controller/dual/stream_one.h"
#include "controller/dualscreen/dual_screen_feature.h"
#include "device-sim/sim_device.h"
#include "media/video_surface_item.h"
#include "session/remote_session.h"
#include "session/session_transport.h"
#include "session/steady_clock.h"
#include "support/captured_stderr.h"
#include "support/temp_home.h"
#include "test_host.h"

#include <QQuickWindow>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace koc::test;
using koc::controller::DualScreenFeature;
using koc::sim::DualAnswer;

class DualFeatureControl : public ::testing::Test, protected DeviceLines {
protected:
    void SetUp() override {
        ASSERT_TRUE(koc::importLegacySettings(home_.configHome() + "/KoWinClient/config.ini", QString()));
    }

    // Both windows registered, dual screen switched on and the clock and watchdog of the test;
    // then a session authenticated to a device with two displays, and the start the facade
    // makes once the pairing is accepted. Stream 1 comes through the test's channel.
    void connectDual(koc::sim::DualScreenOptions dual = {}, bool twoRemoteDisplays = true) {
        koc::sim::SimDeviceConfig config;
        config.dualScreen = dual;
        if (twoRemoteDisplays) config.info.displays = {{1, "Main"}, {2, "Second", 2560, 1440, 1920, 0}};
        config.link.pairingCode = kCode;
        device_ = std::make_unique<koc::sim::SimDevice>(std::move(config));
        ASSERT_TRUE(device_->start());

        dual_ = std::make_unique<DualScreenFeature>(context_, host_, direct_, &owner_);
        dual_->setDualChannelFactory(fakeChannels(channel_));
        dual_->setDualScreenClock([this] { return now_.load(); });
        dual_->startWatchdog();
        auto* watchdog = owner_.findChild<QTimer*>(QStringLiteral("dualScreenWatchdogTimer"));
        ASSERT_TRUE(watchdog);
        watchdog->setInterval(10);

        makeDualWindows(primaryWindow_, primarySurface_, dualWindow_, dualSurface_);
        host_.window = primaryWindow_.get();
        host_.surface = primarySurface_;
        dual_->attachDualScreenWindow(dualWindow_.get());
        dual_->attachDualScreenSurface(dualSurface_);
        dual_->setDualScreenEnabled(true);

        transport_ = std::make_unique<koc::crossnet::SessionTransport>();
        {
            std::lock_guard lock(transport_->transportLock());
            transport_->setModeLocked(koc::crossnet::kModeTcp);
            transport_->tcp().secret = kCode;
        }
        session_ = std::make_unique<koc::session::RemoteSession>(*transport_);
        const std::uint64_t connection = ++connection_;
        session_->setOnMessage([this, connection](const koc::session::ProtocolMessage& message) {
            context_.post([this, connection, type = message.type, body = QByteArray::fromStdString(message.payload)] {
                if (connection == connection_) dispatch(type, body);
            });
        });
        session_->setPairingCode(kCode);
        context_.session = session_.get();
        ASSERT_EQ(session_->connect("127.0.0.1", device_->port()), 0);
        ASSERT_TRUE(QTest::qWaitFor([this] { return session_->isAuthenticated(); }, kWaitMs));
        context_.connected = true;
        context_.authenticated = true;
        peer_ = device_->waitForPeer(std::chrono::milliseconds(kWaitMs));
        ASSERT_TRUE(peer_);
        dual_->start();
    }

    // The facade's dispatch of the second display's answers.
    void dispatch(const std::string& type, const QByteArray& body) {
        if (type == "DUAL_START_ACK") {
            dual_->onStartAck(body);
        } else if (type == "UDP_ENABLE_ACK") {
            const std::string_view text(body.constData(), static_cast<std::size_t>(body.size()));
            if (koc::jsonInt64(text, "stream").value_or(0) == koc::controller::kDualScreenStream)
                dual_->onUdpEnableAck(body);
        } else if (type == "DUAL_STOP_ACK") {
            dual_->onStopAck(body);
        }
    }

    void advance(std::int64_t ms) { now_ += ms; }

    // Stream 1 delivers `frames` frames of a small real H.264 clip and its window has a picture.
    void pushPictures(int frames) {
        ASSERT_NO_FATAL_FAILURE(pushStreamOneClip(channel_, frames));
        ASSERT_TRUE(waitFor([this] { return dual_->dualScreenPictureReady(); }));
    }

    // The key-frame requests for stream 1 (the main stream's have no "stream").
    std::size_t streamOneKeyFrameRequests() const {
        std::size_t n = 0;
        for (const std::string& line : sent({"IDRREQ"})) n += line.find(R"("stream":1)") != std::string::npos;
        return n;
    }

    // In the facade's order: the feature stops, the session ends, then the rest goes.
    void TearDown() override {
        if (dual_) dual_->teardown();
        if (session_) session_->disconnect();
        ++connection_;
        dual_.reset();
        context_.connected = false;
        context_.authenticated = false;
        context_.session = nullptr;
        session_.reset();
        transport_.reset();
        peer_.reset();
        device_.reset();
        dualWindow_.reset();
        primaryWindow_.reset();
        host_.window = nullptr;
        host_.surface = nullptr;
    }

    ScopedTempHome home_;
    QObject owner_;
    koc::controller::ControllerContext context_{&owner_};
    TestDualHost host_;
    DirectOnly direct_;
    std::uint64_t connection_ = 0;  // numbers each session; posts of an ended one are dropped
    ChannelProbe channel_;
    std::atomic<std::int64_t> now_{1'000'000};
    std::unique_ptr<koc::sim::SimDevice> device_;
    std::unique_ptr<koc::crossnet::SessionTransport> transport_;
    std::unique_ptr<koc::session::RemoteSession> session_;
    std::unique_ptr<QQuickWindow> primaryWindow_;
    std::unique_ptr<QQuickWindow> dualWindow_;
    VideoSurfaceItem* primarySurface_ = nullptr;
    VideoSurfaceItem* dualSurface_ = nullptr;
    std::unique_ptr<DualScreenFeature> dual_;
};

TEST_F(DualFeatureControl, ARefusalOrAMalformedAnswerEndsTheStartWithItsNotice) {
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
        ASSERT_TRUE(waitFor([&] { return dual_->dualScreenNotice() == r.notice; }))
            << dual_->dualScreenNotice().toStdString();
        EXPECT_FALSE(dual_->dualScreenActive());
        EXPECT_TRUE(sent({"UDP_ENABLE_REQ"}).empty());
        QTest::qWait(50);
        EXPECT_EQ(sent({"DUAL_STOP"}).size(), r.dualStop ? 1u : 0u);
        TearDown();
    }
}

TEST_F(DualFeatureControl, StageDeadlinesFollowTheClock) {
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
        EXPECT_TRUE(dual_->dualScreenNotice().isEmpty()) << "not before the deadline";
        advance(1);
        ASSERT_TRUE(waitFor([&] { return dual_->dualScreenNotice() == text(r.notice); }));
        EXPECT_TRUE(err.text().contains(r.line));
        ASSERT_TRUE(waitSent({"DUAL_STOP"}, 1));
        TearDown();
    }
}

TEST_F(DualFeatureControl, OnlyTheAnswerToThePendingAttemptStartsTheStream) {
    CapturedStderr err;
    koc::sim::DualScreenOptions dual;
    dual.udp = DualAnswer::Twice;
    connectDual(dual);
    ASSERT_TRUE(waitFor([this] { return dual_->dualScreenActive(); }));
    ASSERT_TRUE(waitFor([&] { return err.text().contains("[DualScreen] stale stream=1 UDP_ENABLE_ACK rejected\n"); }));
    EXPECT_EQ(channel_.created, 1);
    TearDown();

    dual.udp = DualAnswer::Stale;
    connectDual(dual);
    ASSERT_TRUE(waitFor([&] { return err.text().count("stale stream=1 UDP_ENABLE_ACK rejected") == 2; }));
    EXPECT_FALSE(dual_->dualScreenActive());
    advance(12000);
    ASSERT_TRUE(waitFor([&] { return dual_->dualScreenNotice() == text("dualScreenMediaFailed"); }));
}

TEST_F(DualFeatureControl, InvalidGrantMaterialFailsWithDualStop) {
    CapturedStderr err;
    koc::sim::DualScreenOptions dual;
    dual.udp = DualAnswer::Refuse;
    connectDual(dual);
    ASSERT_TRUE(waitFor([&] { return dual_->dualScreenNotice() == text("dualScreenMediaFailed"); }));
    EXPECT_TRUE(err.text().contains("[DualScreen] stream=1 ACK missing/invalid session material\n"));
    ASSERT_TRUE(waitSent({"DUAL_STOP"}, 1));
    EXPECT_EQ(channel_.created, 0);
}

TEST_F(DualFeatureControl, OneRemoteDisplayStartsNothing) {
    connectDual({}, false);
    QTest::qWait(100);
    EXPECT_TRUE(sent({"DUAL_START"}).empty());
}

TEST_F(DualFeatureControl, AStreamWithoutPicturesIsAskedForKeyFramesThenRestartedTwiceThenLeft) {
    CapturedStderr err;
    connectDual();
    ASSERT_TRUE(waitFor([this] { return dual_->dualScreenActive(); }));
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
        ASSERT_TRUE(waitFor([this] { return dual_->dualScreenActive(); }));
    }
    advance(6000);
    ASSERT_TRUE(waitFor([&] { return dual_->dualScreenNotice() == text("dualScreenNoPicture"); }));
    EXPECT_TRUE(err.text().contains("[DualScreen] stream=1 still has no picture after 2 restarts; leaving dual screen\n"));
    EXPECT_FALSE(dual_->dualScreenActive());
}

TEST_F(DualFeatureControl, AfterEightKeyFrameRequestsStreamOneIsAskedEveryFiveSeconds) {
    CapturedStderr err;
    now_ = koc::session::steadyNowMs();  // the stream stamps its pictures on the steady clock
    connectDual();
    ASSERT_TRUE(waitFor([this] { return dual_->dualScreenActive(); }));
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
    EXPECT_TRUE(dual_->dualScreenActive());
}

TEST_F(DualFeatureControl, AnUnhealthyLinkRaisesTheStreamLostNoticeUntilItRecovers) {
    CapturedStderr err;
    connectDual();  // the test's channel reports an inactive, so unhealthy, link
    ASSERT_TRUE(waitFor([this] { return dual_->dualScreenActive(); }));
    advance(5000);
    QTest::qWait(60);
    EXPECT_TRUE(dual_->dualScreenNotice().isEmpty()) << "a picture 5000 ms old is not lost yet";
    advance(1);
    ASSERT_TRUE(waitFor([this] { return dual_->dualScreenNotice() == text("dualScreenStreamLost"); }));
    EXPECT_TRUE(err.text().contains("[DualScreen] stream=1 link unhealthy, no picture for 5001ms (notice only)\n"));
    EXPECT_TRUE(dual_->dualScreenActive()) << "the notice only tells; the stream goes on";
    {
        std::lock_guard lock(channel_.mutex);
        channel_.link.active = true;
    }
    ASSERT_TRUE(waitFor([this] { return dual_->dualScreenNotice().isEmpty(); }));
    EXPECT_TRUE(dual_->dualScreenActive());
}

// After the layout the main window's video surface must draw again within 1500 ms; one that
// does not is re-attached twice, 1500 ms apart, and then reported once.
TEST_F(DualFeatureControl, AMainSurfaceThatStopsDrawingIsReattachedTwiceThenReportedStalled) {
    CapturedStderr err;
    connectDual();
    ASSERT_TRUE(waitFor([this] { return dual_->dualScreenActive(); }));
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

TEST_F(DualFeatureControl, AMainSurfaceThatDrawsAfterTheLayoutIsLeftAlone) {
    CapturedStderr err;
    connectDual();
    ASSERT_TRUE(waitFor([this] { return dual_->dualScreenActive(); }));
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

}  // namespace
