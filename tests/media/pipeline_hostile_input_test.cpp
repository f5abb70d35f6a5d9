// Hostile payloads through the pipeline with the real decoder: random bytes, random NAL
// units with key-frame and parameter-set headers, and a stream whose parameter sets are
// garbage. Nothing crashes, the queue's bytes stay bounded, and a clean key frame brings
// the picture back.
#include <gtest/gtest.h>

#include <random>

#include "device-sim/video/sim_video_encoder.h"
#include "media/software_decoder_factory.h"
#include "media/video_pipeline.h"
#include "pipeline_fakes.h"

namespace koc {
namespace {

using namespace koc::test;

// Keeps running totals instead of storing frames. The members are atomic because the pipeline's
// worker delivers pictures while the test thread polls.
class Counting final : public IDecodedFrameSink {
public:
    bool deliverFrame(const DecodedFrame& f, const std::uint64_t&) override {
        if (f.width <= 0 || f.height <= 0 || f.yPlane == nullptr || f.uvPlane == nullptr) ++bad;
        // A picture whose counter cannot be read stores 0xFFFFFFFF, which can never match the
        // counter the test waits for.
        lastCounter = sim::readFrameCounter(f.yPlane, f.yStride, f.width, f.height).value_or(0xFFFFFFFF);
        ++pictures;
        return true;
    }
    void reportFrameInfo(int) override {}
    void onDecoderEvent(int) override {}
    std::uint64_t readbackCount() override { return 0; }
    std::atomic<int> pictures{0};
    std::atomic<int> bad{0};
    std::atomic<std::uint32_t> lastCounter{0};
};

// Builds a unit with a valid start code and a known header but a random body, so it gets past unit
// scanning, which pure noise rarely does.
Bytes randomUnit(std::mt19937& rng, bool hevc) {
    static const std::uint8_t h264Headers[] = {0x67, 0x68, 0x65, 0x41, 0x06, 0x09};
    static const std::uint8_t hevcHeaders[] = {0x40, 0x42, 0x44, 0x26, 0x2A, 0x02, 0x4E};
    Bytes b = {0, 0, 0, 1};
    // sizeof serves as the element count only because the elements are single bytes.
    b.push_back(hevc ? hevcHeaders[rng() % sizeof hevcHeaders] : h264Headers[rng() % sizeof h264Headers]);
    // HEVC headers are two bytes; a second byte of 1 means base layer and lowest temporal level.
    if (hevc) b.push_back(1);
    // The body is 0 to 399 bytes, so a unit may be a header alone.
    const std::size_t n = rng() % 400;
    for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(rng()));
    return b;
}

TEST(PipelineHostileInput, RandomPayloadsThenACleanKeyFrame) {
    for (const bool hevc : {false, true}) {
        FakeClock clock;
        SoftwareDecoderFactory factory;
        Counting sink;
        RecordingChannel channel(clock);
        VideoPipeline::Config config;
        config.clock = &clock;
        config.decoderFactory = &factory;
        config.sink = &sink;
        config.requestChannel = &channel;
        config.postRequestPump = [] {};
        config.canRequestKeyFrame = [] { return true; };
        config.codec = hevc ? kCodecHevc : kCodecH264;
        // Declared after the clock, factory, sink and channel it points to, so it is destroyed
        // before them.
        VideoPipeline pipeline(config);
        pipeline.start();

        // Fixed seeds make each run submit the same payloads.
        std::mt19937 rng(hevc ? 7 : 11);
        for (int i = 0; i < 300; ++i) {
            Bytes payload;
            // Indexes 0, 3, 6 and so on, 100 of the 300, are noise of 1 to 2000 bytes; the other
            // 200 are built from units.
            if (i % 3 == 0) {
                payload.resize(1 + rng() % 2000);
                for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
            } else {
                // The limit is drawn again on each pass, giving one to four units with four the
                // rarest, and each check also advances the generator.
                for (int u = 0; u < 1 + static_cast<int>(rng() % 4); ++u) {
                    const Bytes unit = randomUnit(rng, hevc);
                    payload.insert(payload.end(), unit.begin(), unit.end());
                }
            }
            pipeline.submit(frameOf(payload, static_cast<std::uint64_t>(i)));
            clock.advance(5);
            // Checked after every submit, since the backlog can peak at any point while the worker
            // catches up.
            ASSERT_LE(pipeline.statsSnapshot().queuedBytes, VideoPipeline::kMaxQueuedBytes);
        }

        sim::SimVideoEncoder::Config encoder;
        encoder.codec = hevc ? sim::SimCodec::Hevc : sim::SimCodec::H264;
        encoder.width = 128;
        encoder.height = 64;
        const auto clip = sim::encodeClip(encoder, 6);
        ASSERT_EQ(clip.size(), 6u);
        // The garbage backlog must leave the queue first, so that it does not compete with the
        // clean clip for space.
        ASSERT_TRUE(eventually([&] { return pipeline.statsSnapshot().queueDepth == 0; }));
        EXPECT_GT(pipeline.statsSnapshot().received, 0u) << "garbage reached the decoder";
        const int before = sink.pictures;
        for (const auto& unit : clip) pipeline.submit(frameOf(unit.data, unit.ptsUs));
        // Six frames carry counters 0 to 5, so seeing 5 means the last clean frame was decoded and
        // shown.
        EXPECT_TRUE(eventually([&] { return sink.lastCounter == 5u; }))
            << (hevc ? "HEVC" : "H.264") << " pictures after garbage: " << sink.pictures - before;
        EXPECT_EQ(sink.bad.load(), 0);
    }
}

}  // namespace
}  // namespace koc
