#pragma once
// Records that travel along the media path: decoded pictures, the pipeline's statistics
// snapshot, a picture published in a shared GPU texture and a block of decoded audio.
// Plain values (and one check of a picture's planes); the encoded frame itself is the session
// layer's BinaryFrame.

#include <cstdint>
#include <vector>

#include "session/frame_timing.h"

struct AVFrame;

namespace koc::platform {
// Opaque handles of the platform layer's GPU facility. This build has no hardware decode
// path, so nothing creates them and every pointer of these types is null here; a platform
// with GPU decoding defines them in its own layer without touching the media interfaces.
struct GpuDevice;
struct GpuTexture;
}  // namespace koc::platform

namespace koc {

// One decoded picture. Passed by reference and valid only for the duration of the call that
// receives it. Software planes belong to the decoder and are reused for a later picture once
// nobody references them: a receiver that keeps a picture takes a reference to `source`
// (media::PictureRef), which keeps the planes as they are without copying them; one that
// keeps anything else copies it. A texture belongs to the decoder's pool.
//
// Software pictures come in the decoder's own layout: two planes (NV12: luma, interleaved
// U,V) or three (I420: luma, U, V, `vPlane` set). Chroma has (height + 1) / 2 rows of
// (width + 1) / 2 samples (pairs for NV12).
struct DecodedFrame {
    platform::GpuTexture* texture = nullptr;  // hardware picture: decoder's texture array
    std::uint64_t arraySlice = 0;             // hardware picture: slice of texture
    const std::uint8_t* yPlane = nullptr;     // software picture: luma, height rows
    const std::uint8_t* uvPlane = nullptr;    // software picture: NV12 interleaved chroma,
                                              // or the U plane of a three-plane picture
    const std::uint8_t* vPlane = nullptr;     // three-plane picture: the V plane; null for NV12
    // Bytes per row: yStride >= width (the decoder hands out its own rows, which are padded);
    // NV12 uvStride >= width rounded up to even, because an odd width still needs
    // (width + 1) / 2 whole U,V pairs per chroma row; three planes: uvStride and vStride >=
    // (width + 1) / 2. Readers step rows by the strides, never by width.
    std::int32_t yStride = 0;
    std::int32_t uvStride = 0;
    std::int32_t vStride = 0;
    std::int32_t width = 0;   // pixels
    std::int32_t height = 0;  // pixels
    std::uint64_t pts = 0;    // decoder's best-effort time stamp, never negative
    bool isHardware = false;
    // Software picture: the frame that holds the planes, for receivers that keep the picture
    // by reference. Null when the picture has no counted buffers behind it.
    const AVFrame* source = nullptr;
    media::FrameTiming timing;  // the encoded frame's timing plus the decoder's stamps

    bool threePlanes() const { return vPlane != nullptr; }
};

// Whether a software picture's planes and strides are all there and wide enough for its size
// (the layout rules above).
inline bool hasUsablePlanes(const DecodedFrame& p) {
    if (p.yPlane == nullptr || p.uvPlane == nullptr || p.width <= 0 || p.height <= 0) return false;
    const int chromaSamples = (p.width + 1) / 2;
    if (p.yStride < p.width) return false;
    if (p.threePlanes()) return p.uvStride >= chromaSamples && p.vStride >= chromaSamples;
    return p.uvStride >= chromaSamples * 2;
}

// Snapshot returned by value from VideoPipeline::statsSnapshot (any thread). The initial
// values are those a field holds when nothing has set it.
struct VideoPipelineStats {
    bool waitingForKeyFrame = false;
    bool skipping = false;
    bool referenceBroken = false;
    bool recoveryCandidate = false;
    std::uint32_t healthyFrames = 0;
    bool firstFrameDecoded = false;
    bool recreatePending = false;
    bool softwareForced = false;
    std::int32_t backoffMs = 200;
    std::int32_t damageSinceDecode = 0;
    std::uint64_t epoch = 0;
    std::uint32_t requestId = 0;
    std::uint64_t queueDepth = 0;
    std::uint64_t queuedBytes = 0;
    std::int64_t queueNonEmptySinceMs = 0;
    std::int64_t widenUntilMs = 0;
    std::int64_t lastArrivalMs = -1;
    std::int64_t lastOutputMs = -1;
    std::int64_t lastRequestMs = -1;
    std::int64_t firstUnansweredRequestMs = -1;
    std::int64_t lastDeliveredPts = -1;
    std::int64_t lastDeliveredMs = -1;
    std::uint64_t delivered = 0;
    std::uint64_t received = 0;
    std::uint64_t decoded = 0;
    std::uint64_t dropped = 0;
    bool decodingActive = false;
    std::uint64_t queueDrops = 0;
    std::uint64_t burstWidenings = 0;
    std::int32_t decodeFps = 0;
};

// The latest decoded picture published in a shared texture, kept by the sink for the GUI
// thread. Unused in builds without a hardware path, but part of the sink's contract.
struct GpuSharedFrame {
    std::uint64_t sharedHandle = 0;  // platform handle of the shared texture
    std::uint64_t frameKey = 0;      // also the key under which the picture may be read
    std::int32_t textureWidth = 0;
    std::int32_t textureHeight = 0;
    std::int32_t visibleWidth = 0;
    std::int32_t visibleHeight = 0;
    std::uint64_t epoch = 0;     // pipeline epoch when published
    std::uint64_t sequence = 0;  // counts publications
    media::FrameTiming timing;
};

// One block of decoded audio for the player.
struct AudioPcmFrame {
    std::vector<std::uint8_t> pcm;  // interleaved s16le at 48,000 Hz, all channels
    std::int32_t sampleCount = 0;   // samples per channel in pcm
    std::int64_t ptsUs = -1;        // presentation time in microseconds, -1 when unknown
};

}  // namespace koc
