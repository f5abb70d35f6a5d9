#pragma once
// The ICE layer of a peer connection: turns its configuration into the agent's record (up to
// four STUN servers, in a random order per transport) and owns the agent.

#include <memory>
#include <stdexcept>

#include "crossnet/rtc/configuration.h"
#include "crossnet/rtc/ice_agent.h"

namespace koc::rtc {

class IceTransport {
public:
    // Throws std::runtime_error("Failed to create the ICE agent") when the agent cannot be made.
    // The callbacks are the agent's (see AgentConfig).
    IceTransport(const Configuration& config, AgentConfig callbacks);
    IceAgent& agent() { return *agent_; }

private:
    std::unique_ptr<IceAgent> agent_;
};

}  // namespace koc::rtc
