#include "device-sim/video/sim_video_service.h"

#include <cstdio>

#include "app/json.h"
#include "device-sim/device_sim.h"

namespace koc::sim {

SimVideoService::SimVideoService(LiveVideoSource::Config config, StartWhen when)
    : when_(when), state_(std::make_shared<State>()) {
    state_->config = std::move(config);
}

SimVideoService::~SimVideoService() {
    std::map<std::uint64_t, std::shared_ptr<LiveVideoSource>> sources;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopped = true;
        sources.swap(state_->sources);
    }
    // Joined outside the lock: a source's sender may be blocked in a write.
    for (auto& entry : sources) entry.second->stop();
}

void SimVideoService::attach(DeviceSim& sim) {
    std::shared_ptr<State> state = state_;
    if (when_ == StartWhen::LinkUp) sim.addReadyHook([state](SimPeer& peer) { state->startFor(peer, true); });
    sim.addLineHook([state, when = when_](SimPeer& peer, const session::ProtocolMessage& line) {
        if (line.type == "IDRREQ" || line.type == "MMOVE") {
            std::lock_guard<std::mutex> lock(state->mutex);
            auto it = state->sources.find(peer.id());
            if (it == state->sources.end()) return;
            if (line.type == "IDRREQ") {
                it->second->requestKeyFrame();
                return;
            }
            // The pointer's position shows on screen, so a test sees its input come back.
            const auto x = jsonNumberInt64(line.payload, "x");
            const auto y = jsonNumberInt64(line.payload, "y");
            if (x && y && *x >= 0 && *y >= 0 && *x <= 65535 && *y <= 65535)
                it->second->setMarker(static_cast<int>(*x), static_cast<int>(*y));
        } else if (line.type == "AUTH" && when == StartWhen::Authenticated) {
            // A device that can encode HEVC still streams H.264 to a client that did not ask
            // for HEVC, as its AUTH_OK reply tells that client.
            const bool clientWantsHevc = jsonString(line.payload, "codec") == std::optional<std::string>("hevc");
            state->startFor(peer, clientWantsHevc);
        }
    });
    sim.addClosedHook([state](SimPeer& peer) { state->stopFor(peer.id()); });
}

void SimVideoService::State::startFor(SimPeer& peer, bool allowHevc) {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped || sources.count(peer.id()) != 0) return;
    LiveVideoSource::Config peerConfig = config;
    if (!allowHevc) peerConfig.encoder.codec = SimCodec::H264;
    auto source = std::make_shared<LiveVideoSource>(peerConfig);
    // The peer outlives its source: the closed hook stops the source before the simulator
    // lets the peer go.
    SimPeer* target = &peer;
    if (!source->start([target](const std::vector<std::uint8_t>& records) { return target->sendBytes(records); })) {
        std::fprintf(stderr, "[DeviceSim] no video for peer %llu: %s\n",
                     static_cast<unsigned long long>(peer.id()), source->error().c_str());
        return;
    }
    sources.emplace(peer.id(), std::move(source));
    changed.notify_all();
}

void SimVideoService::State::stopFor(std::uint64_t peerId) {
    std::shared_ptr<LiveVideoSource> source;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = sources.find(peerId);
        if (it == sources.end()) return;
        source = std::move(it->second);
        sources.erase(it);
    }
    source->stop();  // joins its thread; the peer must not be written to after this
}

std::shared_ptr<LiveVideoSource> SimVideoService::sourceFor(std::uint64_t peerId) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->sources.find(peerId);
    return it == state_->sources.end() ? nullptr : it->second;
}

std::shared_ptr<LiveVideoSource> SimVideoService::waitForSource(std::uint64_t peerId, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->changed.wait_for(lock, timeout, [&] { return state_->sources.count(peerId) != 0; });
    auto it = state_->sources.find(peerId);
    return it == state_->sources.end() ? nullptr : it->second;
}

}  // namespace koc::sim
