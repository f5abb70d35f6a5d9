#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "media/video_pipeline.h"
#include "pipeline_fakes.h"
#include "support/captured_stderr.h"

namespace koc {
namespace {

using namespace koc::test;

class PipelineTest : public ::testing::Test {
protected:
    void build(int codec = kCodecH264) {
        VideoPipeline::Config config;
        config.clock = &clock;
        config.decoderFactory = &factory;
        config.sink = &sink;
        config.requestChannel = &channel;
        config.avGate = gate;
        config.postRequestPump = [this] { ++pumpPosts; };
        config.canRequestKeyFrame = [this] {
            if (duringPump) duringPump();
            return true;
        };
        config.codec = codec;
        pipeline = std::make_unique<VideoPipeline>(config);
        pipeline->start();
    }
    void SetUp() override { build(); }

    void submit(const Bytes& payload, std::uint64_t pts = 0) { pipeline->submit(frameOf(payload, pts)); }
    // Submits a key frame and waits until its picture reached the sink.
    void submitKeyAndWait(const Bytes& payload = cat({kSps, kPps, kIdr})) {
        const std::size_t before = sink.count();
        submit(payload);
        ASSERT_TRUE(eventually([&] { return sink.count() > before; }));
    }
    void waitCalls(std::size_t n) {
        ASSERT_TRUE(eventually([&] { return state.calls() >= n; })) << "decoder calls " << state.calls();
    }
    // Brings a fresh pipeline to the healthy state: key frame and one P frame verified.
    void makeHealthy() {
        submitKeyAndWait();
        submitKeyAndWait(kP);
        ASSERT_FALSE(pipeline->statsSnapshot().recoveryCandidate);
    }

    FakeClock clock;
    FakeDecoderState state;
    FakeFactory factory{state};
    RecordingSink sink;
    RecordingChannel channel{clock};
    IAvGate* gate = nullptr;
    std::atomic<int> pumpPosts{0};
    std::function<void()> duringPump;  // runs inside the request pump (GUI-thread side)
    std::unique_ptr<VideoPipeline> pipeline;
};

TEST_F(PipelineTest, FrameFromControlSessionCarriesPipelineStampsOnly) {
    BinaryFrame f = frameOf(cat({kSps, kPps, kIdr}), 4242);
    f.frameId = 9;
    pipeline->submit(f);
    ASSERT_TRUE(eventually([&] { return sink.count() == 1; }));
    const media::FrameTiming t = sink.frames[0].timing;
    EXPECT_EQ(t.pts, 4242u) << "a zero pts in the timing takes the frame's pts";
    EXPECT_EQ(t.frameId, 9u);
    EXPECT_EQ(t.payloadBytes, f.payload.size());
    EXPECT_NE(t.queuedUs, 0u);
    EXPECT_GE(t.dequeuedUs, t.queuedUs);
    EXPECT_GE(t.sinkEntryUs, t.dequeuedUs);
    EXPECT_EQ(t.firstChunkUs | t.lastChunkUs | t.reassembledUs | t.handedOverUs, 0u);
    EXPECT_EQ(sink.frameInfo, std::vector<int>{static_cast<int>(f.payload.size())});
}

// The recovery road after a reset: a P frame asks for a key frame and is not decoded; the
// key frame becomes the candidate, is decoded after a flush, its first picture is
// provisional and the second verifies the stream.
TEST_F(PipelineTest, RecoveryAfterResetIsProvisionalThenVerified) {
    pipeline->reset(false);
    submit(cat({kSps, kPps}));  // parameter sets only: decoded (no VCL), caches filled
    waitCalls(1);
    submit(kP);
    ASSERT_TRUE(eventually([&] { return channel.sent() == 1; }));

    submit(kIdr);
    ASSERT_TRUE(eventually([&] { return sink.count() == 1; }));
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        ASSERT_EQ(state.packets.size(), 2u) << "the P frame never reached the decoder";
        EXPECT_EQ(state.packets[1], cat({kSps, kPps, kIdr})) << "cached sets in front of the bare IDR";
        EXPECT_EQ(state.flushes, 1);
    }
    // The worker moves the recovery on just after it has handed a picture to the sink.
    VideoPipelineStats s;
    EXPECT_TRUE(eventually([&] {
        s = pipeline->statsSnapshot();
        return !s.waitingForKeyFrame && s.healthyFrames == 1;
    }));
    EXPECT_FALSE(s.waitingForKeyFrame);
    EXPECT_TRUE(s.recoveryCandidate) << "first picture is only provisional";
    EXPECT_EQ(s.healthyFrames, 1u);

    submit(kP);
    ASSERT_TRUE(eventually([&] { return sink.count() == 2; }));
    EXPECT_TRUE(eventually([&] {
        s = pipeline->statsSnapshot();
        return !s.recoveryCandidate && s.firstUnansweredRequestMs == -1;
    }));
    EXPECT_FALSE(s.recoveryCandidate);
    EXPECT_FALSE(s.referenceBroken);
    EXPECT_EQ(s.backoffMs, 200);
    EXPECT_EQ(s.widenUntilMs, clock.nowMs() + 400);
    EXPECT_EQ(s.firstUnansweredRequestMs, -1);
}

struct ParamSetCase {
    const char* name;
    int codec;
    Bytes keyFrame;
    Bytes pFrame;
    Bytes expectedPacket;  // what the decoder receives for the P frame after a restart
};

class PipelineParamSets : public PipelineTest, public ::testing::WithParamInterface<ParamSetCase> {
protected:
    void SetUp() override { build(GetParam().codec); }
};

// A stream that lost its parameter sets is decoded with the cached ones in front.
TEST_P(PipelineParamSets, CachedSetsPrecedeFramesThatLackThem) {
    const ParamSetCase& c = GetParam();
    submitKeyAndWait(c.keyFrame);
    submitKeyAndWait(c.pFrame);
    std::lock_guard<std::mutex> lock(state.mutex);
    ASSERT_EQ(state.packets.size(), 2u);
    EXPECT_EQ(state.packets[0], c.keyFrame) << "a frame with its own sets is passed as it is";
    EXPECT_EQ(state.packets[1], c.expectedPacket);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, PipelineParamSets,
    ::testing::Values(
        ParamSetCase{"h264", kCodecH264, cat({kSps, kPps, kIdr}), kP, cat({kSps, kPps, kP})},
        ParamSetCase{"h264_only_pps_missing", kCodecH264, cat({kSps, kPps, kIdr}), cat({kSps, kP}),
                     cat({kPps, kSps, kP})},
        ParamSetCase{"hevc", kCodecHevc, cat({kHevcVps, kHevcSps, kHevcPps, kHevcIdr}), kHevcP,
                     cat({kHevcVps, kHevcSps, kHevcPps, kHevcP})}),
    [](const ::testing::TestParamInfo<ParamSetCase>& info) { return std::string(info.param.name); });

TEST_F(PipelineTest, HevcCraIsAKeyFrame) {
    pipeline.reset();
    build(kCodecHevc);
    submitKeyAndWait(cat({kHevcVps, kHevcSps, kHevcPps, kHevcCra}));
    EXPECT_EQ(channel.sent(), 0u) << "a CRA ends the wait for a key frame without a request";
}

// While skipping, parameter sets and key frames pass; everything else is dropped at submit.
TEST_F(PipelineTest, SkippingDropsFramesUntilKeyFrame) {
    makeHealthy();
    pipeline->markReferenceLoss(true);
    const std::uint64_t droppedBefore = pipeline->statsSnapshot().dropped;
    submit(kP);
    submit(kP);
    const Bytes newSps = unit({0x67}, 0xEE);
    submit(newSps);
    waitCalls(3);
    EXPECT_EQ(pipeline->statsSnapshot().dropped, droppedBefore + 2);
    submitKeyAndWait(kIdr);
    std::lock_guard<std::mutex> lock(state.mutex);
    ASSERT_EQ(state.packets.size(), 4u);
    EXPECT_EQ(state.packets[2], cat({kPps, newSps})) << "the cached PPS completes the SPS-only frame";
    EXPECT_EQ(state.packets[3], cat({newSps, kPps, kIdr})) << "the refreshed SPS is the cached one";
}

// Back-off of gated requests after a reset: the first passes at once, the next ones are at
// least 400, 800, 1600, 2000, 2000 ms apart.
TEST_F(PipelineTest, GatedRequestsBackOff) {
    pipeline->reset(false);
    for (int step = 0; step < 160; ++step) {
        (void)pipeline->requestKeyFrame();
        clock.advance(50);
    }
    std::vector<std::int64_t> gaps;
    for (std::size_t i = 1; i < channel.sentAtMs.size(); ++i)
        gaps.push_back(channel.sentAtMs[i] - channel.sentAtMs[i - 1]);
    ASSERT_GE(gaps.size(), 5u);
    const std::vector<std::int64_t> expected = {400, 800, 1600, 2000, 2000};
    EXPECT_EQ(std::vector<std::int64_t>(gaps.begin(), gaps.begin() + 5), expected);
}

TEST_F(PipelineTest, NoRequestForAQuietHealthyStreamButDamageWakesIt) {
    makeHealthy();
    clock.advance(3001);
    EXPECT_FALSE(pipeline->requestKeyFrame()) << "no frame for 3 s, not waiting, no damage";
    pipeline->addDamage(119);
    EXPECT_FALSE(pipeline->requestKeyFrame());
    pipeline->addDamage(1);
    EXPECT_TRUE(pipeline->requestKeyFrame());
}

TEST_F(PipelineTest, CandidatePendingSpacesRequestsBy1500Ms) {
    state.setResult([](const Bytes&) { return 0; });  // the key frame yields no picture yet
    pipeline->reset(false);
    submit(cat({kSps, kPps, kIdr}));
    waitCalls(1);
    ASSERT_TRUE(pipeline->statsSnapshot().recoveryCandidate);
    ASSERT_TRUE(pipeline->requestKeyFrame());
    clock.advance(1499);
    EXPECT_FALSE(pipeline->requestKeyFrame());
    clock.advance(1);
    EXPECT_TRUE(pipeline->requestKeyFrame());
}

// Two non-key frames in answer to a request send the next request at once, past the
// back-off.
TEST_F(PipelineTest, NonKeyAnswersForceTheNextRequest) {
    makeHealthy();
    ASSERT_NE(pipeline->requestKeyFrameNow(), 0u);
    ASSERT_TRUE(pipeline->requestKeyFrame());  // back-off now 400 ms, nothing has passed
    ASSERT_EQ(channel.sent(), 2u);
    submitKeyAndWait(kP);
    EXPECT_EQ(channel.sent(), 2u);
    submitKeyAndWait(kP);
    EXPECT_TRUE(eventually([&] { return channel.sent() == 3; }));
    EXPECT_EQ(channel.sentAtMs.back(), channel.sentAtMs.front()) << "sent without waiting";
}

// Eight VCL frames in a row without a picture make one failure event; a picture in
// between clears the run; every third failure event re-creates the decoder.
TEST_F(PipelineTest, OutputlessRunsAndFailuresRecreateTheDecoder) {
    makeHealthy();
    state.setResult([](const Bytes& p) { return p.back() == kP.back() ? 0 : 1; });  // P frames yield nothing
    for (int i = 0; i < 7; ++i) submit(kP);
    submitKeyAndWait(kIdr);  // a picture: the run of 7 is cleared
    const std::size_t requestsBefore = channel.sent();
    for (int i = 0; i < 7; ++i) submit(kP);
    waitCalls(2 + 7 + 1 + 7);
    EXPECT_FALSE(pipeline->statsSnapshot().referenceBroken);
    submit(kP);  // the 8th: a failure event
    ASSERT_TRUE(eventually([&] { return pipeline->statsSnapshot().referenceBroken; }));
    EXPECT_TRUE(eventually([&] { return channel.sent() == requestsBefore + 1; }));

    // Negative results are failure events at once: two more make three, and the next
    // frame is decoded by a new decoder.
    state.setResult([](const Bytes&) { return -1; });
    submit(kIdr);
    submit(kIdr);
    waitCalls(2 + 7 + 1 + 8 + 2);
    state.setResult(nullptr);
    submitKeyAndWait(kIdr);
    std::lock_guard<std::mutex> lock(state.mutex);
    EXPECT_EQ(state.created, 2);
    EXPECT_EQ(sink.events, std::vector<int>{IDecodedFrameSink::kDecoderRecreating});
}

TEST_F(PipelineTest, NoDecoderReportsAndRetriesNextFrame) {
    state.setFailCreate(true);
    submit(cat({kSps, kPps, kIdr}));
    ASSERT_TRUE(eventually([&] { return sink.eventList().size() == 1; }));
    EXPECT_EQ(sink.eventList()[0], IDecodedFrameSink::kDecoderCreateFailed);
    state.setFailCreate(false);
    submitKeyAndWait();
}

// Queue limits: 96 frames before the first picture; afterwards 2, widened to 24 during a
// burst (queue non-empty for less than 400 ms).
TEST_F(PipelineTest, QueueLimitsFollowTheStreamState) {
    state.setHold(true);
    submit(cat({kSps, kPps, kIdr}));
    ASSERT_TRUE(state.waitHolding());
    for (int i = 0; i < 96; ++i) submit(kP);
    EXPECT_EQ(pipeline->statsSnapshot().queueDrops, 0u);
    {
        CapturedStderr log;
        submit(kP);
        EXPECT_TRUE(log.text().contains("] [QtFrame] queue overflow, jump to next IDR\n")) << log.text().constData();
    }
    EXPECT_EQ(pipeline->statsSnapshot().queueDrops, 1u) << "the 97th frame overflows";
    EXPECT_EQ(pipeline->statsSnapshot().queueDepth, 1u) << "no key frame queued: only the new frame";
    EXPECT_TRUE(pipeline->statsSnapshot().skipping);
    const std::size_t shown = sink.count();
    state.setHold(false);
    // The held key frame's picture comes first: counted as the recovery's below, it would let
    // the test go on while the recovering P frame is still queued, and the burst would then
    // meet a recovery's limit instead of a burst's.
    ASSERT_TRUE(eventually([&] { return sink.count() > shown; }));
    // Recover and settle past the 400 ms start-up window.
    submitKeyAndWait(cat({kSps, kPps, kIdr}));
    submitKeyAndWait(kP);
    clock.advance(1000);

    state.setHold(true);
    submit(kP);
    ASSERT_TRUE(state.waitHolding());
    const std::uint64_t drops = pipeline->statsSnapshot().queueDrops;
    for (int i = 0; i < 24; ++i) submit(kP);  // a burst: all within 400 ms of the first
    EXPECT_EQ(pipeline->statsSnapshot().queueDrops, drops);
    EXPECT_GT(pipeline->statsSnapshot().burstWidenings, 0u);
    submit(kP);
    EXPECT_EQ(pipeline->statsSnapshot().queueDrops, drops + 1) << "the 25th frame of a burst";
    state.setHold(false);
}

TEST_F(PipelineTest, OverflowKeepsTheNewestQueuedKeyFrame) {
    makeHealthy();
    clock.advance(1000);
    state.setHold(true);
    submit(kP);
    ASSERT_TRUE(state.waitHolding());
    const Bytes p1 = unit({0x41}, 0x01);
    const Bytes p2 = unit({0x41}, 0x02);
    submit(p1);
    clock.advance(500);  // no longer a burst: the steady limit of 2 applies
    submit(kIdr);
    submit(p2);  // overflow: p1 goes, the key frame and what follows stay
    VideoPipelineStats s = pipeline->statsSnapshot();
    EXPECT_EQ(s.queueDrops, 1u);
    EXPECT_EQ(s.queueDepth, 2u);
    EXPECT_FALSE(s.skipping);
    EXPECT_TRUE(s.waitingForKeyFrame);
    state.setHold(false);
    waitCalls(3 + 2);
    std::lock_guard<std::mutex> lock(state.mutex);
    EXPECT_EQ(state.packets[3], cat({kSps, kPps, kIdr}));
    EXPECT_EQ(state.packets[4], cat({kSps, kPps, p2}));
}

// A decode failure on a frame older than a queued key frame: the frames that arrive after
// that key frame while the failure is being handled depend on it and reach the decoder.
TEST_F(PipelineTest, FailureBeforeAQueuedKeyFrameKeepsItsSuccessors) {
    makeHealthy();
    clock.advance(2500);  // past the request back-off, so the failure's request goes out
    const Bytes failing = unit({0x41}, 0x0F);
    const Bytes successor = unit({0x41}, 0x10);
    state.setResult([&](const Bytes& p) { return p.back() == failing.back() ? -1 : 1; });
    std::promise<void> requested;
    std::promise<void> resume;
    std::shared_future<void> resumed = resume.get_future().share();
    std::atomic<bool> first{true};
    // The failure's key-frame request is sent on the worker: hold it there while a frame
    // arrives, so that the arrival falls between the failure and the queued key frame.
    channel.onSend = [&] {
        if (!first.exchange(false)) return;
        requested.set_value();
        resumed.wait();
    };
    state.setHold(true);
    submit(failing, 1);
    ASSERT_TRUE(state.waitHolding());
    submit(cat({kSps, kPps, kIdr}), 2);
    const std::size_t shown = sink.count();
    state.setHold(false);
    ASSERT_EQ(requested.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    submit(successor, 3);
    resume.set_value();
    ASSERT_TRUE(eventually([&] { return sink.count() == shown + 2; }))
        << "pictures after the failure: " << sink.count() - shown;
    std::lock_guard<std::mutex> lock(sink.mutex);
    EXPECT_EQ(sink.frames[shown].pts, 2u);
    EXPECT_EQ(sink.frames[shown + 1].pts, 3u) << "the key frame's successor was dropped";
}

// The queue's payload never exceeds 8 MiB except for one frame that is larger alone, and
// such a frame is an overflow that is queued all the same.
TEST_F(PipelineTest, QueueBytesStayBounded) {
    state.setHold(true);
    submit(cat({kSps, kPps, kIdr}));
    ASSERT_TRUE(state.waitHolding());
    const std::size_t mib = 1024 * 1024;
    Bytes bigKey = cat({kIdr});
    bigKey.resize(4 * mib, 0x11);
    Bytes bigP = kP;
    bigP.resize(3 * mib, 0x22);
    submit(bigKey);
    submit(bigP);
    EXPECT_EQ(pipeline->statsSnapshot().queueDrops, 0u);
    Bytes bigger = kP;
    bigger.resize(5 * mib, 0x33);
    submit(bigger);
    VideoPipelineStats s = pipeline->statsSnapshot();
    EXPECT_EQ(s.queueDrops, 1u);
    EXPECT_LE(s.queuedBytes, VideoPipeline::kMaxQueuedBytes);
    Bytes huge = kIdr;
    huge.resize(9 * mib, 0x44);
    submit(huge);
    s = pipeline->statsSnapshot();
    EXPECT_EQ(s.queueDrops, 2u);
    EXPECT_EQ(s.queueDepth, 1u);
    EXPECT_EQ(s.queuedBytes, huge.size());
    state.setHold(false);
}

// A kept decoder keeps delivering after reset(false): its pictures belong to the new epoch.
TEST_F(PipelineTest, KeptDecoderDeliversAfterReset) {
    makeHealthy();
    const std::uint64_t before = pipeline->statsSnapshot().epoch;
    pipeline->reset(false);
    submitKeyAndWait();
    EXPECT_EQ(sink.frames.back().epoch, before + 1);
    EXPECT_EQ(state.createdCount(), 1);
}

TEST_F(PipelineTest, RestartStreamRecreatesDecoderAndForgetsParameterSets) {
    makeHealthy();
    pipeline->restartStream();
    submit(kP);  // skipped: the stream waits for a key frame
    submitKeyAndWait(cat({kSps, kPps, kIdr}));
    std::lock_guard<std::mutex> lock(state.mutex);
    EXPECT_EQ(state.created, 2);
    EXPECT_EQ(state.packets.size(), 3u);
    EXPECT_EQ(sink.events, std::vector<int>{IDecodedFrameSink::kDecoderRecreating});
}

TEST_F(PipelineTest, RefusedPicturesCountNeitherAsDecodedNorForRecovery) {
    struct RefuseAll final : IAvGate {
        bool admitFrame(const DecodedFrame&) override { return false; }
    } refuse;
    pipeline.reset();
    gate = &refuse;
    build();
    pipeline->reset(false);
    submit(cat({kSps, kPps, kIdr}));
    submit(kP);
    waitCalls(2);
    // The decoder lock is free once a later frame reached the decoder.
    submit(kP);
    waitCalls(3);
    const VideoPipelineStats s = pipeline->statsSnapshot();
    EXPECT_EQ(s.decoded, 0u);
    EXPECT_TRUE(s.recoveryCandidate) << "never verified";
    EXPECT_EQ(sink.count(), 0u);
    EXPECT_NE(s.lastOutputMs, -1) << "the decoder did produce pictures";
}

TEST_F(PipelineTest, SchedulingKeepsOnePumpPostedAndRepostsForLateDamage) {
    pipeline->markReferenceLoss(false);
    pipeline->scheduleKeyFrameRequest();
    pipeline->scheduleKeyFrameRequest();
    EXPECT_EQ(pumpPosts.load(), 1) << "one pump posted at a time";
    pipeline->runRequestPump();
    EXPECT_EQ(channel.sent(), 1u);
    EXPECT_EQ(pumpPosts.load(), 1) << "nothing new since the pump read the damage count";

    // Damage that arrives while the pump runs is picked up by one more post.
    duringPump = [this] { pipeline->scheduleKeyFrameRequest(); };
    pipeline->scheduleKeyFrameRequest();
    EXPECT_EQ(pumpPosts.load(), 2);
    pipeline->runRequestPump();
    EXPECT_EQ(pumpPosts.load(), 3);
    duringPump = nullptr;
}

TEST_F(PipelineTest, DestructionWithQueuedFramesAndABusyDecoder) {
    state.setHold(true);
    submit(cat({kSps, kPps, kIdr}));
    ASSERT_TRUE(state.waitHolding());
    for (int i = 0; i < 20; ++i) submit(kP);
    std::thread release([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state.setHold(false);
    });
    pipeline.reset();  // joins the worker once the decode call returns
    release.join();
    EXPECT_EQ(state.calls(), 1u) << "nothing decoded after stop";
}

}  // namespace
}  // namespace koc

namespace koc {
namespace {

using namespace koc::test;

// The device's recovery reports, in order, for the request just sent: each row is a report
// and the verdict it must give.
TEST_F(PipelineTest, RecoveryStatusReportsFollowTheCurrentRequest) {
    makeHealthy();
    const std::uint32_t id = pipeline->requestKeyFrameNow();
    ASSERT_NE(id, 0u);
    struct Row {
        std::uint32_t requestId;
        const char* state;
        bool stale, retryNow, escalate;
    };
    const Row rows[] = {
        {id + 1, "accepted", true, false, false},        // another request
        {id, "Accepted", true, false, false},            // words are exact
        {id, "accepted", false, false, false},
        {id, "accepted", false, false, false},           // not higher: no change, not stale
        {id, "retry", false, true, false},
        {id, "retry", true, false, false},               // already handled
        {id, "rebuildRequired", false, false, true},
        {id, "produced", false, false, false},
        {id, "superseded", false, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.state) + " for " + std::to_string(r.requestId));
        const VideoPipeline::RecoveryVerdict v = pipeline->onRecoveryStatus(r.requestId, r.state);
        EXPECT_EQ(v.stale, r.stale);
        EXPECT_EQ(v.retryNow, r.retryNow);
        EXPECT_EQ(v.escalate, r.escalate);
    }
    const VideoPipelineStats s = pipeline->statsSnapshot();
    EXPECT_TRUE(s.waitingForKeyFrame) << "a retry puts the stream back to waiting";
    EXPECT_TRUE(s.referenceBroken);
}

TEST_F(PipelineTest, RetryForARequestWhoseKeyFrameIsBeingVerifiedIsStale) {
    makeHealthy();
    pipeline->markReferenceLoss(false);
    const std::uint32_t id = pipeline->requestKeyFrameNow();
    state.setResult([](const Bytes&) { return 0; });  // the answer is decoded but not shown yet
    submit(cat({kSps, kPps, kIdr}));
    waitCalls(3);
    ASSERT_TRUE(pipeline->statsSnapshot().recoveryCandidate);
    EXPECT_TRUE(pipeline->onRecoveryStatus(id, "retry").stale);
    EXPECT_TRUE(pipeline->statsSnapshot().recoveryCandidate) << "the candidate survives";
}

}  // namespace
}  // namespace koc
