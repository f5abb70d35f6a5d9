/*
 * Gives each client its own live audio source when its AUTH line carries the number 1 in tcpAudio,
 * and ends that source when the connection closes. attach() only registers the two hooks; the work
 * happens later on the peers' threads, through a shared State whose sources are keyed by peer id.
 * Audio records go from a source straight to its peer's sendBytes().
 */
#include "device-sim/audio/sim_audio_service.h"

#include <cstdio>

#include "base/json.h"
#include "device-sim/device_sim.h"

namespace koc::sim {

SimAudioService::SimAudioService(LiveAudioSource::Config config) : state_(std::make_shared<State>()) {
    state_->config = std::move(config);
}

// The explicit stop is needed because the hooks share ownership of the state: dropping this
// pointer alone would leave the sources running.
SimAudioService::~SimAudioService() { state_->sources.stopAll(); }

void SimAudioService::attach(DeviceSim& sim, bool announced) {
    if (!announced) return;
    std::shared_ptr<State> state = state_;
    sim.addLineHook([state](SimPeer& peer, const session::ProtocolMessage& line) {
        if (line.type != "AUTH") return;
        // A missing flag or a value other than 1 starts nothing.
        const auto flag = jsonNumberInt64(line.payload, "tcpAudio");
        if (flag && *flag == 1) state->startFor(peer);
    });
    sim.addClosedHook([state](SimPeer& peer) { state->sources.stopFor(peer.id()); });
}

void SimAudioService::State::startFor(SimPeer& peer) {
    sources.startFor(peer.id(), [&]() -> std::shared_ptr<LiveAudioSource> {
        auto source = std::make_shared<LiveAudioSource>(config);
        // The closed hook stops the source before the simulator lets the peer go.
        SimPeer* target = &peer;
        if (!source->start([target](const std::vector<std::uint8_t>& record) { return target->sendBytes(record); },
                           peer.clockOrigin())) {
            std::fprintf(stderr, "[DeviceSim] no audio for peer %llu: %s\n", static_cast<unsigned long long>(peer.id()),
                         source->error().c_str());
            return nullptr;
        }
        return source;
    });
}

std::shared_ptr<LiveAudioSource> SimAudioService::sourceFor(std::uint64_t peerId) { return state_->sources.get(peerId); }

std::shared_ptr<LiveAudioSource> SimAudioService::waitForSource(std::uint64_t peerId, std::chrono::milliseconds timeout) {
    return state_->sources.waitFor(peerId, timeout);
}

}  // namespace koc::sim
