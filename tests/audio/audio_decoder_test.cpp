// The AAC decoder state: real AAC streams encoded here, decoded to 48 kHz stereo blocks whose
// pitch and times are checked.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "device-sim/audio/sim_audio_encoder.h"
#include "media/audio_decoder_state.h"
#include "support/pulse_server.h"

namespace {

// Tones are encoded to AAC in the test process and fed frame by frame to a decoder, whose callback
// gathers the blocks and one flat run of samples. Checks of sound measure how much of the samples'
// energy sits at the wanted frequency; checks of time read the block stamps, which follow a
// predicted count of samples unless the received time jumps ahead. Results are read as soon as the
// last decode call returns, with no wait, so the tests rely on the callback running inside decode.
// Later frames carry later stamps, except where a test bends them on purpose.
struct Decoded {
    std::vector<koc::AudioPcmFrame> blocks;
    std::vector<std::int16_t> pcm;  // all blocks, interleaved stereo
};

// The callback keeps a reference to `out`, so `out` must outlive the decoder; the tests declare it
// first for that reason. The block's data is counted in bytes, and half that number is the count
// of 16-bit values.
std::unique_ptr<koc::AudioDecoderState> makeDecoder(Decoded& out) {
    return koc::AudioDecoderState::create([&out](const koc::AudioPcmFrame& block) {
        out.blocks.push_back(block);
        const auto* s = reinterpret_cast<const std::int16_t*>(block.pcm.data());
        out.pcm.insert(out.pcm.end(), s, s + block.pcm.size() / 2);
    });
}

struct ToneCase {
    const char* name;
    int rate;
    int channels;
    std::vector<double> frequencies;  // expected on left, right
};

class DecoderTone : public ::testing::TestWithParam<ToneCase> {};

TEST_P(DecoderTone, LeavesAs48kStereoAtPitch) {
    const ToneCase& c = GetParam();
    koc::sim::SimAudioEncoder::Config config;
    config.sampleRate = c.rate;
    config.channels = c.channels;
    config.frequencies = c.frequencies;
    std::string error;
    const auto frames = koc::sim::encodeAudioClip(config, 120, &error);
    ASSERT_FALSE(frames.empty()) << error;

    Decoded out;
    auto decoder = makeDecoder(out);
    ASSERT_TRUE(decoder);
    // Zero or more means the frame was accepted, even when no block came out of it yet; a refusal
    // is negative.
    for (const auto& f : frames) ASSERT_GE(decoder->decode(f.adts.data(), f.adts.size(), f.ptsUs), 0);

    ASSERT_FALSE(out.blocks.empty());
    // Four bytes per sample time: two channels of 16 bits each, also when the input was mono.
    for (const auto& b : out.blocks) ASSERT_EQ(b.pcm.size(), static_cast<std::size_t>(b.sampleCount) * 4);
    // About as many output samples as the input lasted, at 48 kHz.
    const double seconds = 120.0 * 1024 / c.rate;
    // For 48 kHz input, 120 frames last 2.56 s, which is 122,880 samples per channel. The margin
    // of 2,400 samples (50 ms) leaves room for the frame that yields no block and for what the
    // resampler holds back.
    EXPECT_NEAR(static_cast<double>(out.pcm.size() / 2), seconds * 48000, 48000 * 0.05);
    for (int ch = 0; ch < 2; ++ch) {
        // A mono case lists one frequency, so the index is held at 0 for the right channel too:
        // both sides must carry the same tone.
        const double f = c.frequencies[std::min<std::size_t>(ch, c.frequencies.size() - 1)];
        EXPECT_GT(koc::test::toneShare(out.pcm, 2, ch, 48000, f), 0.8) << "channel " << ch;
        // A stream played at the wrong rate would sit 9 % off (44.1 kHz as 48 kHz).
        EXPECT_LT(koc::test::toneShare(out.pcm, 2, ch, 48000, f * 1.09), 0.05) << "channel " << ch;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, DecoderTone,
                         ::testing::Values(ToneCase{"Stereo48k", 48000, 2, {440.0, 660.0}},
                                           ToneCase{"Mono44k1", 44100, 1, {440.0}},
                                           ToneCase{"Stereo32k", 32000, 2, {500.0, 750.0}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AudioDecoder, FormatChangeMidStreamRebuildsTheResampler) {
    koc::sim::SimAudioEncoder::Config first;
    first.frequencies = {440.0, 660.0};
    koc::sim::SimAudioEncoder::Config second;
    second.sampleRate = 44100;
    second.channels = 1;
    second.frequencies = {880.0};
    const auto a = koc::sim::encodeAudioClip(first, 60);
    const auto b = koc::sim::encodeAudioClip(second, 60);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());

    Decoded out;
    auto decoder = makeDecoder(out);
    ASSERT_TRUE(decoder);
    for (const auto& f : a) decoder->decode(f.adts.data(), f.adts.size(), f.ptsUs);
    const std::size_t split = out.pcm.size();
    // The offset puts the second stream after the first, which ends near 1.28 s, so its stamps
    // move forward.
    for (const auto& f : b) decoder->decode(f.adts.data(), f.adts.size(), 2'000'000 + f.ptsUs);
    // Skips 4096 stereo samples (about 85 ms) after the switch, so that remains of the first
    // stream and the settling of the new resampler do not blur the measurement. The factor 2 is
    // for the interleaved channels.
    const std::vector<std::int16_t> tail(out.pcm.begin() + static_cast<std::ptrdiff_t>(split) + 4096 * 2, out.pcm.end());
    for (int ch = 0; ch < 2; ++ch) EXPECT_GT(koc::test::toneShare(tail, 2, ch, 48000, 880.0), 0.8);
}

// Times: the encoder stamps frames 21,333 or 21,334 µs apart; the blocks land exactly 1024
// samples apart at 48 kHz, with the fraction carried.
TEST(AudioDecoder, RunOfFramesGivesBlocksExactlyOneFrameApart) {
    const auto frames = koc::sim::encodeAudioClip({}, 80);
    ASSERT_EQ(frames.size(), 80u);
    Decoded out;
    auto decoder = makeDecoder(out);
    const std::int64_t base = 7'000'000;
    for (const auto& f : frames) decoder->decode(f.adts.data(), f.adts.size(), base + f.ptsUs);
    ASSERT_GT(out.blocks.size(), 70u);
    for (std::size_t i = 0; i < out.blocks.size(); ++i) {
        // Worked out from the base for each block, so rounding never adds up: offsets 21,333,
        // 42,666, then exactly 64,000 µs. Adding 21,333 each time would already be 1 µs short at
        // block 3.
        const std::int64_t expected = base + static_cast<std::int64_t>(i) * 1024 * 1'000'000 / 48000;
        ASSERT_EQ(out.blocks[i].ptsUs, expected) << "block " << i;
    }
}

struct JumpCase {
    const char* name;
    std::int64_t jumpUs;  // added to every stamp from frame 40 on
    bool newRun;
};

class DecoderJump : public ::testing::TestWithParam<JumpCase> {};

// The shift stays on for all frames from 40 on, as when a device resets its clock. Block 39 must
// still be at 832,000 µs, and block 40 is either at the predicted 853,333 µs or at its received
// stamp. After that the times must rise strictly, whichever was chosen.
TEST_P(DecoderJump, JumpBeyondTwoMillisecondsStartsARunAtTheReceivedTime) {
    const JumpCase& c = GetParam();
    const auto frames = koc::sim::encodeAudioClip({}, 80);
    Decoded out;
    auto decoder = makeDecoder(out);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const std::int64_t pts = frames[i].ptsUs + (i >= 40 ? c.jumpUs : 0);
        decoder->decode(frames[i].adts.data(), frames[i].adts.size(), pts);
    }
    ASSERT_GT(out.blocks.size(), 60u);
    // Block i comes from frame i (the decoder answers every frame after its first).
    const std::int64_t onRun = 40 * 1024 * 1'000'000LL / 48000;
    const std::int64_t received = frames[40].ptsUs + c.jumpUs;
    EXPECT_EQ(out.blocks[40].ptsUs, c.newRun ? received : onRun);
    EXPECT_EQ(out.blocks[39].ptsUs, 39 * 1024 * 1'000'000LL / 48000);
    for (std::size_t i = 41; i < out.blocks.size(); ++i)
        EXPECT_GT(out.blocks[i].ptsUs, out.blocks[i - 1].ptsUs);
}

// 2000 and 2001 pin the limit: a difference of exactly 2 ms still keeps the prediction. The
// backward case is far beyond 2 ms, but its stamp would fall before block 39, so it may not start
// a run.
INSTANTIATE_TEST_SUITE_P(Jumps, DecoderJump,
                         ::testing::Values(JumpCase{"Within2ms", 2000, false}, JumpCase{"Beyond2ms", 2001, true},
                                           JumpCase{"Forward15s", 15'000'000, true},
                                           JumpCase{"BackwardKeepsThePrediction", -300'000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The second stamp is already 21,333 µs behind the prediction, well past the 2 ms limit, yet
// taking it would give two blocks the same time. Order wins over closeness to the received stamp.
TEST(AudioDecoder, BlockNotLaterThanThePreviousTakesThePredictedTime) {
    const auto frames = koc::sim::encodeAudioClip({}, 10);
    Decoded out;
    auto decoder = makeDecoder(out);
    // The device repeats one stamp: every block still moves on by one frame.
    for (const auto& f : frames) decoder->decode(f.adts.data(), f.adts.size(), 1'000'000);
    ASSERT_GE(out.blocks.size(), 8u);
    for (std::size_t i = 1; i < out.blocks.size(); ++i)
        EXPECT_EQ(out.blocks[i].ptsUs - out.blocks[0].ptsUs, static_cast<std::int64_t>(i) * 1024 * 1'000'000 / 48000);
}

TEST(AudioDecoder, GarbageIsRefusedAndTheDecoderGoesOn) {
    Decoded out;
    auto decoder = makeDecoder(out);
    // A fixed seed gives the same noise on every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::vector<std::uint8_t> junk(600);
    for (int round = 0; round < 50; ++round) {
        for (auto& b : junk) b = static_cast<std::uint8_t>(random());
        if (round % 2 == 0) {  // a plausible header in front of noise
            const auto h = koc::sim::adtsHeader(48000, 2, junk.size() - 7);
            std::copy(h.begin(), h.end(), junk.begin());
        }
        // The length drops by one byte a round, from 600 to 551, while the header is always made
        // for the full buffer. From round 2 on, a headed packet is therefore cut short. The result
        // is ignored, since noise may happen to decode.
        decoder->decode(junk.data(), junk.size() - static_cast<std::size_t>(round), round * 21333);
    }
    EXPECT_LT(decoder->decode(nullptr, 0, 0), 0);
    const auto frames = koc::sim::encodeAudioClip({}, 40);
    // Drops whatever the noise produced, so only the real stream is measured.
    out.pcm.clear();
    for (const auto& f : frames) decoder->decode(f.adts.data(), f.adts.size(), 5'000'000 + f.ptsUs);
    EXPECT_GT(koc::test::toneShare(out.pcm, 2, 0, 48000, 440.0), 0.8);
}

// One frame lasts 21,333 and a third microseconds. The remainder carries the third from call to
// call, so the third step adds 21,334 and the sum is 64,000 with nothing left over; without it the
// sum would be 63,999. Near the top of the range the result stays at the maximum.
TEST(AudioDecoder, TimeArithmeticSaturates) {
    std::uint64_t remainder = 0;
    EXPECT_EQ(koc::advanceAudioTime(std::numeric_limits<std::int64_t>::max() - 10, remainder, 1024, 48000),
              std::numeric_limits<std::int64_t>::max());
    remainder = 0;
    std::int64_t t = 0;
    for (int i = 0; i < 3; ++i) t = koc::advanceAudioTime(t, remainder, 1024, 48000);
    EXPECT_EQ(t, 64000);
    EXPECT_EQ(remainder, 0u);
}

}  // namespace
