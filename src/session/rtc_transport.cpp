#include "session/rtc_transport.h"

namespace koc::crossnet {
namespace {

// Delivers queued events of the current connection outside the state lock.
void eventLoop(std::shared_ptr<RtcTransport::State> state) {
    std::unique_lock lock(state->lock);
    for (;;) {
        state->wake.wait(lock, [&] { return state->shuttingDown || !state->events.empty(); });
        if (state->shuttingDown) return;
        RtcTransport::State::Event event = std::move(state->events.front());
        state->events.pop_front();
        auto onData = state->onData;
        auto onState = state->onState;
        lock.unlock();
        if (event.isState) {
            if (onState) onState(event.state);
        } else if (onData) {
            onData(event.data.data(), event.data.size());
        }
        lock.lock();
    }
}

}  // namespace

RtcTransport::RtcTransport() : state_(std::make_shared<State>()) {
    eventThread_ = std::thread(eventLoop, state_);
}

RtcTransport::~RtcTransport() {
    {
        std::lock_guard lock(state_->lock);
        state_->onData = nullptr;
        state_->onState = nullptr;
    }
    close();
    {
        std::lock_guard lock(state_->lock);
        state_->shuttingDown = true;
        state_->events.clear();
        state_->wake.notify_all();
    }
    if (eventThread_.get_id() == std::this_thread::get_id())
        eventThread_.detach();
    else if (eventThread_.joinable())
        eventThread_.join();
}

int RtcTransport::connect(const std::string&, std::uint16_t) {
    return -1;  // only a staged cross-network offer could open a channel; none is staged here
}

void RtcTransport::close() {
    std::lock_guard lock(state_->lock);
    state_->channelOpen = false;
    state_->wake.notify_all();
}

int RtcTransport::send(const std::uint8_t*, std::size_t, bool) {
    return -1;  // a channel is never open in this version
}

void RtcTransport::setOnData(DataCallback callback) {
    std::lock_guard lock(state_->lock);
    state_->onData = std::move(callback);
}

void RtcTransport::setOnState(StateCallback callback) {
    std::lock_guard lock(state_->lock);
    state_->onState = std::move(callback);
}

bool RtcTransport::isConnected() {
    std::lock_guard lock(state_->lock);
    return state_->channelOpen;
}

void installRtcLogFilter() {}

}  // namespace koc::crossnet
