/*
 * Turns stamped AAC frames into 48 kHz stereo blocks while keeping two time lines, one for frames
 * going in and one for blocks coming out. decode copies a frame into a packet, sends it and
 * records its stamp in ptsMap_ through stampInput; drain then fetches decoded frames, and convert
 * resamples each and asks blockTime for its time. The map is a first-in, first-out list of runs,
 * so a block finds its input by order, not by a stamp FFmpeg carries. Hence a stamp is recorded
 * after its send succeeds and before the drain that follows.
 */
#include "media/audio_decoder_state.h"

#include "base/log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cstdlib>
#include <cstring>
#include <limits>

namespace koc {
namespace {

constexpr std::int64_t kRunToleranceUs = 2'000;
constexpr std::int64_t kMaxTime = std::numeric_limits<std::int64_t>::max();
constexpr int kAudibleLevel = 99;

// Sampling rate and samples per frame that an ADTS header declares; false when the bytes do
// not start with one.
bool adtsShape(const std::uint8_t* p, std::size_t size, int& rate, int& samples) {
    static constexpr int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};
    // The mask skips the version and checksum bits, so a second byte of 0xF1 or 0xF9 passes.
    // Whenever this returns false, rate and samples keep the caller's values.
    if (size < 7 || p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) return false;
    // Four bits of the third byte index the table: 0x50 gives 4, hence 44,100 Hz. Indexes 13 to 15
    // have no entry and are refused.
    const int index = (p[2] >> 2) & 0x0F;
    if (index >= static_cast<int>(std::size(kRates))) return false;
    rate = kRates[index];
    samples = 1024 * ((p[6] & 0x03) + 1);
    return true;
}

std::vector<std::uint8_t> layoutKey(const AVChannelLayout& layout) {
    char text[128] = {};
    av_channel_layout_describe(&layout, text, sizeof text);
    return std::vector<std::uint8_t>(text, text + std::strlen(text));
}

}  // namespace

std::int64_t advanceAudioTime(std::int64_t t, std::uint64_t& remainder, std::int64_t samples, int rate) {
    if (rate <= 0 || samples < 0) return t;
    // 1,024 samples at 48,000 Hz give 21,333 µs and remainder 16,000. The third such step yields
    // 21,334 and remainder 0, so three frames last exactly 64,000 µs and rounding never builds up.
    const std::uint64_t total = remainder + static_cast<std::uint64_t>(samples) * 1'000'000u;
    const std::uint64_t step = total / static_cast<std::uint64_t>(rate);
    remainder = total % static_cast<std::uint64_t>(rate);
    if (t > 0 && step > static_cast<std::uint64_t>(kMaxTime - t)) return kMaxTime;
    return t + static_cast<std::int64_t>(step);
}

std::unique_ptr<AudioDecoderState> AudioDecoderState::create(Output output) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (!codec) {
        appLog(stderr, "[AudioDecoder] AAC 解码器不可用\n");
        return nullptr;
    }
    std::unique_ptr<AudioDecoderState> state(new AudioDecoderState());
    state->output_ = std::move(output);
    state->codec_ = avcodec_alloc_context3(codec);
    state->packet_ = av_packet_alloc();
    state->frame_ = av_frame_alloc();
    // Returning early is enough to clean up: the destructor frees whatever was allocated, and
    // FFmpeg's free functions accept null pointers.
    if (!state->codec_ || !state->packet_ || !state->frame_) {
        appLog(stderr, "[AudioDecoder] avcodec_open2 失败\n");
        return nullptr;
    }
    state->codec_->thread_count = 1;
    state->codec_->time_base = AVRational{1, 1'000'000};
    state->codec_->pkt_timebase = AVRational{1, 1'000'000};
    if (avcodec_open2(state->codec_, codec, nullptr) < 0) {
        appLog(stderr, "[AudioDecoder] avcodec_open2 失败\n");
        return nullptr;
    }
    return state;
}

AudioDecoderState::~AudioDecoderState() {
    swr_free(&swr_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&codec_);
}

bool AudioDecoderState::ensureResampler(const AVFrame& frame) {
    std::vector<std::uint8_t> key = layoutKey(frame.ch_layout);
    if (swr_ && frame.format == swrFormat_ && frame.sample_rate == swrRate_ && key == swrLayout_) return true;
    // Samples still buffered for the old format are dropped here.
    swr_free(&swr_);
    AVChannelLayout out = AV_CHANNEL_LAYOUT_STEREO;
    AVChannelLayout in{};
    // A stream that does not say its layout gets the usual one for its channel count.
    if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) av_channel_layout_default(&in, frame.ch_layout.nb_channels);
    else av_channel_layout_copy(&in, &frame.ch_layout);
    const int made = swr_alloc_set_opts2(&swr_, &out, AV_SAMPLE_FMT_S16, kOutputRate, &in,
                                         static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in);
    if (made < 0 || !swr_ || swr_init(swr_) < 0) {
        appLog(stderr, "[AudioDecoder] swr 初始化失败\n");
        // With swr_ null again, the next frame retries the build instead of using a
        // half-initialised resampler.
        swr_free(&swr_);
        swrFormat_ = -1;
        return false;
    }
    swrFormat_ = frame.format;
    swrRate_ = frame.sample_rate;
    swrLayout_ = std::move(key);
    return true;
}

void AudioDecoderState::stampInput(std::int64_t ptsUs, int rate, int frameSamples) {
    if (rate != sampleRate_) inputRemainder_ = 0;  // the remainder counts in the old rate's units
    sampleRate_ = rate;
    frameSamples_ = frameSamples;
    std::int64_t time = ptsUs;
    std::uint64_t remainder = 0;
    bool continues = false;
    if (lastInputPtsUs_ >= 0) {
        std::uint64_t r = inputRemainder_;
        const std::int64_t predicted = advanceAudioTime(lastInputPtsUs_, r, frameSamples_, sampleRate_);
        // After 1,000,000 at 48 kHz the prediction is 1,021,333: a stamp of 1,022,500 joins the
        // run and is replaced by the prediction, while 1,025,000 starts a new run. Since the
        // prediction becomes the last input time, jitter does not add up from frame to frame.
        if (std::llabs(ptsUs - predicted) <= kRunToleranceUs && lastInputPtsUs_ < ptsUs) {
            continues = true;
            time = predicted;
            remainder = r;
        }
    }
    if (continues && !ptsMap_.empty() && ptsMap_.back().count < std::numeric_limits<std::uint32_t>::max()) {
        ++ptsMap_.back().count;
    } else {
        // Also reached when a run continues but its earlier entries were already used up. The new
        // entry then carries the predicted time and remainder, so the exact spacing goes on.
        ptsMap_.push_back(Run{time, remainder, 1});
    }
    lastInputPtsUs_ = time;
    inputRemainder_ = remainder;
    // A decoder that never gives frames back would grow the map without bound: fold the
    // oldest runs together, losing their exact times but keeping the count.
    while (ptsMap_.size() > kMaxRuns) {
        // Runs of 3 and 2 frames become one run of 5 at the older start time. Keeping the total
        // count matters because blocks are matched by position.
        Run merged = ptsMap_[0];
        const std::uint64_t sum = static_cast<std::uint64_t>(merged.count) + ptsMap_[1].count;
        merged.count = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
        ptsMap_.pop_front();
        ptsMap_.front() = merged;
        if (!ptsCompressedLogged_) {
            ptsCompressedLogged_ = true;
            appLog(stderr, "[AudioDecoder] PTS 时间轴因异常解码延迟被压缩\n");
        }
    }
}

// Gives the next block its time: from the oldest run if there is one, otherwise by extending the
// previous output. Until a first stamp has arrived it returns -1 and leaves the output times
// unset.
std::int64_t AudioDecoderState::blockTime(int rate, int samples) {
    if (rate != outputRate_) {
        outputRemainder_ = 0;
        outputRate_ = rate;
    }
    std::int64_t time = -1;
    if (!ptsMap_.empty() && ptsMap_.front().count != 0) {
        Run& run = ptsMap_.front();
        time = run.ptsUs;
        // Steps by the length the input headers declare, not by the decoded frame's. With HE-AAC
        // the two can differ in form, 1,024 at 24,000 Hz against 2,048 at 48,000 Hz, yet last
        // equally long.
        run.ptsUs = advanceAudioTime(run.ptsUs, run.remainder, frameSamples_, sampleRate_);
        if (--run.count == 0) ptsMap_.pop_front();
    } else if (nextOutputPtsUs_ >= 0) {
        time = nextOutputPtsUs_;
    } else if (lastOutputPtsUs_ >= 0) {
        time = lastOutputPtsUs_;
    } else {
        return -1;
    }
    // Output times must not repeat or go back. If the last block was at 100,000 with the next due
    // at 121,333, a run starting at 90,000 is moved to 121,333.
    if (lastOutputPtsUs_ >= 0 && time <= lastOutputPtsUs_) {
        if (nextOutputPtsUs_ >= 0) {
            time = nextOutputPtsUs_;
        } else {
            std::uint64_t r = 0;
            time = advanceAudioTime(lastOutputPtsUs_, r, samples, rate);
        }
    }
    lastOutputPtsUs_ = time;
    // The carried fraction belongs to the predicted time, so it is kept only when the block landed
    // exactly there; a jump starts from zero.
    if (time == nextOutputPtsUs_) {
        nextOutputPtsUs_ = advanceAudioTime(time, outputRemainder_, samples, rate);
    } else {
        outputRemainder_ = 0;
        nextOutputPtsUs_ = advanceAudioTime(time, outputRemainder_, samples, rate);
    }
    return time;
}

bool AudioDecoderState::convert(const AVFrame& frame) {
    if (!ensureResampler(frame)) return false;
    // The estimate is an upper bound that includes samples held from earlier calls; the buffer is
    // cut to the real count after conversion.
    const int estimate = swr_get_out_samples(swr_, frame.nb_samples);
    if (estimate < 0) return false;
    const std::size_t capacity = static_cast<std::size_t>(estimate + 256);
    block_.pcm.resize(capacity * kOutputChannels * 2);
    std::uint8_t* out[] = {block_.pcm.data()};
    const int converted = swr_convert(swr_, out, static_cast<int>(capacity),
                                      const_cast<const std::uint8_t**>(frame.extended_data), frame.nb_samples);
    // Zero samples is a success without a block: the resampler kept the input for later.
    if (converted <= 0) return converted == 0;
    block_.pcm.resize(static_cast<std::size_t>(converted) * kOutputChannels * 2);
    block_.sampleCount = converted;
    // Uses the frame's own length and rate, since the converted count varies with what the
    // resampler holds back.
    block_.ptsUs = blockTime(frame.sample_rate, frame.nb_samples);
    // The next conversion overwrites block_, so a receiver that needs the samples longer must copy
    // them during the call.
    if (output_) output_(block_);
    return true;
}

int AudioDecoderState::drain() {
    int received = 0;
    for (;;) {
        const int ret = avcodec_receive_frame(codec_, frame_);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return received;
        if (ret < 0) return ret;
        ++received;
        // The result is ignored on purpose of counting: the return value is decoded frames, not
        // delivered blocks.
        convert(*frame_);
        av_frame_unref(frame_);
    }
}

int AudioDecoderState::decode(const std::uint8_t* data, std::size_t size, std::int64_t ptsUs) {
    // The upper limit keeps the size plus padding within an int, which av_new_packet takes.
    if (!data || size == 0 || size > static_cast<std::size_t>(std::numeric_limits<int>::max() - AV_INPUT_BUFFER_PADDING_SIZE))
        return AVERROR(EINVAL);
    // A copy with FFmpeg's zeroed padding behind it: the bitstream reader may read past the end.
    av_packet_unref(packet_);
    if (av_new_packet(packet_, static_cast<int>(size)) < 0) return AVERROR(ENOMEM);
    std::memcpy(packet_->data, data, size);
    if (ptsUs >= 0) {
        packet_->pts = ptsUs;
        packet_->dts = ptsUs;
        packet_->time_base = AVRational{1, 1'000'000};
    }
    int before = 0;
    int ret = avcodec_send_packet(codec_, packet_);
    // EAGAIN means decoded frames must be fetched before more input is accepted. Those belong to
    // earlier packets, so they are drained before this stamp is recorded.
    if (ret == AVERROR(EAGAIN)) {
        before = drain();
        if (before < 0) before = 0;
        ret = avcodec_send_packet(codec_, packet_);
    }
    if (ret < 0) {
        appLogVerbose(stderr, "[AudioDecoder] avcodec_send_packet ret=%d\n", ret);
        return ret;
    }
    // A rejected packet must leave no entry, or later blocks would each take the time of an
    // earlier frame.
    if (ptsUs >= 0) {
        // Starts from the last known shape, which stays in force when the header cannot be read.
        int rate = sampleRate_;
        int samples = frameSamples_;
        adtsShape(data, size, rate, samples);
        stampInput(ptsUs, rate, samples);
    }
    const int after = drain();
    if (after < 0) return after;
    return before + after;
}

// Whether any sample of an interleaved s16 block exceeds the level the controller counts as
// audible.
bool pcmAudible(const AudioPcmFrame& block) {
    const auto* samples = reinterpret_cast<const std::int16_t*>(block.pcm.data());
    const std::size_t n = block.pcm.size() / 2;
    // Both channels are checked: 99 and -99 still count as silence, 100 does not, and an empty
    // block is inaudible.
    for (std::size_t i = 0; i < n; ++i)
        if (samples[i] > kAudibleLevel || samples[i] < -kAudibleLevel) return true;
    return false;
}

}  // namespace koc
