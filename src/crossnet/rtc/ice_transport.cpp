/*
 * Builds the record an ICE agent is created from and keeps the resulting agent. The constructor
 * does all the work on a by-value `agentConfig`, so the callbacks already in it pass through
 * unchanged.
 */
#include "crossnet/rtc/ice_transport.h"

#include <algorithm>
#include <random>

#include "crossnet/rtc/log.h"

namespace koc::rtc {

IceTransport::IceTransport(const Configuration& config, AgentConfig agentConfig) {
    // A fresh order per transport spreads the load over the servers.
    std::vector<IceServer> servers = config.iceServers;
    std::shuffle(servers.begin(), servers.end(), std::mt19937(std::random_device{}()));
    std::vector<StunServer> list;
    list.reserve(IceAgent::kMaxServers);
    // The cap counts accepted entries only, after the shuffle: of six usable STUN servers a
    // transport gets a random four, and skipped entries take no slot.
    for (auto& server : servers) {
        if (server.hostname.empty() || server.type != IceServer::Type::Stun || list.size() >= IceAgent::kMaxServers)
            continue;
        if (server.port == 0)
            server.port = 3478;
        logAt(LogLevel::Info, "ice", "Using STUN server %zu on UDP port %u", list.size(), unsigned(server.port));
        // The record stores a pointer into `server`, so the loop must go by reference; a copy's
        // string would be gone after its iteration.
        list.push_back(StunServer{server.hostname.c_str(), server.port});
    }
    agentConfig.stunServerHost = nullptr;
    agentConfig.stunServerPort = 0;
    agentConfig.stunServers = list.empty() ? nullptr : list.data();
    agentConfig.stunServersCount = list.size();
    agentConfig.bindAddress = config.bindAddress ? config.bindAddress->c_str() : nullptr;
    agentConfig.localPortRangeBegin = config.portRangeBegin;
    agentConfig.localPortRangeEnd = config.portRangeEnd;
    agentConfig.resolver = config.resolver;
    agentConfig.timing = config.iceTiming;
    agent_ = IceAgent::create(agentConfig);  // copies the list; `servers` holds its strings until then
    if (!agent_)
        throw std::runtime_error("Failed to create the ICE agent");
}

}  // namespace koc::rtc
