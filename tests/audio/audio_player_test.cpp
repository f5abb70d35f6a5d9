// The player on a private PulseAudio server's null sink: queue caps at their edges, the audio
// clock, mute, a stalled device and a dead server.
#include <gtest/gtest.h>

#include <QThread>

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "media/audio_player.h"
#include "support/captured_stderr.h"
#include "support/pulse_server.h"

namespace {

using namespace std::chrono_literals;

koc::AudioPcmFrame toneBlock(int samples, std::int64_t ptsUs, std::int64_t firstSample = 0, double freq = 440.0) {
    koc::AudioPcmFrame block;
    block.sampleCount = samples;
    block.ptsUs = ptsUs;
    block.pcm.resize(static_cast<std::size_t>(samples) * 4);
    auto* s = reinterpret_cast<std::int16_t*>(block.pcm.data());
    for (int i = 0; i < samples; ++i) {
        const auto v = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * freq * static_cast<double>(firstSample + i) / 48000));
        s[2 * i] = v;
        s[2 * i + 1] = v;
    }
    return block;
}

template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Feeds the player in real time from a thread of its own, as the audio worker does.
class Feeder {
public:
    Feeder(koc::AudioPlayer& player, std::int64_t firstPtsUs) : player_(player) {
        thread_ = std::thread([this, firstPtsUs] {
            // Three frames ahead, as a device's jitter buffer keeps it, so a busy machine does
            // not starve the device between two blocks.
            std::int64_t sample = 0;
            auto next = std::chrono::steady_clock::now() - std::chrono::microseconds(3 * 21333);
            while (!stop_) {
                player_.submit(toneBlock(1024, firstPtsUs + sample * 1'000'000 / 48000, sample));
                sample += 1024;
                next += std::chrono::microseconds(21333);
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~Feeder() {
        stop_ = true;
        thread_.join();
    }

private:
    koc::AudioPlayer& player_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class AudioPlayerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server_.start()) << server_.error(); }
    koc::test::PulseServer server_;
};

struct CapCase {
    const char* name;
    std::vector<int> blocks;  // sample counts, submitted in order
    std::uint64_t submitted, timeCap, bufferCap;
    std::uint64_t lastPendingUs;
};

class AudioPlayerCaps : public AudioPlayerTest, public ::testing::WithParamInterface<CapCase> {};

// On a suspended sink nothing is consumed, so the queued duration is exactly what was
// submitted and the caps meet their edges deterministically.
TEST_P(AudioPlayerCaps, DropsAtTheEdges) {
    const CapCase& c = GetParam();
    ASSERT_TRUE(server_.pactl({"suspend-sink", "koc_sink_a", "1"}));
    koc::AudioPlayer player;
    ASSERT_TRUE(player.start());
    for (std::size_t i = 0; i < c.blocks.size(); ++i) player.submit(toneBlock(c.blocks[i], static_cast<std::int64_t>(i) * 1000));
    const auto s = player.snapshot();
    EXPECT_EQ(s.submittedBuffers, c.submitted);
    EXPECT_EQ(s.timeCapDrop, c.timeCap);
    EXPECT_EQ(s.bufferCapDrop, c.bufferCap);
    EXPECT_EQ(s.playerDropTotal, c.timeCap + c.bufferCap);
    EXPECT_EQ(s.timeCapDropLastPendingUs, c.lastPendingUs);
    EXPECT_FALSE(player.criticalError());
}

INSTANTIATE_TEST_SUITE_P(
    Edges, AudioPlayerCaps,
    ::testing::Values(
        // 7,200 samples are exactly 150,000 µs.
        CapCase{"Exactly150ms", {7200}, 1, 0, 0, 0},
        CapCase{"OneSamplePast150ms", {7200, 1}, 1, 1, 0, 150'020},
        CapCase{"SevenFramesThenAnEighth", {1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024}, 7, 1, 0, 170'666},
        CapCase{"EightBuffersFull", {100, 100, 100, 100, 100, 100, 100, 100, 100}, 8, 0, 1, 0},
        CapCase{"HugeBlock", {48000 * 60}, 0, 1, 0, 60'000'000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioPlayerTest, ClockRunsFromTheAnchorStopsWhenDrainedAndAfterFlush) {
    koc::AudioPlayer player;
    ASSERT_TRUE(player.start());
    EXPECT_EQ(player.playedPtsUs(), -1);

    player.submit(toneBlock(4800, 1'000'000));  // 100 ms
    ASSERT_TRUE(waitUntil([&] { return player.playedPtsUs() > 1'010'000; }, 2000ms));
    const std::int64_t midway = player.playedPtsUs();
    EXPECT_LE(midway, 1'100'000);
    // Drained: the last buffer ended, the clock stops.
    ASSERT_TRUE(waitUntil([&] { return player.playedPtsUs() == -1; }, 2000ms));

    // The next block re-anchors it at its own time.
    player.submit(toneBlock(4800, 9'000'000));
    ASSERT_TRUE(waitUntil([&] { return player.playedPtsUs() >= 9'000'000; }, 2000ms));
    EXPECT_LT(player.playedPtsUs(), 9'100'000);
    player.flushQueued();
    EXPECT_EQ(player.playedPtsUs(), -1);
    player.submit(toneBlock(4800, 20'000'000));
    ASSERT_TRUE(waitUntil([&] { return player.playedPtsUs() >= 20'000'000; }, 2000ms));
    EXPECT_FALSE(player.criticalError());
}

struct JumpCase {
    const char* name;
    std::int64_t firstUs, secondUs;  // times of two 70 ms blocks queued back to back
};

class AudioPlayerJumps : public AudioPlayerTest, public ::testing::WithParamInterface<JumpCase> {};

// Where the times of two queued blocks do not follow on, the clock follows the stamps from the
// moment the device reaches the second block, not only once the queue has run dry: every
// reading lies inside the block being played.
TEST_P(AudioPlayerJumps, TheClockFollowsEachBlocksOwnTime) {
    const JumpCase& c = GetParam();
    constexpr int kBlockSamples = 3360;  // 70 ms: two fit below the queue's cap
    constexpr std::int64_t kBlockUs = 70'000;
    koc::AudioPlayer player;
    ASSERT_TRUE(player.start());
    player.submit(toneBlock(kBlockSamples, c.firstUs));
    player.submit(toneBlock(kBlockSamples, c.secondUs, kBlockSamples));
    ASSERT_EQ(player.snapshot().submittedBuffers, 2u);
    const auto inside = [&](std::int64_t t, std::int64_t from) { return t >= from && t <= from + kBlockUs; };
    bool reachedSecond = false;
    std::int64_t stray = -1;
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < end) {
        const std::int64_t t = player.playedPtsUs();
        if (t == -1 && reachedSecond) break;  // drained
        if (t != -1 && !inside(t, c.firstUs) && !inside(t, c.secondUs) && stray == -1) stray = t;
        reachedSecond = reachedSecond || inside(t, c.secondUs);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(reachedSecond);
    EXPECT_EQ(stray, -1) << "a reading outside both blocks";
    EXPECT_FALSE(player.criticalError());
}

INSTANTIATE_TEST_SUITE_P(
    Stamps, AudioPlayerJumps,
    ::testing::Values(
        // The block that waited while the output opened (a start, a rebuild), or the one a
        // device's encoder held over a stall, ahead of fresh ones.
        JumpCase{"StaleBlockAheadOfFreshOnes", 1'000'000, 1'400'000},
        JumpCase{"DeviceClockJumpedBack", 9'000'000, 2'000'000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioPlayerTest, PlaysTheToneAndMutedPlaysSilenceWithTheClockRunning) {
    for (const bool muted : {false, true}) {
        SCOPED_TRACE(muted ? "muted" : "audible");
        // A heavily loaded machine can starve the feeder for a while: up to three takes.
        bool heard = false;
        for (int take = 0; take < 3 && !heard; ++take) {
            ASSERT_TRUE(server_.startRecording("koc_sink_a"));
            koc::AudioPlayer player;
            player.setMuted(muted);
            ASSERT_TRUE(player.start());
            std::int64_t seen = -1;
            {
                Feeder feeder(player, 3'000'000);
                std::this_thread::sleep_for(600ms);
                seen = player.playedPtsUs();
            }
            player.stop();
            const auto recorded = server_.stopRecording();
            if (muted) {
                EXPECT_LT(koc::test::channelRms(recorded, 2, 0), 30.0);
                heard = seen > 3'100'000;  // the clock ran while nothing was heard
            } else {
                const double share = koc::test::playedToneShare(recorded, 2, 0, 48000, 440.0);
                heard = seen > 3'100'000 && share > 0.15 &&
                        share > 10 * koc::test::playedToneShare(recorded, 2, 0, 48000, 480.0) &&
                        koc::test::channelRms(recorded, 2, 0) > 1000.0;
            }
        }
        EXPECT_TRUE(heard);
    }
}

TEST_F(AudioPlayerTest, AMuteChangedInTheMixerIsReportedAndItsOwnIsNot) {
    std::mutex mutex;
    std::vector<bool> reported;
    auto seen = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return reported;
    };
    koc::AudioPlayer player;
    player.setMuteObserver([&](bool muted) {
        std::lock_guard<std::mutex> lock(mutex);
        reported.push_back(muted);
    });
    ASSERT_TRUE(player.start());
    const std::vector<int> inputs = server_.sinkInputs();
    ASSERT_EQ(inputs.size(), 1u);
    const QString index = QString::number(inputs.front());

    // Our own mute reaches the server and is not reported back as someone else's.
    player.setMuted(true);
    ASSERT_TRUE(waitUntil([&] { return server_.sinkInputMuted(inputs.front()) == true; }, 2000ms));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(seen().empty());

    ASSERT_TRUE(server_.pactl({"set-sink-input-mute", index, "0"}));
    ASSERT_TRUE(waitUntil([&] { return seen().size() == 1; }, 2000ms));
    EXPECT_EQ(seen(), std::vector<bool>{false});
    ASSERT_TRUE(server_.pactl({"set-sink-input-mute", index, "1"}));
    ASSERT_TRUE(waitUntil([&] { return seen().size() == 2; }, 2000ms));
    EXPECT_EQ(seen(), (std::vector<bool>{false, true}));
    // A change of another property of the stream is not a mute change.
    ASSERT_TRUE(server_.pactl({"set-sink-input-volume", index, "50%"}));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(seen().size(), 2u);
}

TEST_F(AudioPlayerTest, SuspendedSinkIsAStall) {
    // A sound server starved on a heavily loaded machine can drop the stream itself, which the
    // player rightly reports as an engine failure, not a stall: such a take is tried again, up
    // to three takes.
    QByteArray text;
    for (int take = 0; take < 3; ++take) {
        koc::test::CapturedStderr log;
        koc::AudioPlayer player;
        ASSERT_TRUE(player.start());
        {
            Feeder feeder(player, 0);
            std::this_thread::sleep_for(200ms);
            EXPECT_FALSE(player.criticalError());
            ASSERT_TRUE(server_.pactl({"suspend-sink", "koc_sink_a", "1"}));
            EXPECT_TRUE(waitUntil([&] { return player.criticalError(); }, 3000ms));
        }
        text = log.text();
        if (!text.contains("] engine critical error")) {
            EXPECT_EQ(player.playedPtsUs(), -1);
            break;
        }
        ASSERT_TRUE(server_.pactl({"suspend-sink", "koc_sink_a", "0"}));
    }
    EXPECT_TRUE(text.contains("[XAudio2Player] playback stalled for ")) << text.constData();
}

// A sink asleep in its two-second block starts a new stream only when the block ends: on the
// player's clock the device takes its first sample about 1.75 s after the first block (the
// old rule called that a stall at 600 ms, with samplesPlayed=0). That is a start-up. A stream
// that has not started 3 s after its first block is stalled.
TEST_F(AudioPlayerTest, AStartUpIsNoStallButAStartThatNeverComesIs) {
    const struct {
        const char* name;
        bool suspended;  // the sink never takes the stream
    } rows[] = {
        {"a sink asleep in its block", false},
        {"a suspended sink", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server_.letSinksSleep();
        if (row.suspended) {
            ASSERT_TRUE(server_.pactl({"suspend-sink", "koc_sink_a", "1"}));
        }
        koc::test::CapturedStderr log;
        koc::AudioPlayer player;
        ASSERT_TRUE(player.start());
        {
            Feeder feeder(player, 0);
            std::this_thread::sleep_for(2500ms);  // past the block, short of the start-up limit
            EXPECT_FALSE(player.criticalError());
            if (row.suspended) {
                EXPECT_TRUE(waitUntil([&] { return player.criticalError(); }, 3000ms));
            } else {
                EXPECT_GT(player.snapshot().samplesPlayed, 0u);
            }
        }
        const QByteArray text = log.text();
        EXPECT_EQ(text.contains("[XAudio2Player] playback stalled for "), row.suspended) << text.constData();
        if (row.suspended) {
            EXPECT_TRUE(text.contains("samplesPlayed=0 ")) << text.constData();
            ASSERT_TRUE(server_.pactl({"suspend-sink", "koc_sink_a", "0"}));
        }
    }
}

TEST_F(AudioPlayerTest, KilledServerIsACriticalError) {
    koc::test::CapturedStderr log;
    koc::AudioPlayer player;
    ASSERT_TRUE(player.start());
    Feeder feeder(player, 0);
    std::this_thread::sleep_for(200ms);
    server_.kill();
    EXPECT_TRUE(waitUntil([&] { return player.criticalError(); }, 3000ms));
    EXPECT_TRUE(log.text().contains("critical error hr=0x88960004, scheduling rebuild"));
    // One line, however often the dead stream is seen.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(log.text().count("scheduling rebuild"), 1);
}

TEST(AudioPlayerNoServer, StartFailsAtOnceWithoutAServer) {
    const QByteArray previous = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", "unix:/nonexistent/koc-no-server");
    koc::AudioPlayer player;
    EXPECT_FALSE(player.start());
    EXPECT_FALSE(player.started());
    player.submit(toneBlock(1024, 0));
    EXPECT_EQ(player.playedPtsUs(), -1);
    if (previous.isEmpty()) qunsetenv("PULSE_SERVER");
    else qputenv("PULSE_SERVER", previous);
}

}  // namespace
