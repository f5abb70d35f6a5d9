#pragma once
// Live H.264 / HEVC encoder of the device simulator, over libavcodec's libx264 and libx265.
// Produces Annex-B access units with the parameter sets in front of every key frame, no
// B-frames and no encoder delay, one access unit per picture; a key frame whenever asked.
// Also used by tests to encode small clips, which may ask for slices and B-frames. Not thread-safe: one thread at a time.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device-sim/video/synthetic_picture.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace koc::sim {

enum class SimCodec { H264, Hevc };

struct EncodedAccessUnit {
    std::vector<std::uint8_t> data;  // Annex-B
    std::uint64_t ptsUs = 0;         // presentation time in microseconds
    bool keyFrame = false;
};

class SimVideoEncoder {
public:
    struct Config {
        SimCodec codec = SimCodec::H264;
        int width = 320;
        int height = 240;
        int fps = 30;
        // Any format the encoder accepts: "yuv420p", "yuv420p10le", "yuv422p", "yuv444p", ...
        std::string pixelFormat = "yuv420p";
        int keyInterval = 600;  // frames between periodic key frames
        int bitRate = 0;        // bits per second; 0 = constant quality
        int slices = 0;         // H.264 slices per picture; 0 = the encoder's choice (one)
        int bFrames = 0;        // B-frames between references; above 0 the encoder delays
        // H.264: threads that encode the slices of each picture side by side, inside the call
        // that hands the picture in (one thread cannot keep up with full HD at 60 per second).
        // Above 1 every picture has at least that many slices.
        int sliceThreads = 1;
    };

    explicit SimVideoEncoder(Config config);
    ~SimVideoEncoder();
    SimVideoEncoder(const SimVideoEncoder&) = delete;
    SimVideoEncoder& operator=(const SimVideoEncoder&) = delete;

    // Opens the encoder; false with `error()` set when the codec, size or format is refused.
    [[nodiscard]] bool open();
    const std::string& error() const { return error_; }
    const Config& config() const { return config_; }

    // Encodes one picture (its size must be the configured size). forceKey makes it an IDR
    // picture. `ptsUs` is its presentation time (a live source's slot on its clock; it must
    // grow from picture to picture); negative: its place in the sequence at the configured
    // rate. The encoder itself still counts pictures, so its B-frame reordering is untouched;
    // each access unit takes the time of the picture it holds. Returns the access units the
    // encoder produced (normally exactly one).
    std::vector<EncodedAccessUnit> encode(const Yuv444Image& picture, bool forceKey, std::int64_t ptsUs = -1);
    // Drains what the encoder still holds.
    std::vector<EncodedAccessUnit> finish();

private:
    std::vector<EncodedAccessUnit> drain();

    Config config_;
    std::string error_;
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwsContext* converter_ = nullptr;  // null for 8-bit 4:2:0, which encode() subsamples itself
    std::int64_t nextPts_ = 0;
    // The presentation time of each picture the encoder still holds, by its count.
    std::map<std::int64_t, std::uint64_t> heldTimes_;
};

// Encodes `frames` pictures of the moving picture (or of one solid colour when `solid` is
// given) and returns the access units in order: a small clip for tests and benchmarks. The
// first unit is a key frame. Empty with `error` set when the encoder cannot be opened.
std::vector<EncodedAccessUnit> encodeClip(const SimVideoEncoder::Config& config, int frames,
                                          std::string* error = nullptr,
                                          const YuvColour* solid = nullptr);

}  // namespace koc::sim
