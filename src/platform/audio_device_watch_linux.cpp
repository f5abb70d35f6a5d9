// The default-device watch over a PulseAudio subscription to server and sink events.
//
// Everything after start runs on the watch's threaded main loop: the subscription's events
// ask the server for its default sink and then for that sink, and the answer is one
// observation. Queries run asynchronously (a callback on the loop thread must not wait for the
// server), each with its own record, so overlapping queries never mix their answers. A 500 ms
// timer covers a server that refused the subscription or went away (then it reconnects).
#include "platform/audio_device_watch.h"
#include "platform/pulse_loop_thread.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <list>
#include <thread>

namespace koc::platform {
namespace {

constexpr pa_usec_t kPollUs = 500'000;

class PulseDeviceWatch final : public AudioDeviceWatch {
public:
    ~PulseDeviceWatch() override { stop(); }
    bool start(Observer observer, std::chrono::milliseconds timeout) override;
    void stop() override;

private:
    struct Query {
        PulseDeviceWatch* owner;
        std::string name;
        bool found = false;
    };

    // Loop thread (or the owner before the loop runs / under the loop lock).
    bool connectContext();
    void dropContext();
    void query();
    void observe(bool present, const std::string& id);
    void armTimer();

    static void onContextState(pa_context* context, void* self);
    static void onSubscribed(pa_context* context, int success, void* self);
    static void onEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* self);
    static void onServerInfo(pa_context* context, const pa_server_info* info, void* self);
    static void onSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* query);
    static void onTimer(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv, void* self);

    pa_threaded_mainloop* loop_ = nullptr;
    Observer observer_;  // written before the loop starts and after it has ended

    // Loop thread only, or under the loop lock (the owner's start before the loop runs, stop).
    pa_context* context_ = nullptr;
    pa_time_event* timer_ = nullptr;
    bool subscribed_ = false;
    bool reportedLoss_ = false;
    std::list<Query> queries_;

    std::atomic<bool> ready_{false};
    std::atomic<bool> failed_{false};
};

bool PulseDeviceWatch::connectContext() {
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "KoWinClient device monitor");
    if (!context_) return false;
    subscribed_ = false;
    pa_context_set_state_callback(context_, &PulseDeviceWatch::onContextState, this);
    pa_context_set_subscribe_callback(context_, &PulseDeviceWatch::onEvent, this);
    return pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
}

void PulseDeviceWatch::dropContext() {
    if (!context_) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
    // Their operations went with the context: no callback will name these records again.
    queries_.clear();
    subscribed_ = false;
    ready_.store(false);
}

void PulseDeviceWatch::observe(bool present, const std::string& id) {
    if (observer_) observer_(Observation{present, present ? id : std::string()});
}

void PulseDeviceWatch::query() {
    if (!context_ || pa_context_get_state(context_) != PA_CONTEXT_READY) return;
    if (pa_operation* op = pa_context_get_server_info(context_, &PulseDeviceWatch::onServerInfo, this))
        pa_operation_unref(op);
    else
        observe(false, {});
}

void PulseDeviceWatch::onContextState(pa_context* context, void* self) {
    auto* watch = static_cast<PulseDeviceWatch*>(self);
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: {
        watch->ready_.store(true);
        watch->reportedLoss_ = false;
        const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK);
        if (pa_operation* op = pa_context_subscribe(context, mask, &PulseDeviceWatch::onSubscribed, watch))
            pa_operation_unref(op);
        watch->query();
        break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        watch->failed_.store(true);
        watch->ready_.store(false);
        // No server, no device; the timer keeps trying to reach it again.
        if (!watch->reportedLoss_) {
            watch->reportedLoss_ = true;
            watch->observe(false, {});
        }
        break;
    default: break;
    }
}

void PulseDeviceWatch::onSubscribed(pa_context*, int success, void* self) {
    auto* watch = static_cast<PulseDeviceWatch*>(self);
    watch->subscribed_ = success != 0;
}

void PulseDeviceWatch::onEvent(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* self) {
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    if (facility != PA_SUBSCRIPTION_EVENT_SERVER && facility != PA_SUBSCRIPTION_EVENT_SINK) return;
    auto* watch = static_cast<PulseDeviceWatch*>(self);
    watch->query();
}

void PulseDeviceWatch::onServerInfo(pa_context* context, const pa_server_info* info, void* self) {
    auto* watch = static_cast<PulseDeviceWatch*>(self);
    if (!info || !info->default_sink_name || !*info->default_sink_name) {
        watch->observe(false, {});
        return;
    }
    Query& q = watch->queries_.emplace_back(Query{watch, info->default_sink_name});
    pa_operation* op = pa_context_get_sink_info_by_name(context, q.name.c_str(), &PulseDeviceWatch::onSinkInfo, &q);
    if (op) {
        pa_operation_unref(op);
        return;
    }
    watch->queries_.pop_back();
    watch->observe(false, {});
}

void PulseDeviceWatch::onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* record) {
    auto* q = static_cast<Query*>(record);
    if (info && eol == 0) {
        q->found = true;
        return;
    }
    // eol < 0: the named default sink does not exist (any more).
    PulseDeviceWatch* watch = q->owner;
    const bool present = eol > 0 && q->found;
    const std::string name = q->name;
    watch->queries_.remove_if([q](const Query& entry) { return &entry == q; });
    watch->observe(present, name);
}

void PulseDeviceWatch::armTimer() {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    struct timeval tv;
    pa_timeval_add(pa_gettimeofday(&tv), kPollUs);
    if (timer_) api->time_restart(timer_, &tv);
    else timer_ = api->time_new(api, &tv, &PulseDeviceWatch::onTimer, this);
}

void PulseDeviceWatch::onTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* watch = static_cast<PulseDeviceWatch*>(self);
    watch->armTimer();
    if (watch->context_) {
        const pa_context_state_t state = pa_context_get_state(watch->context_);
        if (state == PA_CONTEXT_READY) {
            if (!watch->subscribed_) watch->query();
            return;
        }
        if (state != PA_CONTEXT_FAILED && state != PA_CONTEXT_TERMINATED) return;  // still connecting
        watch->dropContext();
    }
    if (!watch->connectContext()) watch->dropContext();
}

bool PulseDeviceWatch::start(Observer observer, std::chrono::milliseconds timeout) {
    if (loop_) return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    observer_ = std::move(observer);
    failed_.store(false);
    ready_.store(false);
    reportedLoss_ = true;  // a server never reached is reported by start's result, not observed
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) {
        observer_ = nullptr;
        return false;
    }
    const bool connecting = connectContext();
    if (connecting) armTimer();  // before the loop runs, so its thread finds it made
    armCrashStackOnLoopThread(loop_);
    if (!connecting || pa_threaded_mainloop_start(loop_) < 0) {
        stop();
        return false;
    }
    while (!ready_.load() && !failed_.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (!ready_.load()) {
        stop();
        return false;
    }
    return true;
}

void PulseDeviceWatch::stop() {
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    if (timer_) {
        pa_threaded_mainloop_get_api(loop_)->time_free(timer_);
        timer_ = nullptr;
    }
    dropContext();
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
    observer_ = nullptr;
}

}  // namespace

std::unique_ptr<AudioDeviceWatch> createAudioDeviceWatch() { return std::make_unique<PulseDeviceWatch>(); }

}  // namespace koc::platform
