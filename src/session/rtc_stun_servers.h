#pragma once
// The public STUN servers a cross-network attempt may name: the only ones its ICE agent will
// ask for its public address. Kept in one place so that a change is one edit.

#include <cstdint>
#include <string>
#include <vector>

namespace koc::crossnet {

// One STUN server of an attempt; inside the ICE layer a port of 0 stands for 3478.
struct StunServerEntry {
    std::string host;
    std::uint16_t port = 0;
};

inline std::vector<StunServerEntry> builtInStunServers() {
    return {{"stun.l.google.com", 19302}, {"stun.stunprotocol.org", 3478}, {"stun.sipgate.net", 3478}};
}

}  // namespace koc::crossnet
