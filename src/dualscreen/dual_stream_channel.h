#pragma once
// The faces of what DualScreenStream drives besides itself: the UDP channel that carries
// stream 1 and the decoders it builds. The stream owns one of each kind alone; the factories
// let tests feed frames and decoders of their own.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "media/pipeline_interfaces.h"
#include "session/framing.h"

namespace koc::dualscreen {

// Link health of the channel, as the stream and its watchdog read it. Ages are milliseconds,
// -1 for never.
struct DualLinkStatus {
    bool active = false;
    std::int64_t ackAgeMs = -1;     // since the last heartbeat echo
    std::int64_t authRxAgeMs = -1;  // since the last authenticated datagram
    std::uint64_t framesReceived = 0;
    std::uint64_t framesLost = 0;
    std::uint64_t framesIncomplete = 0;
};

// What activation needs: where the device sends stream 1 and the session material of that
// path. Secrets are wiped by whoever made the record.
struct DualChannelParams {
    std::string host;
    std::uint16_t port = 0;
    std::uint64_t sessionId = 0;
    std::array<std::uint8_t, 32> token{};
    std::array<std::uint8_t, 32> salt{};
    std::array<std::uint8_t, 32> key{};
    bool audioRed = false;
    bool frameRepair = false;
};

// One UDP media channel for stream 1. Created inactive on the GUI thread; the destructor
// deactivates it and joins its threads (a pending background stop included).
class DualStreamChannel {
public:
    using VideoFrameCallback = std::function<void(const session::BinaryFrame&)>;
    // Frames the channel gave up since its last report (all reasons together); never 0.
    using DropCallback = std::function<void(std::uint64_t droppedFrames)>;

    virtual ~DualStreamChannel() = default;
    // Both callbacks run on the channel's receive thread; set them before activate.
    virtual void setVideoFrameCallback(VideoFrameCallback callback) = 0;
    virtual void setDropEventCallback(DropCallback callback) = 0;
    // True when the socket is open and the receive and heartbeat threads run.
    [[nodiscard]] virtual bool activate(const DualChannelParams& params) = 0;
    // Stops the threads on a background thread of the channel's own.
    virtual void stopAsync() = 0;
    // Any thread.
    virtual DualLinkStatus linkStatus() const = 0;
    virtual bool isLinkHealthy() const = 0;
};

using DualChannelFactory = std::function<std::unique_ptr<DualStreamChannel>()>;

// Decoders and the hardware device of the stream's decode worker; every call runs on that
// worker.
class DualDecoderBackend {
public:
    virtual ~DualDecoderBackend() = default;
    // Makes the hardware decoding device, on the adapter renderAdapterId names when that is
    // not 0. True with the device's adapter id (0 when unknown) on success. False with
    // *error 0 when this platform has no such device at all, else with the failure's code.
    virtual bool createDevice(std::uint64_t renderAdapterId, std::uint64_t* deviceAdapterId,
                              std::uint32_t* error) = 0;
    virtual void releaseDevice() = 0;
    // A decoder that is not yet opened.
    virtual std::unique_ptr<IVideoDecoder> makeDecoder() = 0;
    // The device to open a hardware decoder on; null without one.
    virtual platform::GpuDevice* device() = 0;
};

// The platform's backend: no hardware decoding device here, software FFmpeg decoders.
std::unique_ptr<DualDecoderBackend> makePlatformDecoderBackend();

}  // namespace koc::dualscreen
