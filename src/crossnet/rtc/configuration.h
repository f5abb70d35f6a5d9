#pragma once
// What a peer connection is built from: its ICE servers (STUN only; TURN entries are
// accepted and passed over, there is no relay), where its socket binds, its local maximum
// message size, and the agent's resolver and timing for tuning and tests.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crossnet/rtc/ice_agent.h"

namespace koc::rtc {

struct IceServer {
    enum class Type { Stun, Turn };
    IceServer(std::string host, std::uint16_t p, Type t = Type::Stun) : hostname(std::move(host)), port(p), type(t) {}
    std::string hostname;
    std::uint16_t port = 3478;
    Type type = Type::Stun;
};

struct Configuration {
    std::vector<IceServer> iceServers;
    bool disableAutoNegotiation = false;
    std::optional<std::size_t> maxMessageSize;  // what this side accepts; 65536 when unset
    std::optional<std::string> bindAddress;     // numeric; unset binds every address
    std::uint16_t portRangeBegin = 1024;
    std::uint16_t portRangeEnd = 65535;
    Resolver resolver;                          // empty: the system resolver
    AgentTiming iceTiming;
};

}  // namespace koc::rtc
