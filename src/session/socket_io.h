#pragma once
// Small POSIX socket helpers shared by the TCP transport and the device simulator.
// All sockets here are non-blocking; waits go through poll.

#include <cstdint>
#include <string>

namespace koc::session {

// Waits until `fd` is readable (or hung up / in error) when `forRead`, else writable.
// Returns 1 ready, 0 time-out, -1 poll failed. timeoutMs < 0 waits without limit.
int waitReady(int fd, bool forRead, int timeoutMs);

bool setNonBlocking(int fd);

// Resolves host:port (any family, stream) and connects to the first address that accepts
// within `timeoutMs` per address. Returns the connected non-blocking socket with
// TCP_NODELAY set, or -1; `resolved` tells whether resolution itself succeeded.
int connectTcp(const std::string& host, std::uint16_t port, int timeoutMs, bool& resolved);

// How soon a connection whose peer has gone (a dead link, a host that stopped) fails on its
// own: keepalive probes after `idleS` seconds without traffic, then every `intervalS`
// seconds, `count` of them; and at most `userTimeoutMs` for sent data to stay unacknowledged
// (which also bounds the probes). A read then fails with ETIMEDOUT.
struct TcpLiveness {
    int idleS = 0;
    int intervalS = 0;
    int count = 0;
    unsigned userTimeoutMs = 0;
};

// Sets the options of `liveness` on the TCP socket `fd`; false when one was refused.
bool setTcpLiveness(int fd, const TcpLiveness& liveness);

// Closes `fd` if it is valid and sets it to -1.
void closeSocket(int& fd);

}  // namespace koc::session
