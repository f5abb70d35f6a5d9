// The device changes its stream under a running session: a display change restarts the
// picture, a codec notice naming the codec already running changes nothing, and a stream that
// stops with a key-frame request unanswered shows as stalled until the key frame comes.
#include "controller_fixture.h"
#include "streaming_device.h"

#include "media/remote_frame_provider.h"

#include <QSignalSpy>
#include <QTest>

namespace {

using koc::test::ControllerTest;
using koc::test::StreamingDevice;

constexpr int kWaitMs = 20000;

class StreamChangeTest : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        ASSERT_TRUE(device.started());
        controller = makeController(&provider);
        controller->setPort(QString::number(device.port()));
        controller->setPairingCode(StreamingDevice::kPairingCode);
        controller->connectToServer();
        ASSERT_TRUE(QTest::qWaitFor([&] { return controller->videoFrameReady(); }, kWaitMs));
        peer = device.peer();
        stream = device.stream();
        ASSERT_TRUE(peer && stream);
    }

    StreamingDevice device;
    RemoteFrameProvider provider;
    std::unique_ptr<SessionViewModel> controller;
    std::shared_ptr<koc::sim::SimPeer> peer;
    std::shared_ptr<koc::sim::LiveVideoSource> stream;
};

TEST_F(StreamChangeTest, DisplayChangeClearsThePictureAndTheNewStreamShowsAgain) {
    QSignalSpy ready(controller.get(), &SessionViewModel::videoFrameReadyChanged);
    QSignalSpy info(controller.get(), &SessionViewModel::serverInfoChanged);
    // The device switches and starts the new stream with a key frame at once.
    peer->sendLine("DISPLAY_CHANGED", "{\"ok\":true,\"id\":2,\"width\":1600,\"height\":900}");
    stream->requestKeyFrame();
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->screenWidth() == 1600; }, kWaitMs));
    EXPECT_EQ(controller->screenHeight(), 900);
    EXPECT_EQ(controller->currentDisplayId(), 2u);
    EXPECT_GE(info.count(), 1);
    // Cleared (one change), then shown again by the new stream (another).
    ASSERT_TRUE(QTest::qWaitFor([&] { return ready.count() >= 2 && controller->videoFrameReady(); }, kWaitMs));
    EXPECT_EQ(controller->currentImage().size(), QSize(320, 240));
    EXPECT_TRUE(controller->displayNotice().isEmpty());
}

TEST_F(StreamChangeTest, FailedDisplayChangeKeepsThePictureAndExplains) {
    QSignalSpy ready(controller.get(), &SessionViewModel::videoFrameReadyChanged);
    QSignalSpy displays(controller.get(), &SessionViewModel::displaysChanged);
    peer->sendLine("DISPLAY_CHANGED", "{\"ok\":false}");
    ASSERT_TRUE(QTest::qWaitFor([&] { return displays.count() > 0; }, kWaitMs));
    EXPECT_FALSE(controller->displayNotice().isEmpty());
    EXPECT_EQ(ready.count(), 0);
    EXPECT_EQ(controller->screenWidth(), 1280);
}

TEST_F(StreamChangeTest, CodecNoticeForTheRunningCodecChangesNothing) {
    QSignalSpy ready(controller.get(), &SessionViewModel::videoFrameReadyChanged);
    QSignalSpy frameInfo(controller.get(), &SessionViewModel::frameInfoChanged);
    peer->sendLine("VIDEO_CODEC_CHANGED", "{\"codec\":\"h264\"}");
    peer->sendLine("VIDEO_CODEC_CHANGED", "{\"codec\":\"HEVC\"}");
    // A message after them shows they were handled.
    peer->sendLine("FRAME_INFO", "{\"width\":320,\"height\":240,\"size\":1234}");
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->frameSize() == 1234; }, kWaitMs));
    EXPECT_EQ(ready.count(), 0);
    EXPECT_EQ(controller->negotiatedCodec(), "H.264");
    EXPECT_TRUE(controller->videoFrameReady());
}

// Broken frames make the client ask for a key frame, which the device keeps back while it
// sends nothing more: once both the last frame and the first unanswered request are more than
// 10 s old on a live connection, the statistics say the video stalled.
TEST_F(StreamChangeTest, AStreamSilentOnAnUnansweredRequestShowsStalledUntilItsKeyFrame) {
    EXPECT_FALSE(controller->videoStalled());
    const std::uint32_t requests = stream->keyFrameRequests();
    stream->withholdKeyFrames(true);
    stream->truncateNextFrames(12);
    ASSERT_TRUE(QTest::qWaitFor([&] { return stream->keyFrameRequests() > requests; }, kWaitMs));
    EXPECT_FALSE(controller->videoStalled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->videoStalled(); }, kWaitMs));
    EXPECT_TRUE(controller->connected());
    EXPECT_EQ(controller->fps(), 0);
    stream->withholdKeyFrames(false);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !controller->videoStalled() && controller->fps() > 0; }, kWaitMs));
}

}  // namespace
