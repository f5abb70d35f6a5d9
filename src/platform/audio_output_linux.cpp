// The output stream as a PulseAudio playback stream on the server's default sink.
//
// Each output has its own threaded main loop, so outputs never share an event thread with
// each other or with the device monitor. The loop's callbacks only store atomics; every call
// into libpulse from the owner is made with the loop's lock held, which the loop thread holds
// only while it dispatches, so no call here waits for the server (except open and close).
#include "platform/audio_output.h"
#include "platform/pulse_loop_thread.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

namespace koc::platform {
namespace {

std::int64_t steadyUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

// The server asks for a new timing report at most this often on writes; between reports the
// consumed position is interpolated from the last one.
constexpr std::int64_t kTimingRefreshUs = 50'000;

class PulseAudioOutput final : public AudioOutput {
public:
    ~PulseAudioOutput() override { close(); }

    bool open(int sampleRate, int channels, std::chrono::milliseconds timeout, std::string& error) override;
    int write(const void* data, std::size_t bytes) override;
    std::uint64_t framesPlayed() override;
    std::uint32_t latencyFrames() override;
    void flush() override;
    void setMuted(bool muted) override;
    void setMuteObserver(std::function<void(bool)> observer) override { muteObserver_ = std::move(observer); }
    bool failed() const override { return failed_.load(); }
    void close() override;

private:
    static void onContextState(pa_context* context, void* self);
    static void onStreamState(pa_stream* stream, void* self);
    static void onTimingUpdate(pa_stream* stream, void* self);
    static void onSuspended(pa_stream* stream, void* self);
    static void onSubscription(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* self);
    static void onSinkInputInfo(pa_context* context, const pa_sink_input_info* info, int eol, void* self);
    static void onMuteApplied(pa_context* context, int success, void* self);

    // Polls the atomics the callbacks set until `ready` or a failure or the deadline.
    bool waitFor(const std::atomic<bool>& ready, std::chrono::steady_clock::time_point deadline) const;
    void refreshTiming(std::int64_t nowUs);  // loop lock held
    void requestMuteLocked(bool muted);       // loop lock held

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    pa_sample_spec spec_{};
    std::size_t frameBytes_ = 4;

    // Set by the loop thread's callbacks, read anywhere.
    std::atomic<bool> contextReady_{false};
    std::atomic<bool> streamReady_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> suspended_{false};
    std::atomic<std::int64_t> timingStampUs_{0};  // steady time of the last timing report
    // What setMuted asked for last, or the service's value once someone else changed it.
    // Written under the loop lock once the stream exists.
    std::atomic<bool> muted_{false};
    std::function<void(bool)> muteObserver_;  // set before open, called on the loop thread

    // Under the loop lock.
    std::uint64_t writtenFrames_ = 0;  // frames queued since open (after a flush: the consumed ones)
    std::uint64_t lastPlayed_ = 0;
    std::uint64_t playedFloor_ = 0;    // consumed frames at the last flush
    std::int64_t lastTimingRequestUs_ = 0;
    // Our mute requests the service has not answered yet. A stream report read while one is
    // outstanding may predate it; the request's own change event brings the settled value.
    int muteRequestsInFlight_ = 0;
};

void PulseAudioOutput::onContextState(pa_context* context, void* self) {
    auto* out = static_cast<PulseAudioOutput*>(self);
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: out->contextReady_.store(true); break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED: out->failed_.store(true); break;
    default: break;
    }
}

void PulseAudioOutput::onStreamState(pa_stream* stream, void* self) {
    auto* out = static_cast<PulseAudioOutput*>(self);
    switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY: out->streamReady_.store(true); break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED: out->failed_.store(true); break;
    default: break;
    }
}

void PulseAudioOutput::onTimingUpdate(pa_stream*, void* self) {
    static_cast<PulseAudioOutput*>(self)->timingStampUs_.store(steadyUs());
}

void PulseAudioOutput::onSuspended(pa_stream* stream, void* self) {
    static_cast<PulseAudioOutput*>(self)->suspended_.store(pa_stream_is_suspended(stream) > 0);
}

void PulseAudioOutput::onSubscription(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                                      void* self) {
    auto* out = static_cast<PulseAudioOutput*>(self);
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT ||
        (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_CHANGE || !out->stream_ ||
        index != pa_stream_get_index(out->stream_))
        return;
    if (pa_operation* op = pa_context_get_sink_input_info(context, index, &PulseAudioOutput::onSinkInputInfo, self))
        pa_operation_unref(op);
}

void PulseAudioOutput::onSinkInputInfo(pa_context*, const pa_sink_input_info* info, int eol, void* self) {
    auto* out = static_cast<PulseAudioOutput*>(self);
    if (eol || !info || !out->stream_ || out->muteRequestsInFlight_ > 0) return;
    const bool muted = info->mute != 0;
    if (muted == out->muted_.load()) return;  // our own request, or no change
    out->muted_.store(muted);
    if (out->muteObserver_) out->muteObserver_(muted);
}

void PulseAudioOutput::onMuteApplied(pa_context*, int, void* self) {
    --static_cast<PulseAudioOutput*>(self)->muteRequestsInFlight_;
}

bool PulseAudioOutput::waitFor(const std::atomic<bool>& ready, std::chrono::steady_clock::time_point deadline) const {
    while (!ready.load()) {
        if (failed_.load() || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return !failed_.load();
}

bool PulseAudioOutput::open(int sampleRate, int channels, std::chrono::milliseconds timeout, std::string& error) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    spec_.format = PA_SAMPLE_S16LE;
    spec_.rate = static_cast<std::uint32_t>(sampleRate);
    spec_.channels = static_cast<std::uint8_t>(channels);
    if (!pa_sample_spec_valid(&spec_)) {
        error = "invalid sample format";
        return false;
    }
    frameBytes_ = pa_frame_size(&spec_);

    loop_ = pa_threaded_mainloop_new();
    if (!loop_) {
        error = "no main loop";
        return false;
    }
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "KoWinClient");
    if (!context_) {
        error = "no context";
        close();
        return false;
    }
    pa_context_set_state_callback(context_, &PulseAudioOutput::onContextState, this);
    // Never start a server of our own: without one there is no output.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        error = pa_strerror(pa_context_errno(context_));
        close();
        return false;
    }
    armCrashStackOnLoopThread(loop_);
    if (pa_threaded_mainloop_start(loop_) < 0) {
        error = "main loop did not start";
        close();
        return false;
    }
    if (!waitFor(contextReady_, deadline)) {
        error = failed_.load() ? "connection to the sound server failed" : "sound server did not answer";
        close();
        return false;
    }
    {
        LoopLock lock(loop_);
        pa_channel_map map;
        pa_channel_map_init_auto(&map, spec_.channels, PA_CHANNEL_MAP_DEFAULT);
        stream_ = pa_stream_new(context_, "KoWinClient playback", &spec_, &map);
        if (!stream_) {
            error = pa_strerror(pa_context_errno(context_));
        } else {
            pa_stream_set_state_callback(stream_, &PulseAudioOutput::onStreamState, this);
            pa_stream_set_latency_update_callback(stream_, &PulseAudioOutput::onTimingUpdate, this);
            pa_stream_set_suspended_callback(stream_, &PulseAudioOutput::onSuspended, this);
            pa_buffer_attr attr;
            attr.maxlength = static_cast<std::uint32_t>(pa_usec_to_bytes(1'000'000, &spec_));
            attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(100'000, &spec_));
            // One AAC frame starts playback, so the first block is heard at once.
            attr.prebuf = static_cast<std::uint32_t>(1024 * frameBytes_);
            attr.minreq = static_cast<std::uint32_t>(-1);
            attr.fragsize = static_cast<std::uint32_t>(-1);
            const auto flags = static_cast<pa_stream_flags_t>(
                PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY |
                (muted_.load() ? PA_STREAM_START_MUTED : PA_STREAM_START_UNMUTED));
            if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0)
                error = pa_strerror(pa_context_errno(context_));
        }
    }
    if (!error.empty()) {
        close();
        return false;
    }
    if (!waitFor(streamReady_, deadline)) {
        error = failed_.load() ? "the sound server refused the stream" : "the stream did not start in time";
        close();
        return false;
    }
    {
        LoopLock lock(loop_);
        // Changes of the stream's mute made by others are followed from now on.
        pa_context_set_subscribe_callback(context_, &PulseAudioOutput::onSubscription, this);
        if (pa_operation* op = pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr))
            pa_operation_unref(op);
        // A mute asked for while the stream was being set up.
        requestMuteLocked(muted_.load());
    }
    return true;
}

void PulseAudioOutput::refreshTiming(std::int64_t nowUs) {
    if (nowUs - lastTimingRequestUs_ < kTimingRefreshUs) return;
    lastTimingRequestUs_ = nowUs;
    if (pa_operation* op = pa_stream_update_timing_info(stream_, nullptr, nullptr)) pa_operation_unref(op);
}

int PulseAudioOutput::write(const void* data, std::size_t bytes) {
    if (!stream_) return PA_ERR_BADSTATE;
    LoopLock lock(loop_);
    if (pa_stream_write(stream_, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0)
        return pa_context_errno(context_) != 0 ? pa_context_errno(context_) : PA_ERR_UNKNOWN;
    writtenFrames_ += bytes / frameBytes_;
    refreshTiming(steadyUs());
    return 0;
}

std::uint64_t PulseAudioOutput::framesPlayed() {
    if (!stream_) return 0;
    LoopLock lock(loop_);
    const pa_timing_info* info = pa_stream_get_timing_info(stream_);
    if (!info || info->read_index < 0) return lastPlayed_;
    std::uint64_t played = static_cast<std::uint64_t>(info->read_index) / frameBytes_;
    // Between reports the device consumes at its rate, unless it is stopped.
    const std::int64_t stamp = timingStampUs_.load();
    if (info->playing && !suspended_.load() && stamp > 0) {
        const std::int64_t age = std::max<std::int64_t>(0, steadyUs() - stamp);
        played += static_cast<std::uint64_t>(age) * spec_.rate / 1'000'000;
    }
    played = std::clamp(played, std::max(lastPlayed_, playedFloor_), std::max(writtenFrames_, lastPlayed_));
    lastPlayed_ = played;
    return played;
}

std::uint32_t PulseAudioOutput::latencyFrames() {
    if (!stream_) return 0;
    LoopLock lock(loop_);
    const pa_timing_info* info = pa_stream_get_timing_info(stream_);
    if (!info) return 0;
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(info->sink_usec * spec_.rate / 1'000'000, UINT32_MAX));
}

void PulseAudioOutput::flush() {
    if (!stream_) return;
    const std::uint64_t played = framesPlayed();
    LoopLock lock(loop_);
    if (pa_operation* op = pa_stream_flush(stream_, nullptr, nullptr)) pa_operation_unref(op);
    // The server drops what was queued; counting restarts from what it had consumed.
    writtenFrames_ = played;
    playedFloor_ = played;
    lastPlayed_ = played;
}

void PulseAudioOutput::setMuted(bool muted) {
    if (!stream_ || !streamReady_.load()) {
        muted_.store(muted);  // applied by open
        return;
    }
    LoopLock lock(loop_);
    // Unchanged: the service holds this value already, or a request or a report brings it.
    if (muted_.exchange(muted) == muted) return;
    requestMuteLocked(muted);
}

void PulseAudioOutput::requestMuteLocked(bool muted) {
    pa_operation* op = pa_context_set_sink_input_mute(context_, pa_stream_get_index(stream_), muted ? 1 : 0,
                                                      &PulseAudioOutput::onMuteApplied, this);
    if (!op) return;
    ++muteRequestsInFlight_;
    pa_operation_unref(op);
}

void PulseAudioOutput::close() {
    if (!loop_) return;
    {
        LoopLock lock(loop_);
        if (stream_) {
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_latency_update_callback(stream_, nullptr, nullptr);
            pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        if (context_) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_set_subscribe_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
}

}  // namespace

std::unique_ptr<AudioOutput> createAudioOutput() { return std::make_unique<PulseAudioOutput>(); }

}  // namespace koc::platform
