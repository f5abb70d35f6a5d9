// The simulator's live stream through the control-session splitter into the pipeline with the
// real decoder, without a socket: what the device draws is what the sink shows, in every
// codec and framing; damaged frames and mid-stream codec and size changes. The same stream
// over TLS, with lost frames and stripped parameter sets, is in sim_stream_test.cpp.
#include <gtest/gtest.h>

#include "session/framing.h"
#include "stream_harness.h"

namespace koc {
namespace {

using namespace koc::test;

class SourceChannel final : public IKeyFrameRequestChannel {
public:
    std::uint32_t nextRequestId() override {
        std::uint32_t id = next_.fetch_add(1);
        return id == 0 ? next_.fetch_add(1) : id;
    }
    void sendKeyFrameRequest(std::uint32_t id) override {
        if (id == 0) return;
        ++sent;
        std::lock_guard<std::mutex> lock(mutex_);
        if (source_) source_->requestKeyFrame();  // the IDRREQ reaching the device
    }
    void attach(sim::LiveVideoSource* source) {
        std::lock_guard<std::mutex> lock(mutex_);
        source_ = source;
    }
    std::atomic<int> sent{0};

private:
    std::atomic<std::uint32_t> next_{1};
    std::mutex mutex_;  // guards source_
    sim::LiveVideoSource* source_ = nullptr;
};

class LiveStreamTest : public StreamPipelineTest {
protected:
    void SetUp() override { makePipeline(kCodecH264, channel); }
    void TearDown() override {
        stopSource();
        StreamPipelineTest::TearDown();
    }

    void startSource(sim::SimCodec codec, sim::LiveVideoSource::Framing framing, int width = 160,
                     int height = 96, int keyInterval = 600) {
        source = std::make_unique<sim::LiveVideoSource>(sourceConfig(codec, framing, width, height, keyInterval));
        channel.attach(source.get());
        // The sender is the device's socket; the splitter runs as the session's receive
        // thread would, on the bytes it would read.
        ASSERT_TRUE(source->start([this](const std::vector<std::uint8_t>& bytes) {
            if (missedFrames > 0) {  // the client was not there yet
                --missedFrames;
                return true;
            }
            session::splitSessionStream(splitter, bytes.data(), bytes.size(), nullptr,
                                        [this](session::BinaryFrame&& f) { pipeline->submit(f); }, nullptr);
            return true;
        })) << source->error();
    }
    void stopSource() {
        if (!source) return;
        source->stop();
        channel.attach(nullptr);
        source.reset();
        splitter.reset();
    }

    SourceChannel channel;
    int missedFrames = 0;  // source thread only once started
    session::StreamSplitter splitter;
    std::unique_ptr<sim::LiveVideoSource> source;
};

struct LiveCase {
    const char* name;
    sim::SimCodec codec;
    sim::LiveVideoSource::Framing framing;
};

class LiveStreamCases : public LiveStreamTest, public ::testing::WithParamInterface<LiveCase> {
protected:
    void SetUp() override { makePipeline(GetParam().codec == sim::SimCodec::Hevc ? kCodecHevc : kCodecH264, channel); }
};

TEST_P(LiveStreamCases, PicturesShowWhatTheDeviceDrew) {
    startSource(GetParam().codec, GetParam().framing);
    ASSERT_TRUE(picturesReach(20));
    const std::vector<Seen> seen = sink.all();
    // A machine too busy for the decoder to keep up overflows the queue, which is the
    // pipeline's right; only a stream that lost nothing must show every frame and ask nothing.
    const bool nothingDropped = pipeline->statsSnapshot().dropped == 0;
    if (nothingDropped) {
        for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].counter, seen[i - 1].counter + 1);
        EXPECT_EQ(channel.sent.load(), 0) << "a clean stream asks for nothing";
    }
    EXPECT_EQ(seen[0].counter, 0u) << "the first frame is a key frame and is shown";
    const Seen& s = seen.back();
    EXPECT_EQ(s.width, 160);
    EXPECT_EQ(s.height, 96);
    EXPECT_NEAR(s.blockY, sim::kReferenceRed.y, 6);
    EXPECT_NEAR(s.blockU, sim::kReferenceRed.u, 6);
    EXPECT_NEAR(s.blockV, sim::kReferenceRed.v, 6);
}

INSTANTIATE_TEST_SUITE_P(
    CodecsAndFraming, LiveStreamCases,
    ::testing::Values(LiveCase{"h264_whole", sim::SimCodec::H264, sim::LiveVideoSource::Framing::WholeFrames},
                      LiveCase{"h264_chunks", sim::SimCodec::H264, sim::LiveVideoSource::Framing::Chunks},
                      LiveCase{"hevc_whole", sim::SimCodec::Hevc, sim::LiveVideoSource::Framing::WholeFrames},
                      LiveCase{"hevc_chunks", sim::SimCodec::Hevc, sim::LiveVideoSource::Framing::Chunks}),
    [](const ::testing::TestParamInfo<LiveCase>& info) { return std::string(info.param.name); });

struct DamageCase {
    const char* name;
    sim::SimCodec codec;
    bool truncate;        // else corrupt
    bool decoderNotices;  // the decoder stops producing pictures for such frames
};

class LiveStreamDamage : public LiveStreamTest, public ::testing::WithParamInterface<DamageCase> {
protected:
    void SetUp() override { makePipeline(GetParam().codec == sim::SimCodec::Hevc ? kCodecHevc : kCodecH264, channel); }
};

// Damaged frames never crash anything. Where the decoder stops producing pictures for them
// (H.264 here), failure events ask the device for a key frame and the stream recovers; where
// it conceals them and keeps producing pictures (HEVC here), the stream simply goes on.
TEST_P(LiveStreamDamage, DamagedFrames) {
    const DamageCase& c = GetParam();
    startSource(c.codec, sim::LiveVideoSource::Framing::WholeFrames);
    ASSERT_TRUE(picturesReach(5));
    if (c.truncate) source->truncateNextFrames(12);
    else source->corruptNextFrames(12);
    if (c.decoderNotices) {
        ASSERT_TRUE(eventually([&] { return source->keyFrameRequests() >= 1; })) << "no request after damage";
    } else {
        ASSERT_TRUE(eventually([&] { return source->framesSent() > 5 + 12 + 5; }));
    }
    EXPECT_TRUE(recovered());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LiveStreamDamage,
    ::testing::Values(DamageCase{"h264_truncated", sim::SimCodec::H264, true, true},
                      DamageCase{"h264_corrupted", sim::SimCodec::H264, false, true},
                      DamageCase{"hevc_truncated", sim::SimCodec::Hevc, true, false},
                      DamageCase{"hevc_corrupted", sim::SimCodec::Hevc, false, false}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

// A client that joins after the key frame has only frames without parameter sets and
// references: nothing decodes until its request brings a key frame.
TEST_F(LiveStreamTest, JoiningMidStreamAsksForAKeyFrame) {
    missedFrames = 3;
    startSource(sim::SimCodec::H264, sim::LiveVideoSource::Framing::WholeFrames);
    ASSERT_TRUE(eventually([&] { return channel.sent.load() >= 1; })) << "no request without a key frame";
    ASSERT_TRUE(picturesReach(5));
    EXPECT_GE(sink.all().front().counter, 3u) << "the first picture shown is the requested key frame or later";
    EXPECT_TRUE(recovered());
}

// The stream switches codec or size mid-way; pictures of the new stream come out.
TEST_F(LiveStreamTest, CodecAndSizeChangesMidStream) {
    startSource(sim::SimCodec::H264, sim::LiveVideoSource::Framing::WholeFrames);
    ASSERT_TRUE(picturesReach(5));
    stopSource();
    startSource(sim::SimCodec::H264, sim::LiveVideoSource::Framing::WholeFrames, 192, 112);
    ASSERT_TRUE(eventually([&] { return sink.count() > 0 && sink.last().width == 192; }));
    EXPECT_EQ(sink.last().height, 112);
    stopSource();

    pipeline->setCodec(kCodecHevc);
    pipeline->restartStream();  // what the controller does on a codec change
    startSource(sim::SimCodec::Hevc, sim::LiveVideoSource::Framing::Chunks, 128, 64);
    ASSERT_TRUE(eventually([&] { return sink.count() > 0 && sink.last().width == 128; }));
    const std::size_t n = sink.count();
    ASSERT_TRUE(picturesReach(n + 5));
    EXPECT_EQ(sink.last().height, 64);
}

}  // namespace
}  // namespace koc
