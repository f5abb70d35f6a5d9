#pragma once
// The independent far side of the data-channel tests: `node echo_peer.mjs` (werift, locked in
// tests/crossnet/peer) with its standard input and output on pipes. It answers one offer and
// echoes what every channel carries; see the script for its small protocol.

#include <sys/types.h>

#include <chrono>
#include <string>

namespace koc::rtc::test {

class NodePeer {
public:
    NodePeer() = default;
    NodePeer(const NodePeer&) = delete;
    NodePeer& operator=(const NodePeer&) = delete;
    // Ends its input (it closes and exits), then waits a moment before killing it.
    ~NodePeer();

    // False when node or the locked peer is missing, or the process cannot start.
    bool start();
    // Hands it `offerSdp` and returns the SDP of its answer (only loopback candidates), or
    // an empty text when none came within `timeout`.
    std::string answer(const std::string& offerSdp, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void writeLine(const std::string& line);
    // The next line of its output, or empty after `timeout`.
    std::string readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void closeInput();

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string buffer_;
};

}  // namespace koc::rtc::test
