/*
 * Keeps weak references to clients and, once per period, locks the live ones under the pacer's
 * mutex, then sends the numbered text with that mutex released, so add() never waits for a send.
 */
#include "device-sim/sim_clip_text_timer.h"

#include <string>

#include "device-sim/sim_peer.h"
#include "device-sim/sim_session_controls.h"

namespace koc::sim {

SimClipTextTimer::SimClipTextTimer(std::chrono::milliseconds period) : period_(period) {}

SimClipTextTimer::~SimClipTextTimer() { stop(); }

void SimClipTextTimer::add(const std::shared_ptr<SimPeer>& peer) {
    pacer_.locked([&] { peers_.push_back(peer); });
}

void SimClipTextTimer::start() {
    if (!pacer_.running()) pacer_.start([this] { run(); });
}

void SimClipTextTimer::stop() { pacer_.stop(); }

void SimClipTextTimer::run() {
    auto next = std::chrono::steady_clock::now() + period_;
    // Deadlines step from the first one, not from the end of a send. With a 100 ms period, a first
    // round lasting 250 ms ends at 350 ms, so rounds 2 and 3 follow at once.
    for (std::uint64_t n = 1;; ++n, next += period_) {
        std::vector<std::shared_ptr<SimPeer>> peers;
        if (!pacer_.sleepUntil(next, [&] {
                std::erase_if(peers_, [](const std::weak_ptr<SimPeer>& p) { return p.expired(); });
                for (const auto& p : peers_) peers.push_back(p.lock());
            }))
            return;
        const std::string text = "Device clipboard " + std::to_string(n);
        for (const auto& peer : peers)
            if (peer && peer->isOpen()) SessionControls::sendClipText(*peer, std::to_string(n), text);
    }
}

}  // namespace koc::sim
