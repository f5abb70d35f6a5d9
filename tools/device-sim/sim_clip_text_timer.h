#pragma once
// A device whose user keeps copying: every period, each client added gets a new clipboard text
// ("Device clipboard 1", "Device clipboard 2", ...) in the chunked form, its transfer id the
// same count. For tests and the demo.
//
// Threads: one pacing thread between start() and stop(); add() from any thread (a peer's line
// hook). A client whose connection is gone is forgotten. Life: stop() or the destructor joins.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "device-sim/pacing_thread.h"

namespace koc::sim {

class SimPeer;

class SimClipTextTimer {
public:
    explicit SimClipTextTimer(std::chrono::milliseconds period);
    ~SimClipTextTimer();
    SimClipTextTimer(const SimClipTextTimer&) = delete;
    SimClipTextTimer& operator=(const SimClipTextTimer&) = delete;

    void add(const std::shared_ptr<SimPeer>& peer);
    void start();
    void stop();

private:
    void run();

    const std::chrono::milliseconds period_;
    std::vector<std::weak_ptr<SimPeer>> peers_;  // under pacer_'s lock
    PacingThread pacer_;  // last: its thread uses everything above
};

}  // namespace koc::sim
