#pragma once
// How one simulated device behaves: where it listens, how it secures the link, what it says
// first, and the faults it injects on request.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "session/protocol_constants.h"

namespace koc::sim {

enum class HandshakeFault {
    None,
    Silent,             // accept TCP, never answer the handshake
    CloseMidHandshake,  // read the client's first flight, then close the socket
};

struct DeviceSimConfig {
    std::string bindAddress = "127.0.0.1";
    std::uint16_t port = 0;   // 0 picks an ephemeral port
    std::string pairingCode;  // empty: plain TCP
    // Offered by the server; the client's order decides among them. One alone forces it.
    std::vector<int> cipherSuites = {session::kPskCipherSuites[0], session::kPskCipherSuites[1]};
    HandshakeFault handshakeFault = HandshakeFault::None;
    // Sent as SERVER_INFO right after the handshake; empty sends nothing (a silent device).
    std::string serverInfo;
    // Every write is cut into pieces of at most this many bytes, each written on its own
    // (its own TLS record); 0 writes whole.
    std::size_t writePieceBytes = 0;
    // Keep every text line a client sends for tests to read (SimPeer::lines). A long demo
    // run turns it off: a session of mouse moves would otherwise grow without bound.
    bool recordLines = true;
    // Hand every received chunk to the byte hooks as it came, without splitting it into
    // session lines: for a stream of another framing (the file connection).
    bool rawStream = false;
};

}  // namespace koc::sim
