#pragma once
// The simulator's live video: the moving synthetic picture, encoded at the configured size
// and rate, framed as AMFR (whole frames) or AMFC (chunks) records and handed to the
// connection's sender. A key frame on the first frame and on every key-frame request
// (IDRREQ). Test hooks inject faults: dropped, truncated or corrupted frames and key frames
// without their parameter sets, and a pacer held up for a while.
//
// Time stamps: each picture carries the time of its frame slot on the device's media clock
// (the origin given to start(), shared with the audio). A slot the pacer is late for by more
// than a period is skipped and the picture takes the present time, so a stall leaves a gap in
// the stamps and never a lasting lag behind the audio.
//
// Threads: one pacing thread per started source; every other method may be called from any
// thread (the connection's receive thread calls requestKeyFrame and setMarker).
// Life: start(), ..., stop() (or the destructor), which joins the thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device-sim/pacing_thread.h"
#include "device-sim/video/sim_video_encoder.h"

namespace koc::sim {

class LiveVideoSource {
public:
    enum class Framing { WholeFrames, Chunks };

    struct Config {
        SimVideoEncoder::Config encoder;
        Framing framing = Framing::WholeFrames;
        std::size_t chunkBytes = 16384;  // AMFC payload per record, 1..16384
        // The colour of the picture's reference block: a second display shows another one, so
        // a test tells the two pictures apart.
        YuvColour reference = kReferenceRed;
        // Called on the pacing thread for each frame the sender took, with the access unit as
        // sent and the steady-clock microseconds at which it was handed over (benchmarks time
        // a picture from there to the screen, or keep the stream). May be empty.
        std::function<void(const EncodedAccessUnit& unit, std::uint64_t handedUs)> onHanded;
    };

    // Writes one frame's records to the peer; false when the connection is gone, which
    // ends the source.
    using RecordSender = std::function<bool(const std::vector<std::uint8_t>& records)>;

    explicit LiveVideoSource(Config config);
    ~LiveVideoSource();
    LiveVideoSource(const LiveVideoSource&) = delete;
    LiveVideoSource& operator=(const LiveVideoSource&) = delete;

    // Opens the encoder and starts pacing frames, stamped from `clockOrigin`; false (with
    // error()) when the encoder refuses the configuration.
    [[nodiscard]] bool start(RecordSender sender,
                             std::chrono::steady_clock::time_point clockOrigin = std::chrono::steady_clock::now());
    void stop();
    std::string error() const;

    // The next frame is a key frame (with its parameter sets).
    void requestKeyFrame();
    // Draws the input marker at this picture position from the next frame on.
    void setMarker(int x, int y);
    // Shows one colour over the whole picture from the next frame on; without one, the
    // moving picture again.
    void setSolidColour(std::optional<YuvColour> colour);

    // Fault injection for tests.
    void dropNextNonKeyFrames(int count);       // not sent at all; the counter moves on
    void truncateNextFrames(int count);         // only the first third of each is sent
    void corruptNextFrames(int count);          // slice bytes overwritten with noise
    void stripParameterSets(bool on);           // key frames after the first lose SPS/PPS/VPS
    // A device slow to answer: while on, a key-frame request stops the picture (nothing more
    // is sent, requests still count) until it is turned off, when the key frame goes out.
    void withholdKeyFrames(bool on);
    // A busy machine: the pacer wakes this much late once, missing the slots meanwhile.
    void stall(std::chrono::microseconds length) { pacer_.stall(length); }

    std::uint32_t framesSent() const { return framesSent_; }
    std::uint32_t keyFramesSent() const { return keyFramesSent_; }
    std::uint32_t keyFrameRequests() const { return keyFrameRequests_; }

private:
    void run();
    std::vector<std::uint8_t> frameRecords(const EncodedAccessUnit& unit, std::uint32_t frameId) const;

    const Config config_;
    RecordSender sender_;

    bool markerSet_ = false;  // the marker and solid_ under pacer_'s lock
    int markerX_ = 0;
    int markerY_ = 0;
    std::optional<YuvColour> solid_;

    std::atomic<bool> keyRequested_{false};
    std::atomic<int> dropNonKey_{0};
    std::atomic<int> truncate_{0};
    std::atomic<int> corrupt_{0};
    std::atomic<bool> stripSets_{false};
    std::atomic<bool> withhold_{false};
    std::atomic<bool> holding_{false};  // a request came while withholding: nothing is sent
    std::atomic<std::uint32_t> framesSent_{0};
    std::atomic<std::uint32_t> keyFramesSent_{0};
    std::atomic<std::uint32_t> keyFrameRequests_{0};
    PacingThread pacer_;  // last: its thread uses everything above
};

// The access unit without its parameter-set NAL units (H.264 SPS/PPS, HEVC VPS/SPS/PPS).
std::vector<std::uint8_t> withoutParameterSets(const std::vector<std::uint8_t>& unit, bool hevc);

}  // namespace koc::sim
