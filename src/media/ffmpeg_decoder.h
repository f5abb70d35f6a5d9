#pragma once
// The program's IVideoDecoder: one libavcodec H.264 or HEVC decoder. Software pictures are
// handed out in the decoder's own buffers and layout (three planes for 8-bit 4:2:0, NV12 as
// it is; other formats are converted, see nv12_converter.h), with the frame behind them, so
// that a receiver keeps a picture by reference and nothing copies it on the way to the
// screen; each picture comes back with the FrameTiming of the frame that produced it. This build has no hardware decoding device, so open() with a device
// fails and every decoder is a software decoder.
//
// H.264 decodes the slices of a picture on a pool of threads (one per core), which cuts the
// latency of multi-slice pictures and changes nothing for one-slice ones; no picture waits
// for a later one, as it would with frame threads. HEVC decodes on one thread: its slice
// threads cost more than they save on the device's streams. A packet's leading parameter
// sets that repeat what libavcodec holds are not given to it again (held_parameter_sets.h).
//
// Thread affinity: one thread at a time (the pipeline's decode worker, under its decoder
// lock). The frame callback runs on that thread inside decode().

#include <array>
#include <cstdint>
#include <memory>

#include "media/held_parameter_sets.h"
#include "media/nv12_converter.h"
#include "media/pipeline_interfaces.h"

struct AVCodecContext;
struct AVPacket;
struct AVBufferRef;
struct AVFrame;

namespace koc {

class FFmpegDecoder final : public IVideoDecoder {
public:
    FFmpegDecoder();
    ~FFmpegDecoder() override;
    FFmpegDecoder(const FFmpegDecoder&) = delete;
    FFmpegDecoder& operator=(const FFmpegDecoder&) = delete;

    // Bytes of a packet given in parts.
    struct Part {
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
    };

    // Before open(): false decodes H.264 on one thread too (benchmarks compare the two).
    void setSliceThreads(bool allowed) { sliceThreads_ = allowed; }

    int open(platform::GpuDevice* device, bool lowDelay, int codec) override;
    int decode(const std::uint8_t* data, std::size_t size, std::uint64_t pts) override;
    // Copies the sets and the access unit straight into the packet, without joining them first.
    int decodeWithSets(const std::uint8_t* sets, std::size_t setsSize, const std::uint8_t* data, std::size_t size,
                       std::uint64_t pts) override;
    void flush() override;
    void setFrameCallback(FrameCallback callback) override;
    void setFrameTiming(const media::FrameTiming& timing) override;

private:
    // The packet is the parts joined (one or two).
    int decodeParts(const Part* parts, std::size_t count, std::uint64_t pts);
    // Points the packet at a buffer of `size` bytes and zeroed padding, the kept one when
    // libavcodec has let go of it and it is large enough; false when memory ran out.
    bool refillPacket(std::size_t size);
    void dropLargePacketBuffer();
    int receivePictures();
    int drainPictures();
    void deliverPicture();
    void attachTiming(std::uint64_t pts);
    void closeStatsWindow(std::int64_t nowMs);

    AVCodecContext* context_ = nullptr;
    FrameCallback callback_;
    bool isHevc_ = false;
    bool sliceThreads_ = true;
    Nv12Converter converter_;
    media::HeldParameterSets heldSets_;
    std::uint32_t ptsLogCount_ = 0;
    std::int64_t lastInputPts_ = -1;
    media::FrameTiming pendingTiming_;
    AVPacket* packet_ = nullptr;
    AVBufferRef* packetBuffer_ = nullptr;  // the packets' bytes, kept from packet to packet
    AVFrame* frame_ = nullptr;

    // The timing of each packet rides through the decoder as a sequence number in the
    // context's reordered_opaque, which libavcodec copies onto the picture the packet
    // produces. The ring holds the timings of the last packets; a picture whose sequence
    // has been overwritten (more than kTimingRing frames of delay) gets an all-zero timing.
    static constexpr std::size_t kTimingRing = 64;
    struct TimingSlot {
        std::int64_t sequence = -1;
        media::FrameTiming timing;
    };
    std::array<TimingSlot, kTimingRing> timings_{};
    std::int64_t nextSequence_ = 0;

    // Five-second statistics window.
    struct Stats {
        std::int64_t startMs = 0;  // 0 = not started
        long long packetsIn = 0;
        long long bytesIn = 0;
        long long sendErrors = 0;
        long long doubleRefusals = 0;
        long long picturesOut = 0;
        long long receiveErrors = 0;
        long long keyPacketsIn = 0;
        long long maxDecodeMs = 0;
    } stats_;
};

// A new decoder, not yet opened.
std::unique_ptr<FFmpegDecoder> makeFFmpegDecoder();

}  // namespace koc
