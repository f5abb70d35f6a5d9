// The audio feature alone over a context: the simulated device streams an AAC tone over
// loopback TLS to a control session of the test's own, which hands its audio frames to the
// feature as the controller does; the feature plays them on a private PulseAudio server's null
// sink, and the sink's monitor is recorded to hear what came out. Where the device also sends
// video, each picture goes through the feature's A/V gate as it arrives, as the pipeline hands
// it over once decoded.
#include <gtest/gtest.h>

#include "controller/audio/audio_feature.h"
#include "controller/context/controller_context.h"
#include "device-sim/audio/sim_audio_service.h"
#include "device-sim/sim_device.h"
#include "device-sim/video/sim_video_service.h"
#include "heard_tone.h"
#include "session/remote_session.h"
#include "session/session_transport.h"
#include "support/captured_stderr.h"
#include "support/pulse_server.h"

#include <QObject>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
        session_.setOnVideoFrame({});
        if (feature_) feature_->stopWorker();
        session_.disconnect();
        feature_.reset();
        video_.reset();
        audio_.reset();
        device_.reset();
    }

    // Starts the device with this audio (and video, when given) and connects a fresh
    // feature's session to it.
    void connectTo(koc::sim::LiveAudioSource::Config audio = {}, bool muted = false,
                   const koc::sim::LiveVideoSource::Config* video = nullptr) {
        koc::sim::SimDeviceConfig config;
        config.link.pairingCode = kCode;
        device_ = std::make_unique<koc::sim::SimDevice>(config);
        audio_ = std::make_unique<koc::sim::SimAudioService>(audio);
        audio_->attach(device_->server(), true);
        if (video) {
            video_ = std::make_unique<koc::sim::SimVideoService>(*video);
            video_->attach(device_->server());
        }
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
        session_.setOnAudioFrame([this](const koc::session::BinaryFrame& frame) {
            arrivals_.note(arrivals_.audio, frame.pts);
            feature_->enqueueFrame(frame);
        });
        session_.setOnVideoFrame([this](const koc::session::BinaryFrame& frame) {
            arrivals_.note(arrivals_.video, frame.pts);
            (void)feature_->admitPicture(static_cast<std::int64_t>(frame.pts));
        });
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

    // When each media record arrived (steady microseconds) against its stamp: on one clock at
    // both ends, arrival minus stamp is the same for video and audio, up to the encoders' delay.
    struct Arrivals {
        struct Record {
            std::int64_t atUs;
            std::int64_t offsetUs;  // arrival minus stamp
        };
        std::mutex lock;  // receive thread and test thread
        std::vector<Record> video;
        std::vector<Record> audio;

        static std::int64_t nowUs() {
            return std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        }
        void note(std::vector<Record>& into, std::uint64_t pts) {
            const std::int64_t at = nowUs();
            std::lock_guard<std::mutex> guard(lock);
            into.push_back({at, at - static_cast<std::int64_t>(pts)});
        }
        // The median offset of the records that arrived in [fromUs, toUs); none: INT64_MIN.
        std::int64_t medianOffset(const std::vector<Record>& of, std::int64_t fromUs, std::int64_t toUs) {
            std::vector<std::int64_t> offsets;
            std::lock_guard<std::mutex> guard(lock);
            for (const Record& r : of)
                if (r.atUs >= fromUs && r.atUs < toUs) offsets.push_back(r.offsetUs);
            if (offsets.empty()) return std::numeric_limits<std::int64_t>::min();
            std::nth_element(offsets.begin(), offsets.begin() + std::ptrdiff_t(offsets.size() / 2), offsets.end());
            return offsets[offsets.size() / 2];
        }
        // How far the video's stamps lie behind the audio's over that span (median offsets).
        std::int64_t videoLagUs(std::int64_t fromUs, std::int64_t toUs) {
            return medianOffset(video, fromUs, toUs) - medianOffset(audio, fromUs, toUs);
        }
    };

    koc::test::PulseServer pulse_;
    QObject owner_;
    ControllerContext context_{&owner_};
    std::unique_ptr<koc::sim::SimDevice> device_;
    std::unique_ptr<koc::sim::SimAudioService> audio_;
    std::unique_ptr<koc::sim::SimVideoService> video_;
    Arrivals arrivals_;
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

struct StallCase {
    const char* name;
    bool video;  // which of the device's pacers is held up
    bool audio;
};

class AudioFeatureStalls : public AudioFeatureTest, public ::testing::WithParamInterface<StallCase> {};

// The device is held up for a dozen frame periods (a busy machine): its pacers miss those
// slots. The video's stamps then keep a gap rather than a lasting lag behind the audio's, and
// the gate drops none of the pictures that follow, whether the audio played on or stalled too.
TEST_P(AudioFeatureStalls, MissedSlotsLeaveAGapNotALagBehindTheAudio) {
    const StallCase& c = GetParam();
    koc::sim::LiveVideoSource::Config video;
    video.encoder.width = 160;
    video.encoder.height = 96;
    video.encoder.fps = 30;
    constexpr std::int64_t kPeriodUs = 1'000'000 / 30;
    connectTo({}, false, &video);
    const auto peer = device_->waitForPeer(std::chrono::milliseconds(kWaitMs));
    ASSERT_TRUE(peer);
    const auto videoSource = video_->waitForSource(peer->id(), std::chrono::milliseconds(kWaitMs));
    const auto audioSource = audio_->waitForSource(peer->id(), std::chrono::milliseconds(kWaitMs));
    ASSERT_TRUE(videoSource && audioSource);
    ASSERT_TRUE(waitFor([&] { return audioArriving(); }));
    // Past the gate's alignment and warm-up (30 pictures), with the audio clock running.
    QTest::qWait(2000);
    const std::uint64_t droppedBefore = feature_->avDroppedFrames();
    const std::int64_t stallAt = Arrivals::nowUs();
    const std::int64_t lagBefore = arrivals_.videoLagUs(stallAt - 1'000'000, stallAt);

    constexpr auto kStall = std::chrono::milliseconds(400);
    if (c.video) videoSource->stall(kStall);
    if (c.audio) audioSource->stall(kStall);
    QTest::qWait(2500);
    const std::int64_t end = Arrivals::nowUs();
    // The last second, well after the stall.
    const std::int64_t lagAfter = arrivals_.videoLagUs(end - 1'000'000, end);
    EXPECT_LT(std::abs(lagAfter - lagBefore), kPeriodUs) << "video behind the audio by " << lagBefore
                                                         << " us before the stall, " << lagAfter << " us after";
    EXPECT_LT(std::abs(lagAfter), kPeriodUs);
    // Where the audio stalled too, the player ran dry and its clock starts again from the
    // device's stamps, the same stamps it followed before the stall.
    EXPECT_EQ(feature_->avDroppedFrames(), droppedBefore);
    EXPECT_GT(videoSource->framesSent(), 100u);
}

INSTANTIATE_TEST_SUITE_P(Pacers, AudioFeatureStalls,
                         ::testing::Values(StallCase{"Video", true, false}, StallCase{"VideoAndAudio", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
