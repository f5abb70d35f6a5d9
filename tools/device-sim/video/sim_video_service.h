#pragma once
// Live video for every client of a simulated device: each connected client gets its own
// LiveVideoSource, started when the client authenticates (or as soon as its link is up),
// answering each IDRREQ with a key frame, drawing a marker where the client's last MMOVE
// put the pointer, and stopped when the client goes. Key-frame requests and input that name
// another stream (the second display's "stream" 1, "s" 1) are left to that display.
//
// Create it and call attach() before the simulator's start(). Its hooks keep its state alive,
// so the service and the simulator may be destroyed in either order; whichever goes first
// stops the sources.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "device-sim/peer_sources.h"
#include "device-sim/video/live_video_source.h"

namespace koc::sim {

class DeviceSim;
class SimPeer;

class SimVideoService {
public:
    enum class StartWhen { LinkUp, Authenticated };

    SimVideoService(LiveVideoSource::Config config, StartWhen when = StartWhen::Authenticated);
    ~SimVideoService();  // stops every source
    SimVideoService(const SimVideoService&) = delete;
    SimVideoService& operator=(const SimVideoService&) = delete;

    // Installs the hooks on the simulator (before its start()).
    void attach(DeviceSim& sim);
    // Sees each frame's records before the control session does; returns true when it sent
    // them another way (the UDP media path). Set before the simulator's start().
    using Router = std::function<bool(SimPeer& peer, const std::vector<std::uint8_t>& records)>;
    void setRouter(Router router);

    // The source streaming to the peer with this id; null when none (not started or gone).
    // Tests use it for fault injection and counters. A source whose peer has gone is
    // stopped but stays readable while the caller holds it.
    std::shared_ptr<LiveVideoSource> sourceFor(std::uint64_t peerId);
    // Waits until a source streams to the peer; null on time-out.
    std::shared_ptr<LiveVideoSource> waitForSource(std::uint64_t peerId, std::chrono::milliseconds timeout);

private:
    struct State {
        LiveVideoSource::Config config;
        Router router;
        PeerSources<LiveVideoSource> sources;

        // allowHevc false: the peer gets H.264 even when the configured codec is HEVC.
        void startFor(SimPeer& peer, bool allowHevc);
    };

    const StartWhen when_;
    std::shared_ptr<State> state_;
};

}  // namespace koc::sim
