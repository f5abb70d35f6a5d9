#pragma once
// One PCM output stream on the system's default output device: interleaved signed 16-bit
// samples at a fixed rate and channel count. The player above it keeps its own queue caps,
// clock and stall watch; this facility only writes, counts what the device has consumed and
// reports that the device went away.
//
// Threads: open, write, flush and close come from one owner thread at a time (the player
// serialises them under its own lock); framesPlayed, latencyFrames, setMuted and failed may be
// called from any thread. The implementation's own event thread never calls back into the
// owner except through the mute observer, which may only post: what else it learns it stores
// in atomics, so no caller lock is ever taken from it.
// Nothing here waits for the device except open (bounded by its time-out) and close.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace koc::platform {

class AudioOutput {
public:
    virtual ~AudioOutput() = default;

    // Connects to the audio service and opens a stream on its default device. Gives up after
    // `timeout`; false with a short reason in `error` (no service, refused, timed out). A
    // failed output is only destroyed.
    [[nodiscard]] virtual bool open(int sampleRate, int channels, std::chrono::milliseconds timeout,
                                    std::string& error) = 0;

    // Queues the bytes behind what is already queued; never blocks. 0 on success, otherwise a
    // non-zero error code of the service (the stream is then usually dead: see failed()).
    virtual int write(const void* data, std::size_t bytes) = 0;

    // Frames (samples per channel) the device has taken from the stream since open, moving
    // smoothly between the service's reports and never past what was written. Monotonic
    // except after flush, which restarts it from the frames consumed at that moment.
    virtual std::uint64_t framesPlayed() = 0;

    // The device's own latency behind the stream, in frames; 0 when unknown.
    virtual std::uint32_t latencyFrames() = 0;

    // Drops everything queued and not yet consumed.
    virtual void flush() = 0;

    // Silences the stream at the device (the stream keeps running and its clock moves).
    // May be called before open; applied as soon as the stream exists.
    virtual void setMuted(bool muted) = 0;

    // Told, on the event thread, when someone else changes the stream's mute at the service
    // (the desktop's mixer); the new value is then also what setMuted last stored. Changes
    // that setMuted asked for are not reported. Set before open. The observer must not call
    // into the output or take any lock its owner holds around calls here: it should only post.
    virtual void setMuteObserver(std::function<void(bool muted)> observer) = 0;

    // The stream or the connection to the service failed: the device went away, the service
    // died or it killed the stream. Sticky.
    virtual bool failed() const = 0;

    // Closes the stream and the connection; waits for the event thread to end. Idempotent.
    virtual void close() = 0;
};

// The platform's output. Never null.
std::unique_ptr<AudioOutput> createAudioOutput();

}  // namespace koc::platform
