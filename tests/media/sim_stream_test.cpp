// Live video from the device simulator over loopback TLS-PSK: the client's transport and
// splitter feed the pipeline, key-frame requests travel back as IDRREQ lines, and the
// simulator answers them with key frames.
#include <gtest/gtest.h>

#include "device-sim/device_sim.h"
#include "device-sim/video/sim_video_service.h"
#include "session/framing.h"
#include "session/tcp_transport.h"
#include "stream_harness.h"

namespace koc {
namespace {

using namespace koc::test;
using Framing = sim::LiveVideoSource::Framing;

constexpr auto kWait = std::chrono::seconds(10);
constexpr const char* kPairingCode = "K7P2M9QX";

// Sends IDRREQ over the client's transport, as the control session does.
class WireChannel final : public IKeyFrameRequestChannel {
public:
    explicit WireChannel(TcpTransport& transport) : transport_(transport) {}
    std::uint32_t nextRequestId() override { return next_++; }
    void sendKeyFrameRequest(std::uint32_t id) override {
        if (id == 0) return;
        const std::string line =
            session::formatMessageLine("IDRREQ", "{\"requestId\":\"" + std::to_string(id) + "\"}");
        if (transport_.send(reinterpret_cast<const std::uint8_t*>(line.data()), line.size(), true) > 0) ++sent;
    }
    std::atomic<int> sent{0};

private:
    TcpTransport& transport_;
    std::atomic<std::uint32_t> next_{1};
};

class SimStreamTest : public StreamPipelineTest {
protected:
    void TearDown() override {
        transport.close();
        device.reset();
        service.reset();
        StreamPipelineTest::TearDown();
    }

    // Starts the device with live video of this kind and connects the client to it. With an
    // AUTH body the stream starts on that line (as for a real client) and the client decodes
    // clientCodec; otherwise it starts as soon as the link is up.
    void connect(sim::SimCodec codec, Framing framing, int keyInterval = 600, const std::string& authBody = {},
                 int clientCodec = -1) {
        if (clientCodec < 0) clientCodec = codec == sim::SimCodec::Hevc ? kCodecHevc : kCodecH264;
        makePipeline(clientCodec, channel);
        service = std::make_unique<sim::SimVideoService>(
            sourceConfig(codec, framing, 160, 96, keyInterval),
            authBody.empty() ? sim::SimVideoService::StartWhen::LinkUp : sim::SimVideoService::StartWhen::Authenticated);
        sim::DeviceSimConfig config;
        config.pairingCode = kPairingCode;
        device = std::make_unique<sim::DeviceSim>(config);
        service->attach(*device);
        ASSERT_TRUE(device->start());

        transport.secret = kPairingCode;
        transport.setOnData([this](const std::uint8_t* bytes, std::size_t length) {
            session::splitSessionStream(splitter, bytes, length, nullptr,
                                        [this](session::BinaryFrame&& f) { pipeline->submit(f); }, nullptr);
        });
        ASSERT_EQ(transport.connect("127.0.0.1", device->port()), 0);
        auto peer = device->waitForPeer(kWait);
        ASSERT_TRUE(peer);
        peerId = peer->id();
        if (!authBody.empty()) {
            const std::string line = session::formatMessageLine("AUTH", authBody);
            ASSERT_GT(transport.send(reinterpret_cast<const std::uint8_t*>(line.data()), line.size(), true), 0);
        }
        source = service->waitForSource(peerId, kWait);
        ASSERT_TRUE(source);
    }

    TcpTransport transport;
    WireChannel channel{transport};
    session::StreamSplitter splitter;  // receive thread only
    std::unique_ptr<sim::SimVideoService> service;
    std::unique_ptr<sim::DeviceSim> device;
    std::uint64_t peerId = 0;
    std::shared_ptr<sim::LiveVideoSource> source;
};

struct WireCase {
    const char* name;
    sim::SimCodec codec;
    Framing framing;
};

class SimStreamCases : public SimStreamTest, public ::testing::WithParamInterface<WireCase> {};

// Dropped P frames, reported as lost: the IDRREQ reaches the device, its key frame comes
// back and the picture recovers.
TEST_P(SimStreamCases, StreamsAndRecoversFromDroppedFrames) {
    const WireCase& c = GetParam();
    connect(c.codec, c.framing);
    ASSERT_TRUE(picturesReach(15));
    {
        const std::vector<Seen> seen = sink.all();
        if (pipeline->statsSnapshot().dropped == 0) {  // a machine too busy may overflow the queue
            for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].counter, seen[i - 1].counter + 1);
        }
        EXPECT_NEAR(seen.back().blockV, sim::kReferenceRed.v, 6);
    }

    const std::uint32_t sentBefore = source->framesSent();
    source->dropNextNonKeyFrames(4);
    // Frames after the gap were sent (dropped ones are not counted).
    ASSERT_TRUE(eventually([&] { return source->framesSent() >= sentBefore + 2; }));
    gui.runAndWait([this] {
        pipeline->markReferenceLoss(true);
        pipeline->scheduleKeyFrameRequest();
    });
    ASSERT_TRUE(eventually([&] { return source->keyFrameRequests() >= 1; })) << "IDRREQ did not reach the device";
    EXPECT_TRUE(eventually([&] { return channel.sent.load() >= 1; }));
    EXPECT_TRUE(eventually([&] { return source->keyFramesSent() >= 2; }));
    EXPECT_TRUE(recovered());
    const std::vector<Seen> seen = sink.all();
    for (std::size_t i = seen.size() - 4; i < seen.size(); ++i) EXPECT_EQ(seen[i].counter, seen[i - 1].counter + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, SimStreamCases,
    ::testing::Values(WireCase{"h264_whole", sim::SimCodec::H264, Framing::WholeFrames},
                      WireCase{"hevc_chunks", sim::SimCodec::Hevc, Framing::Chunks}),
    [](const ::testing::TestParamInfo<WireCase>& info) { return std::string(info.param.name); });

// A device able to send HEVC streams it only to a client whose AUTH asked for it; any other
// client gets H.264, the codec its AUTH_OK names. The client's decoder is built for that codec,
// so pictures arrive only when the device kept to it.
struct AuthCodecCase {
    const char* name;
    const char* authBody;
    int clientCodec;
};

class SimStreamAuthCodec : public SimStreamTest, public ::testing::WithParamInterface<AuthCodecCase> {};

TEST_P(SimStreamAuthCodec, StreamFollowsTheCodecTheClientAskedFor) {
    const AuthCodecCase& c = GetParam();
    connect(sim::SimCodec::Hevc, Framing::WholeFrames, 600, c.authBody, c.clientCodec);
    EXPECT_TRUE(picturesReach(5));
}

INSTANTIATE_TEST_SUITE_P(
    Auth, SimStreamAuthCodec,
    ::testing::Values(AuthCodecCase{"asks_hevc", "{\"code\":\"K7P2M9QX\",\"codec\":\"hevc\"}", kCodecHevc},
                      AuthCodecCase{"asks_h264", "{\"code\":\"K7P2M9QX\",\"codec\":\"h264\"}", kCodecH264},
                      AuthCodecCase{"names_none", "{\"code\":\"K7P2M9QX\"}", kCodecH264}),
    [](const ::testing::TestParamInfo<AuthCodecCase>& info) { return std::string(info.param.name); });

// The pointer position the client sends comes back on screen as the device's marker.
TEST_F(SimStreamTest, MouseMoveShowsOnScreen) {
    connect(sim::SimCodec::H264, Framing::WholeFrames);
    sink.probeX = 100;
    sink.probeY = 30;
    ASSERT_TRUE(picturesReach(3));
    EXPECT_LT(sink.last().probeY, 215) << "no marker before any input";
    const std::string line = session::formatMessageLine("MMOVE", "{\"x\":100,\"y\":30}");
    ASSERT_GT(transport.send(reinterpret_cast<const std::uint8_t*>(line.data()), line.size(), true), 0);
    EXPECT_TRUE(eventually([&] { return sink.last().probeY >= 215; })) << "marker never drawn";
}

// Key frames without their SPS and PPS: after a decoder re-creation the cached sets carry the
// requested key frames, which the device sends stripped.
TEST_F(SimStreamTest, StrippedParameterSetsUseTheCache) {
    connect(sim::SimCodec::H264, Framing::Chunks, 20);
    source->stripParameterSets(true);
    ASSERT_TRUE(picturesReach(5));
    source->truncateNextFrames(90);
    ASSERT_TRUE(eventually([&] { return sink.recreations.load() >= 1; })) << "no decoder re-creation";
    EXPECT_TRUE(recovered());
    EXPECT_TRUE(eventually([&] { return source->keyFrameRequests() >= 1; }));
}

}  // namespace
}  // namespace koc
