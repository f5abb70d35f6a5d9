// The audio feature alone over a context: the simulated device streams an AAC tone over
// loopback TLS to a control session of the test's own, which hands its audio frames to the
// feature as the controller does; the feature plays them on a private PulseAudio server's null
// sink, and the sink's monitor is recorded to hear what came out.
#include <gtest/gtest.h>

#include "controller/audio/audio_feature.h"
#include "controller/context/controller_context.h"
#include "device-sim/audio/sim_audio_service.h"
#include "device-sim/sim_device.h"
#include "heard_tone.h"
#include "session/remote_session.h"
#include "session/session_transport.h"
#include "support/captured_stderr.h"
#include "support/pulse_server.h"

#include <QObject>
#include <QTest>

#include <functional>
#include <memory>
#include <string>

namespace {

using koc::controller::AudioFeature;
using koc::controller::ControllerContext;

constexpr const char* kCode = "86421357";
constexpr int kWaitMs = 10'000;
// What the statistics call audio that is on: a frame taken in within this long.
constexpr std::int64_t kAudioRecentMs = 2'000;

class AudioFeatureTest : public ::testing::Test {
public:
    void SetUp() override { ASSERT_TRUE(pulse_.start()) << pulse_.error(); }

    // The facade's order: the monitor first, then the frame callbacks silenced, the worker
    // stopped, and the session ended last.
    void TearDown() override {
        if (feature_) feature_->stopDeviceMonitor();
        session_.setOnMessage({});
        session_.setOnAudioFrame({});
        if (feature_) feature_->stopWorker();
        session_.disconnect();
        feature_.reset();
        audio_.reset();
        device_.reset();
    }

    // Starts the device with this audio and connects a fresh feature's session to it.
    void connectTo(koc::sim::LiveAudioSource::Config audio = {}, bool muted = false) {
        koc::sim::SimDeviceConfig config;
        config.link.pairingCode = kCode;
        device_ = std::make_unique<koc::sim::SimDevice>(config);
        audio_ = std::make_unique<koc::sim::SimAudioService>(audio);
        audio_->attach(device_->server(), true);
        ASSERT_TRUE(device_->start());

        feature_ = std::make_unique<AudioFeature>(context_);
        feature_->start();
        feature_->setMuted(muted);
        // As the controller's receive-thread forwarders do.
        session_.setOnMessage([this](const koc::session::ProtocolMessage& message) {
            if (message.type != "SERVER_INFO") return;
            const koc::session::ServerInfo info = session_.serverInfo();
            feature_->setAudioSupported(info.audio && !info.isEmulator);
        });
        session_.setOnAudioFrame([this](const koc::session::BinaryFrame& frame) { feature_->enqueueFrame(frame); });
        {
            std::lock_guard<std::mutex> lock(transport_.transportLock());
            transport_.setModeLocked(koc::crossnet::kModeTcp);
            transport_.tcp().secret = kCode;
        }
        session_.setPairingCode(kCode);
        ASSERT_EQ(session_.connect("127.0.0.1", device_->port()), 0);
        ASSERT_TRUE(waitFor([&] { return session_.isAuthenticated(); }));
    }

    bool audioArriving() const {
        const std::int64_t rx = feature_->lastAudioRxMs();
        return rx >= 0 && ControllerContext::steadyNowMs() - rx < kAudioRecentMs;
    }

    bool waitFor(const std::function<bool()>& done, int ms = kWaitMs) { return QTest::qWaitFor(done, ms); }

    koc::test::PulseServer pulse_;
    QObject owner_;
    ControllerContext context_{&owner_};
    std::unique_ptr<koc::sim::SimDevice> device_;
    std::unique_ptr<koc::sim::SimAudioService> audio_;
    std::unique_ptr<AudioFeature> feature_;
    koc::crossnet::SessionTransport transport_;
    koc::session::RemoteSession session_{transport_};
};

struct StreamCase {
    const char* name;
    int rate;
    int channels;
    std::vector<double> frequencies;
};

class AudioFeatureStreams : public AudioFeatureTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(AudioFeatureStreams, EachChannelPlaysAtPitch) {
    const StreamCase& c = GetParam();
    koc::sim::LiveAudioSource::Config audio;
    audio.sampleRate = c.rate;
    audio.channels = c.channels;
    audio.frequencies = c.frequencies;
    connectTo(audio);
    ASSERT_TRUE(waitFor([&] { return audioArriving(); }));
    const auto pcm = koc::test::recordSink(pulse_, "koc_sink_a", 1200);
    koc::test::expectPitch(pcm, 0, c.frequencies.front());
    koc::test::expectPitch(pcm, 1, c.frequencies.back());
    EXPECT_GT(koc::test::channelRms(pcm, 2, 0), 500.0);
}

INSTANTIATE_TEST_SUITE_P(Tones, AudioFeatureStreams,
                         ::testing::Values(StreamCase{"Stereo48k", 48000, 2, {440.0, 660.0}},
                                           StreamCase{"Mono44k1", 44100, 1, {550.0}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioFeatureTest, MutedPlaysSilenceAndUnmutingBringsTheTone) {
    connectTo({}, true);
    ASSERT_TRUE(waitFor([&] { return audioArriving(); }));
    QTest::qWait(300);
    EXPECT_LT(koc::test::channelRms(koc::test::recordSink(pulse_, "koc_sink_a", 600), 2, 0), 30.0);
    feature_->toggleMute();
    EXPECT_FALSE(feature_->muted());
    const auto pcm = koc::test::recordSink(pulse_, "koc_sink_a", 800);
    koc::test::expectPitch(pcm, 0, 440.0);
}

TEST_F(AudioFeatureTest, TheToneFollowsTheDefaultSink) {
    koc::test::CapturedStderr log;
    connectTo();
    ASSERT_TRUE(waitFor([&] { return audioArriving(); }));
    QTest::qWait(300);
    ASSERT_TRUE(pulse_.pactl({"set-default-sink", "koc_sink_b"}));
    ASSERT_TRUE(waitFor([&] { return log.text().contains("[Audio] rebuilding XAudio2Player (reason=default_device_changed)"); }));
    EXPECT_TRUE(koc::test::hearsPitch(pulse_, "koc_sink_b", 0, 440.0));
}

}  // namespace
