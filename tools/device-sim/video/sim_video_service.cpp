#include "device-sim/video/sim_video_service.h"

#include <cstdio>

#include "base/json.h"
#include "device-sim/device_sim.h"

namespace koc::sim {

SimVideoService::SimVideoService(LiveVideoSource::Config config, StartWhen when)
    : when_(when), state_(std::make_shared<State>()) {
    state_->config = std::move(config);
}

SimVideoService::~SimVideoService() { state_->sources.stopAll(); }

void SimVideoService::attach(DeviceSim& sim) {
    std::shared_ptr<State> state = state_;
    if (when_ == StartWhen::LinkUp) sim.addReadyHook([state](SimPeer& peer) { state->startFor(peer, true); });
    sim.addLineHook([state, when = when_](SimPeer& peer, const session::ProtocolMessage& line) {
        if (line.type == "IDRREQ" || line.type == "MMOVE") {
            // Requests and input for the second display (stream 1) are not this picture's.
            const char* streamKey = line.type == "IDRREQ" ? "stream" : "s";
            if (jsonInt64(line.payload, streamKey).value_or(0) != 0) return;
            state->sources.with(peer.id(), [&line](LiveVideoSource& source) {
                if (line.type == "IDRREQ") {
                    source.requestKeyFrame();
                    return;
                }
                // The pointer's position shows on screen, so a test sees its input come back.
                const auto x = jsonNumberInt64(line.payload, "x");
                const auto y = jsonNumberInt64(line.payload, "y");
                if (x && y && *x >= 0 && *y >= 0 && *x <= 65535 && *y <= 65535)
                    source.setMarker(static_cast<int>(*x), static_cast<int>(*y));
            });
        } else if (line.type == "AUTH" && when == StartWhen::Authenticated) {
            // A device that can encode HEVC still streams H.264 to a client that did not ask
            // for HEVC, as its AUTH_OK reply tells that client.
            const bool clientWantsHevc = jsonString(line.payload, "codec") == std::optional<std::string>("hevc");
            state->startFor(peer, clientWantsHevc);
        }
    });
    sim.addClosedHook([state](SimPeer& peer) { state->sources.stopFor(peer.id()); });
}

void SimVideoService::setRouter(Router router) { state_->router = std::move(router); }

void SimVideoService::State::startFor(SimPeer& peer, bool allowHevc) {
    sources.startFor(peer.id(), [&]() -> std::shared_ptr<LiveVideoSource> {
        LiveVideoSource::Config peerConfig = config;
        if (!allowHevc) peerConfig.encoder.codec = SimCodec::H264;
        auto source = std::make_shared<LiveVideoSource>(peerConfig);
        // The peer outlives its source: the closed hook stops the source before the simulator
        // lets the peer go.
        SimPeer* target = &peer;
        const Router routed = router;
        if (!source->start([target, routed](const std::vector<std::uint8_t>& records) {
                if (routed && routed(*target, records)) return true;
                return target->sendBytes(records);
            }, peer.clockOrigin())) {
            std::fprintf(stderr, "[DeviceSim] no video for peer %llu: %s\n",
                         static_cast<unsigned long long>(peer.id()), source->error().c_str());
            return nullptr;
        }
        return source;
    });
}

std::shared_ptr<LiveVideoSource> SimVideoService::sourceFor(std::uint64_t peerId) { return state_->sources.get(peerId); }

std::shared_ptr<LiveVideoSource> SimVideoService::waitForSource(std::uint64_t peerId, std::chrono::milliseconds timeout) {
    return state_->sources.waitFor(peerId, timeout);
}

}  // namespace koc::sim
