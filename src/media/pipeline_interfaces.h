#pragma once
// The faces through which the video pipeline meets the rest of the program, and the decoder
// interface it drives. The pipeline knows nothing of the session controller, the GPU, the
// window or the audio player: only these.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "media/media_records.h"

namespace koc {

// Codec selector shared by the pipeline's configuration and the decoder: 1 is HEVC, any
// other value H.264.
inline constexpr int kCodecH264 = 0;
inline constexpr int kCodecHevc = 1;

// Time source. Called from every thread that touches the pipeline.
class IPipelineClock {
public:
    virtual ~IPipelineClock() = default;
    // Monotonic steady-clock milliseconds.
    virtual std::int64_t nowMs() = 0;
};

// One H.264 or HEVC decoder. One thread at a time (the pipeline calls it only from its
// decode worker under its decoder lock).
class IVideoDecoder {
public:
    using FrameCallback = std::function<void(const DecodedFrame&)>;

    virtual ~IVideoDecoder() = default;
    // 0 on success, -1 on failure. A null device opens a software decoder.
    virtual int open(platform::GpuDevice* device, bool lowDelay, int codec) = 0;
    // Decodes one Annex-B access unit. Returns the number of pictures handed to the frame
    // callback during this call (0 or more), or a negative error code; pictures delivered
    // before an error stay delivered. The decoder stays usable after a failure. A unit that
    // ends with an end-of-sequence or end-of-stream unit also hands out every picture the
    // decoder still holds, and the decoder starts afresh (a new stream opens with a key frame).
    virtual int decode(const std::uint8_t* data, std::size_t size, std::uint64_t pts) = 0;
    // Decodes `sets` (whole parameter-set units with their start codes) and the access unit
    // behind them as decode() decodes the two joined. This one joins them; a decoder that can
    // take the two apart spares the copy.
    virtual int decodeWithSets(const std::uint8_t* sets, std::size_t setsSize, const std::uint8_t* data,
                               std::size_t size, std::uint64_t pts) {
        std::vector<std::uint8_t> joined(sets, sets + setsSize);
        joined.insert(joined.end(), data, data + size);
        return decode(joined.data(), joined.size(), pts);
    }
    // Drops every reference picture and buffered frame.
    virtual void flush() = 0;
    // Replaces the picture callback. It runs inside decode() on the caller's thread and the
    // DecodedFrame it receives is valid only during the call.
    virtual void setFrameCallback(FrameCallback callback) = 0;
    // Timing attached to the frame of every following decode() call until replaced.
    virtual void setFrameTiming(const media::FrameTiming& timing) = 0;
};

// Makes decoders and owns the hardware device. Called on the decode worker;
// releaseHardwareDevice also from the pipeline's destructor.
class IDecoderFactory {
public:
    virtual ~IDecoderFactory() = default;
    // Owned decoder, opened; null when it could not be opened. hardware false gives a
    // software decoder.
    virtual std::unique_ptr<IVideoDecoder> createDecoder(bool hardware, int codec) = 0;
    // Makes sure the hardware decoding device exists; false means decode in software.
    virtual bool ensureHardwareDevice() = 0;
    // Drops the device and everything made on it.
    virtual void releaseHardwareDevice() = 0;
};

// Receives decoded pictures. Called on the decode worker.
class IDecodedFrameSink {
public:
    // onDecoderEvent codes.
    static constexpr int kSwitchedToSoftware = 0;  // drop any GPU picture on screen
    static constexpr int kDecoderRecreating = 1;   // decoder re-created at a safe point
    static constexpr int kDecoderCreateFailed = 2; // no decoder could be made for a frame

    virtual ~IDecodedFrameSink() = default;
    // Shows the picture. False means it was not shown (busy, invalid, conversion failed);
    // the pipeline then counts it neither as decoded nor for recovery.
    virtual bool deliverFrame(const DecodedFrame& frame, const std::uint64_t& epoch) = 0;
    // Once after each reset: payload size of the first frame that reaches the decoder.
    virtual void reportFrameInfo(int payloadBytes) = 0;
    virtual void onDecoderEvent(int event) = 0;
    // Hardware pictures copied back to the CPU since the hardware device was last released.
    virtual std::uint64_t readbackCount() = 0;
};

// Sends key-frame requests to the device. Called from the decode worker, the GUI thread and
// the UDP runtime's threads.
class IKeyFrameRequestChannel {
public:
    virtual ~IKeyFrameRequestChannel() = default;
    // A new request id; 0 when no request can be made.
    virtual std::uint32_t nextRequestId() = 0;
    // Sends the request (nothing is sent for id 0).
    virtual void sendKeyFrameRequest(std::uint32_t requestId) = 0;
};

// Admission of pictures against the audio clock. Called on the decode worker.
class IAvGate {
public:
    virtual ~IAvGate() = default;
    // False drops the picture before the sink sees it.
    virtual bool admitFrame(const DecodedFrame& frame) = 0;
};

// The pipeline's construction record (VideoPipeline::Config). The five pointers are not
// owned: the owner keeps them alive for the pipeline's whole life. The two functions are
// copied into the pipeline.
struct VideoPipelineConfig {
    IPipelineClock* clock = nullptr;
    IDecoderFactory* decoderFactory = nullptr;
    IDecodedFrameSink* sink = nullptr;
    IKeyFrameRequestChannel* requestChannel = nullptr;
    IAvGate* avGate = nullptr;  // may be null
    // Asks the owner to run VideoPipeline::runRequestPump on the GUI thread soon.
    std::function<void()> postRequestPump;
    // Whether a key-frame request may be sent now.
    std::function<bool()> canRequestKeyFrame;
    int codec = kCodecH264;  // kCodecHevc or H.264
};

}  // namespace koc
