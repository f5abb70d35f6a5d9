#pragma once
// Live audio for every client of a simulated device that can take it: a client whose AUTH
// carries "tcpAudio":1, on a device whose SERVER_INFO announces audio, gets its own
// LiveAudioSource from its authentication until it goes.
//
// Create it and call attach() before the simulator's start(). Its hooks keep its state alive,
// so the service and the simulator may be destroyed in either order.

#include <chrono>
#include <cstdint>
#include <memory>

#include "device-sim/audio/live_audio_source.h"
#include "device-sim/peer_sources.h"

namespace koc::sim {

class DeviceSim;
class SimPeer;

class SimAudioService {
public:
    explicit SimAudioService(LiveAudioSource::Config config);
    ~SimAudioService();  // stops every source
    SimAudioService(const SimAudioService&) = delete;
    SimAudioService& operator=(const SimAudioService&) = delete;

    // Installs the hooks (before the simulator's start()). `announced`: what the device's
    // SERVER_INFO says about audio; without it no client gets audio.
    void attach(DeviceSim& sim, bool announced = true);

    std::shared_ptr<LiveAudioSource> sourceFor(std::uint64_t peerId);
    std::shared_ptr<LiveAudioSource> waitForSource(std::uint64_t peerId, std::chrono::milliseconds timeout);

private:
    struct State {
        LiveAudioSource::Config config;
        PeerSources<LiveAudioSource> sources;

        void startFor(SimPeer& peer);
    };

    std::shared_ptr<State> state_;
};

}  // namespace koc::sim
