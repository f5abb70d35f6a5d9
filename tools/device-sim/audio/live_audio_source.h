#pragma once
// The simulator's live audio: the test signal encoded as AAC in real time, one AMFA record per
// frame, stamped with its slot on the device's media clock (microseconds from the origin given
// to start(), the one the video uses; see LiveVideoSource).
// Test hooks inject what a real device can do wrong: dropped, corrupted or oversized frames, a
// change of rate and channels, a jump of the time stamps, and audio stamped ahead of the video.
//
// Threads: one pacing thread per started source; every other method from any thread.
// Life: start(), ..., stop() (or the destructor), which joins the thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device-sim/audio/sim_audio_encoder.h"
#include "device-sim/pacing_thread.h"

namespace koc::sim {

class LiveAudioSource {
public:
    using Config = SimAudioEncoder::Config;
    // Writes one record to the peer; false when the connection is gone, which ends the source.
    using RecordSender = std::function<bool(const std::vector<std::uint8_t>& record)>;

    explicit LiveAudioSource(Config config);
    ~LiveAudioSource();
    LiveAudioSource(const LiveAudioSource&) = delete;
    LiveAudioSource& operator=(const LiveAudioSource&) = delete;

    // Opens the encoder and starts pacing, stamped from `clockOrigin`; false (with error())
    // when it refuses the config.
    [[nodiscard]] bool start(RecordSender sender,
                             std::chrono::steady_clock::time_point clockOrigin = std::chrono::steady_clock::now());
    void stop();
    std::string error() const;

    // Fault injection.
    void dropNextFrames(int count);
    void corruptNextFrames(int count);              // noise after the ADTS header
    void sendOversizedFrame(std::size_t bytes);     // one AMFA of this many junk bytes, once
    void changeFormat(const Config& config);        // from the next frame on, times continue
    void jumpTimestamps(std::int64_t deltaUs);      // added to every later stamp
    void setAheadOfVideo(std::int64_t offsetUs);    // audio stamped this much later than the video
    // A busy machine: the pacer wakes this much late once, missing the slots meanwhile.
    void stall(std::chrono::microseconds length) { pacer_.stall(length); }

    std::uint32_t framesSent() const { return framesSent_; }

private:
    void run(std::shared_ptr<SimAudioEncoder> encoder, std::chrono::steady_clock::time_point clockOrigin);

    Config config_;
    RecordSender sender_;

    std::optional<Config> pendingFormat_;  // these two under pacer_'s lock
    std::size_t oversize_ = 0;

    std::atomic<int> drop_{0};
    std::atomic<int> corrupt_{0};
    std::atomic<std::int64_t> jumpUs_{0};
    std::atomic<std::int64_t> aheadUs_{0};
    std::atomic<std::uint32_t> framesSent_{0};
    PacingThread pacer_;  // last: its thread uses everything above
};

}  // namespace koc::sim
