#pragma once
// One AAC stream's decoder: ADTS frames in, blocks of 48,000 Hz interleaved signed 16-bit
// stereo out, each block stamped with a presentation time.
//
// Times: the device stamps every frame, but its stamps jitter and a decoder may hold frames
// back. Consecutive frames whose stamps lie within 2 ms of the predicted next time form a run
// whose times are exact multiples of the frame length (the sub-microsecond remainder is
// carried in units of 1/rate µs), and each decoded block takes the time of the input frame
// it came from. A stamp off the prediction starts a new run at the received time.
//
// The resampler is built from the format, rate and channel layout of the decoded frames and
// rebuilt when they change, so mono, 44.1 kHz or a mid-stream format change all leave as
// 48 kHz stereo.
//
// Thread: one owner thread (the audio worker) for the object's whole life.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "media/media_records.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

namespace koc {

class AudioDecoderState {
public:
    static constexpr int kOutputRate = 48'000;
    static constexpr int kOutputChannels = 2;
    static constexpr std::size_t kMaxRuns = 64;

    using Output = std::function<void(const AudioPcmFrame&)>;

    // Opens FFmpeg's AAC decoder; null (after logging why) when it cannot.
    static std::unique_ptr<AudioDecoderState> create(Output output);
    ~AudioDecoderState();
    AudioDecoderState(const AudioDecoderState&) = delete;
    AudioDecoderState& operator=(const AudioDecoderState&) = delete;

    // Decodes one ADTS frame stamped `ptsUs` (negative: no stamp) and hands every block that
    // comes out to the output function, on this thread. Returns the number of decoded frames
    // drained (0 when the decoder holds the frame back) or a negative FFmpeg error, in which
    // case the frame was not decoded; the decoder stays usable either way.
    int decode(const std::uint8_t* data, std::size_t size, std::int64_t ptsUs);

    // Runs of input frames waiting for their decoded blocks (for tests and the stats).
    std::size_t pendingRuns() const { return ptsMap_.size(); }

private:
    struct Run {
        std::int64_t ptsUs = 0;
        std::uint64_t remainder = 0;  // in units of 1/inputRate µs
        std::uint32_t count = 0;
    };

    AudioDecoderState() = default;
    void stampInput(std::int64_t ptsUs, int rate, int frameSamples);
    int drain();
    bool convert(const AVFrame& frame);
    bool ensureResampler(const AVFrame& frame);
    std::int64_t blockTime(int rate, int samples);

    Output output_;
    AVCodecContext* codec_ = nullptr;
    SwrContext* swr_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;

    // The format the resampler was built for.
    int swrFormat_ = -1;
    int swrRate_ = 0;
    std::vector<std::uint8_t> swrLayout_;  // the layout's description, compared bytewise

    // Input time of the stream, at the rate and frame length its ADTS headers declare.
    int sampleRate_ = kOutputRate;
    int frameSamples_ = 1024;
    std::deque<Run> ptsMap_;
    std::int64_t lastInputPtsUs_ = -1;
    std::uint64_t inputRemainder_ = 0;
    // Output times, in units of the decoded frames' rate.
    std::int64_t lastOutputPtsUs_ = -1;
    std::int64_t nextOutputPtsUs_ = -1;
    std::uint64_t outputRemainder_ = 0;
    int outputRate_ = kOutputRate;
    bool ptsCompressedLogged_ = false;

    AudioPcmFrame block_;  // reused conversion target
};

// The next time after `t` by `samples` at `rate`, carrying the fraction in `remainder`
// (units of 1/rate µs). Saturates at the largest 64-bit time.
std::int64_t advanceAudioTime(std::int64_t t, std::uint64_t& remainder, std::int64_t samples, int rate);

// True when a sample of the interleaved s16 block exceeds 99 in magnitude: the block is heard.
bool pcmAudible(const AudioPcmFrame& block);

}  // namespace koc
