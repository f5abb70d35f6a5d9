// The controller's audio path and statistics end to end: the simulated device streams video and
// an AAC tone over loopback TLS, the controller plays it on a private PulseAudio server's null
// sink, and the sink's monitor is recorded to hear what came out. What the audio feature does
// alone (pitch, muting, the default sink) is tested in audio/ over a session of its own; the
// mixer's mute stays here, since it reaches the user interface through the controller's signal.
#include "controller_fixture.h"

#include "audio/heard_tone.h"

#include "device-sim/audio/sim_audio_service.h"
#include "media/remote_frame_provider.h"
#include "device-sim/sim_device.h"
#include "device-sim/video/sim_video_service.h"
#include "support/captured_stderr.h"
#include "support/pulse_server.h"

#include <QSignalSpy>
#include <QTest>

#include <chrono>
#include <memory>

namespace {

using namespace std::chrono_literals;

constexpr const char* kCode = "86421357";
constexpr int kWaitMs = 10'000;

class AudioSessionTest : public koc::test::ControllerTest {
public:
    void SetUp() override {
        ControllerTest::SetUp();
        ASSERT_TRUE(pulse_.start()) << pulse_.error();
    }

    void TearDown() override {
        controller_.reset();
        audio_.reset();
        video_.reset();
        device_.reset();
    }

    // Starts the device with this audio and connects a fresh controller to it.
    void connectTo(koc::sim::LiveAudioSource::Config audio = {}, koc::sim::SimDeviceConfig config = {},
                   bool muted = false) {
        config.link.pairingCode = kCode;
        device_ = std::make_unique<koc::sim::SimDevice>(config);
        koc::sim::LiveVideoSource::Config video;
        video.encoder.width = 320;
        video.encoder.height = 240;
        video_ = std::make_unique<koc::sim::SimVideoService>(video);
        video_->attach(device_->server());
        audio_ = std::make_unique<koc::sim::SimAudioService>(audio);
        // Sent whatever SERVER_INFO says: a device that did not announce audio may send it anyway.
        audio_->attach(device_->server(), true);
        ASSERT_TRUE(device_->start());
        controller_ = makeController(&provider_);
        ASSERT_TRUE(controller_);
        controller_->setMuted(muted);
        ASSERT_TRUE(connectAndAuthenticate(*controller_, device_->port(), kCode, kWaitMs))
            << controller_->statusText().toStdString();
    }

    std::shared_ptr<koc::sim::LiveAudioSource> audioSource() {
        const auto peer = device_->waitForPeer(std::chrono::milliseconds(kWaitMs));
        return peer ? audio_->waitForSource(peer->id(), std::chrono::milliseconds(kWaitMs)) : nullptr;
    }
    std::shared_ptr<koc::sim::LiveVideoSource> videoSource() {
        const auto peer = device_->waitForPeer(std::chrono::milliseconds(kWaitMs));
        return peer ? video_->waitForSource(peer->id(), std::chrono::milliseconds(kWaitMs)) : nullptr;
    }

    bool waitFor(const std::function<bool()>& done, int ms = kWaitMs) { return QTest::qWaitFor(done, ms); }

    koc::test::PulseServer pulse_;
    RemoteFrameProvider provider_;  // takes the pictures, so they count as shown
    std::unique_ptr<koc::sim::SimDevice> device_;
    std::unique_ptr<koc::sim::SimVideoService> video_;
    std::unique_ptr<koc::sim::SimAudioService> audio_;
    std::unique_ptr<SessionViewModel> controller_;
};

TEST_F(AudioSessionTest, TheMuteButtonFollowsTheMixer) {
    connectTo();
    ASSERT_TRUE(waitFor([&] { return controller_->audioOn(); }));
    ASSERT_TRUE(waitFor([&] { return pulse_.sinkInputs().size() == 1; }));
    const int input = pulse_.sinkInputs().front();
    QSignalSpy changed(controller_.get(), &SessionViewModel::mutedChanged);

    // The client follows its stream's mute from just after the stream starts, then applies its
    // own state once: a mixer change that lands before that is overwritten, as it should be. So
    // the mixer's mute is made again until the button follows.
    ASSERT_TRUE(waitFor([&] {
        return pulse_.pactl({"set-sink-input-mute", QString::number(input), "1"}) &&
               QTest::qWaitFor([&] { return controller_->muted(); }, 500);
    }));
    EXPECT_EQ(changed.count(), 1);
    ASSERT_TRUE(pulse_.pactl({"set-sink-input-mute", QString::number(input), "0"}));
    ASSERT_TRUE(waitFor([&] { return !controller_->muted(); }));
    EXPECT_EQ(changed.count(), 2);

    // The button's own mute reaches the stream and stays: its echo flips nothing back.
    controller_->toggleMute();
    ASSERT_TRUE(waitFor([&] { return pulse_.sinkInputMuted(input) == true; }));
    QTest::qWait(300);
    EXPECT_TRUE(controller_->muted());
    EXPECT_EQ(changed.count(), 3);
}

TEST_F(AudioSessionTest, VideoBehindTheAudioStillShowsPictures) {
    connectTo();
    auto audio = audioSource();
    ASSERT_TRUE(audio);
    ASSERT_TRUE(waitFor([&] { return controller_->audioOn() && controller_->fps() > 0; }));
    // Audio stamped 400 ms ahead: every picture lags the audio clock until the gate rebases.
    audio->setAheadOfVideo(400'000);
    QTest::qWait(1500);
    ASSERT_TRUE(waitFor([&] { return controller_->fps() > 5; }));
    // Then a 15 s jump of the audio's stamps: the clocks look unrelated and are realigned.
    audio->jumpTimestamps(15'000'000);
    QTest::qWait(1500);
    EXPECT_TRUE(waitFor([&] { return controller_->fps() > 5; }));
    EXPECT_TRUE(controller_->audioOn());
}

TEST_F(AudioSessionTest, BadAudioIsCountedAndNeitherAudioNorVideoStops) {
    connectTo();
    auto audio = audioSource();
    ASSERT_TRUE(audio);
    ASSERT_TRUE(waitFor([&] { return controller_->audioOn() && controller_->fps() > 0; }));
    audio->corruptNextFrames(20);
    audio->sendOversizedFrame(8 * 1024 * 1024);
    audio->dropNextFrames(10);
    koc::sim::LiveAudioSource::Config mono;
    mono.sampleRate = 32000;
    mono.channels = 1;
    mono.frequencies = {700.0};
    audio->changeFormat(mono);
    QTest::qWait(500);
    EXPECT_TRUE(koc::test::hearsPitch(pulse_, "koc_sink_a", 0, 700.0));
    // The 8 MiB frame holds the video back on the same connection; on a busy machine the
    // pipeline may then overflow and wait for the next key frame, so the pictures must come
    // back rather than be flowing at this very moment.
    EXPECT_TRUE(waitFor([&] { return controller_->fps() > 0; }));
    EXPECT_TRUE(controller_->authenticated());
}

TEST_F(AudioSessionTest, AKilledSoundServerLeavesTheVideoRunning) {
    koc::test::CapturedStderr log;
    connectTo();
    ASSERT_TRUE(waitFor([&] { return controller_->audioOn() && controller_->fps() > 0; }));
    pulse_.kill();
    ASSERT_TRUE(waitFor([&] { return log.text().contains("critical error") || log.text().contains("audio disabled") ||
                                     log.text().contains("torn down"); }));
    QTest::qWait(1500);
    EXPECT_GT(controller_->fps(), 0);
    EXPECT_TRUE(controller_->authenticated());
}

TEST_F(AudioSessionTest, StatisticsAreMeasuredAndGoIdleAfterDisconnect) {
    koc::sim::SimDeviceConfig config;
    config.pongDelayMs = 300;
    connectTo({}, config);
    auto video = videoSource();
    ASSERT_TRUE(video);
    ASSERT_TRUE(waitFor([&] { return controller_->fps() > 0 && controller_->rttMs() >= 300 && controller_->audioOn(); }))
        << "fps " << controller_->fps() << " rtt " << controller_->rttMs();
    EXPECT_EQ(controller_->mediaChannel(), QStringLiteral("TCP"));
    EXPECT_FALSE(controller_->videoStalled());
    // The device stops sending pictures: within two ticks the rate shows it.
    video->dropNextNonKeyFrames(1'000'000);
    EXPECT_TRUE(waitFor([&] { return controller_->fps() == 0; }, 4000));

    controller_->disconnectFromServer();
    EXPECT_TRUE(waitFor([&] { return controller_->rttMs() == -1 && !controller_->audioOn(); }, 4000));
    EXPECT_EQ(controller_->fps(), 0);
    EXPECT_EQ(controller_->udpRtt(), -1);
    EXPECT_FALSE(controller_->avDriftValid());
}

TEST_F(AudioSessionTest, AnIdleTickChangesNothing) {
    controller_ = makeController();
    ASSERT_TRUE(controller_);
    QSignalSpy changed(controller_.get(), &SessionViewModel::statsChanged);
    // The first tick publishes the idle values; later ones find nothing new.
    ASSERT_TRUE(waitFor([&] { return changed.count() >= 1; }, 3000));
    EXPECT_EQ(controller_->rttMs(), -1);
    const int afterFirst = changed.count();
    QTest::qWait(2500);
    EXPECT_EQ(changed.count(), afterFirst);
}

TEST_F(AudioSessionTest, DestroyedMidPlaybackStopsTheMonitorFirst) {
    koc::test::CapturedStderr log;
    connectTo();
    ASSERT_TRUE(waitFor([&] { return controller_->audioOn(); }));
    QTest::qWait(300);
    controller_.reset();
    const QByteArray text = log.text();
    const qsizetype monitor = text.indexOf("[Exit] audioDeviceMonitor stopped");
    const qsizetype audio = text.indexOf("[Exit] audioThread joined");
    const qsizetype session = text.indexOf("[Exit] session disconnected");
    ASSERT_GE(monitor, 0);
    EXPECT_LT(text.indexOf("[Exit] begin"), monitor);
    EXPECT_LT(monitor, audio);
    EXPECT_LT(audio, session);
}

TEST_F(AudioSessionTest, AudioOfADeviceThatAnnouncedNoneIsIgnored) {
    koc::sim::SimDeviceConfig config;
    config.info.audio = false;
    connectTo({}, config);
    EXPECT_FALSE(controller_->audioSupported());
    // The device sends its tone anyway: the intake drops it and nothing plays.
    EXPECT_LT(koc::test::channelRms(koc::test::recordSink(pulse_, "koc_sink_a", 800), 2, 0), 30.0);
    EXPECT_FALSE(controller_->audioOn());
}

}  // namespace
