// The simulator's live stream through the control-session splitter into the pipeline with the
// real decoder: what the device sends is what the sink shows, and the stream recovers from
// lost, damaged and parameter-set-less frames through key-frame requests to the source.
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <optional>

#include "device-sim/video/live_video_source.h"
#include "media/software_decoder_factory.h"
#include "media/steady_time.h"
#include "media/video_pipeline.h"
#include "pipeline_fakes.h"
#include "session/framing.h"

namespace koc {
namespace {

using test::eventually;

// Stands in for the GUI thread: runs posted work in order on one thread.
class PostedWork {
public:
    PostedWork() : thread_([this] { run(); }) {}
    ~PostedWork() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void runAndWait(const std::function<void()>& work) {
        std::promise<void> done;
        post([&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }
    void post(std::function<void()> work) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(std::move(work));
        }
        cv_.notify_all();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            auto work = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            work();
            lock.lock();
        }
    }
    std::mutex mutex_;  // guards queue_ and stop_
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stop_ = false;
    std::thread thread_;
};

struct Seen {
    std::uint32_t counter;
    int width;
    int height;
    int blockY, blockU, blockV;  // centre of the reference-colour block
};

class CounterSink final : public IDecodedFrameSink {
public:
    bool deliverFrame(const DecodedFrame& f, const std::uint64_t&) override {
        const auto counter = sim::readFrameCounter(f.yPlane, f.yStride, f.width, f.height);
        const int x = f.width / 8;
        const int y = f.height / 8;
        std::lock_guard<std::mutex> lock(mutex);
        if (counter) {
            seen.push_back({*counter, f.width, f.height, f.yPlane[y * f.yStride + x],
                            f.uvPlane[(y / 2) * f.uvStride + (x / 2) * 2],
                            f.uvPlane[(y / 2) * f.uvStride + (x / 2) * 2 + 1]});
        } else {
            ++unreadable;
        }
        return true;
    }
    void reportFrameInfo(int) override {}
    void onDecoderEvent(int event) override {
        if (event == kDecoderRecreating) ++recreations;
    }
    std::uint64_t readbackCount() override { return 0; }

    std::atomic<int> recreations{0};
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.size();
    }
    Seen last() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.back();
    }
    std::vector<Seen> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }

    std::mutex mutex;  // guards seen and unreadable
    std::vector<Seen> seen;
    int unreadable = 0;
};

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

class SteadyTestClock final : public IPipelineClock {
public:
    std::int64_t nowMs() override { return media::steadyNowMsMedia(); }
};

class LiveStreamTest : public ::testing::Test {
protected:
    void SetUp() override { makePipeline(kCodecH264); }
    void TearDown() override {
        stopSource();
        {
            std::lock_guard<std::mutex> lock(tickMutex);
            stopTicks = true;
        }
        tickCv.notify_all();
        ticker.join();
        gui.runAndWait([this] { pipeline.reset(); });
    }

    // The statistics timer's part in recovery: once a second, a stream that waits for a
    // key frame asks again (frames skipped at submit never reach a decode step that would).
    void tick() {
        std::unique_lock<std::mutex> lock(tickMutex);
        while (!tickCv.wait_for(lock, std::chrono::seconds(1), [this] { return stopTicks; })) {
            gui.post([this] {
                if (pipeline && pipeline->statsSnapshot().waitingForKeyFrame) (void)pipeline->requestKeyFrame();
            });
        }
    }

    void makePipeline(int codec) {
        VideoPipeline::Config config;
        config.clock = &clock;
        config.decoderFactory = &factory;
        config.sink = &sink;
        config.requestChannel = &channel;
        config.postRequestPump = [this] {
            gui.post([this] {
                if (pipeline) pipeline->runRequestPump();
            });
        };
        config.canRequestKeyFrame = [] { return true; };
        config.codec = codec;
        // The pipeline belongs to the GUI thread, where the pump and the ticks run.
        gui.runAndWait([&] {
            pipeline = std::make_unique<VideoPipeline>(config);
            pipeline->start();
        });
    }

    void startSource(sim::SimCodec codec, sim::LiveVideoSource::Framing framing, int width = 160,
                     int height = 96, int keyInterval = 600) {
        sim::LiveVideoSource::Config config;
        config.encoder.codec = codec;
        config.encoder.width = width;
        config.encoder.height = height;
        config.encoder.fps = 60;
        config.encoder.keyInterval = keyInterval;
        config.framing = framing;
        config.chunkBytes = 700;  // several chunks per frame even at this size
        source = std::make_unique<sim::LiveVideoSource>(config);
        channel.attach(source.get());
        // The sender is the device's socket; the splitter runs as the session's receive
        // thread would, on the bytes it would read.
        ASSERT_TRUE(source->start([this](const std::vector<std::uint8_t>& bytes) {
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
    bool picturesReach(std::size_t n) { return eventually([&] { return sink.count() >= n; }); }
    // Recovered: nothing of the recovery is pending and new pictures keep coming.
    bool recovered() {
        return eventually([&] {
            const VideoPipelineStats s = pipeline->statsSnapshot();
            return !s.waitingForKeyFrame && !s.referenceBroken && !s.recoveryCandidate && !s.skipping;
        }) && picturesReach(sink.count() + 5);
    }

    SteadyTestClock clock;
    SoftwareDecoderFactory factory;
    CounterSink sink;
    SourceChannel channel;
    PostedWork gui;
    session::StreamSplitter splitter;
    std::unique_ptr<sim::LiveVideoSource> source;
    std::unique_ptr<VideoPipeline> pipeline;
    std::mutex tickMutex;  // guards stopTicks
    std::condition_variable tickCv;
    bool stopTicks = false;
    std::thread ticker{[this] { tick(); }};
};

struct LiveCase {
    const char* name;
    sim::SimCodec codec;
    sim::LiveVideoSource::Framing framing;
};

class LiveStreamCases : public LiveStreamTest, public ::testing::WithParamInterface<LiveCase> {
protected:
    void SetUp() override { makePipeline(GetParam().codec == sim::SimCodec::Hevc ? kCodecHevc : kCodecH264); }
};

TEST_P(LiveStreamCases, PicturesShowWhatTheDeviceDrew) {
    startSource(GetParam().codec, GetParam().framing);
    ASSERT_TRUE(picturesReach(20));
    const std::vector<Seen> seen = sink.all();
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].counter, seen[i - 1].counter + 1);
    EXPECT_EQ(seen[0].counter, 0u) << "the first frame is a key frame and is shown";
    const Seen& s = seen.back();
    EXPECT_EQ(s.width, 160);
    EXPECT_EQ(s.height, 96);
    EXPECT_NEAR(s.blockY, sim::kReferenceRed.y, 6);
    EXPECT_NEAR(s.blockU, sim::kReferenceRed.u, 6);
    EXPECT_NEAR(s.blockV, sim::kReferenceRed.v, 6);
    EXPECT_EQ(channel.sent.load(), 0) << "a clean stream asks for nothing";
}

INSTANTIATE_TEST_SUITE_P(
    CodecsAndFraming, LiveStreamCases,
    ::testing::Values(LiveCase{"h264_whole", sim::SimCodec::H264, sim::LiveVideoSource::Framing::WholeFrames},
                      LiveCase{"h264_chunks", sim::SimCodec::H264, sim::LiveVideoSource::Framing::Chunks},
                      LiveCase{"hevc_whole", sim::SimCodec::Hevc, sim::LiveVideoSource::Framing::WholeFrames},
                      LiveCase{"hevc_chunks", sim::SimCodec::Hevc, sim::LiveVideoSource::Framing::Chunks}),
    [](const ::testing::TestParamInfo<LiveCase>& info) { return std::string(info.param.name); });

// Lost P frames, reported as the UDP path reports them: the stream skips to a key frame,
// asks the device for one and shows the picture again.
TEST_F(LiveStreamTest, DroppedFramesRecoverThroughAKeyFrameRequest) {
    startSource(sim::SimCodec::H264, sim::LiveVideoSource::Framing::WholeFrames);
    ASSERT_TRUE(picturesReach(10));
    source->dropNextNonKeyFrames(3);
    ASSERT_TRUE(eventually([&] { return sink.count() > 12; }));
    pipeline->markReferenceLoss(true);
    pipeline->scheduleKeyFrameRequest();
    ASSERT_TRUE(eventually([&] { return source->keyFrameRequests() >= 1; }));
    EXPECT_TRUE(eventually([&] { return source->keyFramesSent() >= 2; }));
    EXPECT_TRUE(recovered());
    const std::vector<Seen> seen = sink.all();
    for (std::size_t i = seen.size() - 4; i < seen.size(); ++i)
        EXPECT_EQ(seen[i].counter, seen[i - 1].counter + 1) << "a clean stream after recovery";
}

struct DamageCase {
    const char* name;
    sim::SimCodec codec;
    bool truncate;        // else corrupt
    bool decoderNotices;  // the decoder stops producing pictures for such frames
};

class LiveStreamDamage : public LiveStreamTest, public ::testing::WithParamInterface<DamageCase> {
protected:
    void SetUp() override { makePipeline(GetParam().codec == sim::SimCodec::Hevc ? kCodecHevc : kCodecH264); }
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
        ASSERT_TRUE(eventually([&] { return channel.sent.load() >= 1; })) << "no request after damage";
        EXPECT_GE(source->keyFrameRequests(), 1u);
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

// Key frames that lost their parameter sets decode with the cached ones, also on a decoder
// re-created after repeated failures (which keeps the cache).
TEST_F(LiveStreamTest, KeyFramesWithoutParameterSetsUseTheCache) {
    startSource(sim::SimCodec::H264, sim::LiveVideoSource::Framing::Chunks, 160, 96, 15);
    source->stripParameterSets(true);
    ASSERT_TRUE(picturesReach(5));
    source->truncateNextFrames(90);
    ASSERT_TRUE(eventually([&] { return sink.recreations.load() >= 1; })) << "no decoder re-creation";
    EXPECT_TRUE(recovered());
    EXPECT_GE(source->keyFramesSent(), 3u) << "recovered on a key frame without parameter sets";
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
