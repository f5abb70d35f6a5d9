#pragma once
// AAC-LC encoder of the simulator's test signal: one sine per channel (or beeps of it), as
// the device sends it: each frame of 1024 samples with its own ADTS header (written here, so
// every frame stands alone), stamped with its presentation time in microseconds.

#include <cstdint>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace koc::sim {

struct EncodedAudioFrame {
    std::vector<std::uint8_t> adts;  // 7-byte header + raw AAC frame
    std::int64_t ptsUs = 0;
};

class SimAudioEncoder {
public:
    enum class Signal { Tone, Beep };

    struct Config {
        int sampleRate = 48'000;
        int channels = 2;                        // 1 or 2
        std::vector<double> frequencies = {440.0, 660.0};  // per channel; the last repeats
        double amplitude = 0.4;                  // of full scale
        Signal signal = Signal::Tone;            // Beep: 200 ms on, 800 ms off
        int bitRate = 128'000;
    };

    explicit SimAudioEncoder(Config config);
    ~SimAudioEncoder();
    SimAudioEncoder(const SimAudioEncoder&) = delete;
    SimAudioEncoder& operator=(const SimAudioEncoder&) = delete;

    [[nodiscard]] bool open();
    const std::string& error() const { return error_; }
    const Config& config() const { return config_; }
    static constexpr int kFrameSamples = 1024;

    // Encodes the next frame of the signal; the frames that came out (the encoder delays its
    // first output by a frame or two). Times count from the first sample, at the stream's rate.
    std::vector<EncodedAudioFrame> encodeNext();

private:
    Config config_;
    std::string error_;
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::int64_t samplesDone_ = 0;
    std::int64_t framesOut_ = 0;
};

// The 7-byte ADTS header of an AAC-LC frame of `payloadBytes` raw bytes; empty when the rate
// has no ADTS index.
std::vector<std::uint8_t> adtsHeader(int sampleRate, int channels, std::size_t payloadBytes);

// `count` encoded frames of the configured signal (tests and benchmarks); empty with `error`
// set when the encoder cannot be opened.
std::vector<EncodedAudioFrame> encodeAudioClip(const SimAudioEncoder::Config& config, int count,
                                               std::string* error = nullptr);

}  // namespace koc::sim
