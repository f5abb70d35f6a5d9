/*
 * Opens non-blocking TCP connections by host name, trying the resolved addresses in turn, and
 * sends its timed waits through one poll wrapper. Failures come back as return values, and the
 * caller owns the socket it is given. The helpers keep no state between calls.
 */
#include "session/socket_io.h"

#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace koc::session {

int waitReady(int fd, bool forRead, int timeoutMs) {
    pollfd p{fd, static_cast<short>(forRead ? POLLIN : POLLOUT), 0};
    for (;;) {
        const int rc = ::poll(&p, 1, timeoutMs);
        if (rc > 0) return 1;
        if (rc == 0) return 0;
        // A signal restarts the poll with the full timeoutMs, so an interrupted wait is not
        // reported as a failure.
        if (errno != EINTR) return -1;
    }
}

bool setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool setTcpLiveness(int fd, const TcpLiveness& l) {
    const int on = 1;
    // The chain stops at the first refusal and leaves the earlier options set. With idle 4,
    // interval 2 and count 3, probes alone need 4 + 3 * 2 = 10 s, so a userTimeoutMs of 8000 ends
    // the connection sooner.
    return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &l.idleS, sizeof l.idleS) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &l.intervalS, sizeof l.intervalS) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &l.count, sizeof l.count) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &l.userTimeoutMs, sizeof l.userTimeoutMs) == 0;
}

void closeSocket(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

int connectTcp(const std::string& host, std::uint16_t port, int timeoutMs, bool& resolved) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    resolved = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) == 0 && list;
    if (!resolved) {
        if (list) ::freeaddrinfo(list);
        return -1;
    }
    int result = -1;
    // The time-out applies to each address: at 5000 ms, three silent ones take about 15 s.
    for (addrinfo* a = list; a && result < 0; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (!setNonBlocking(fd)) {
            closeSocket(fd);
            continue;
        }
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            result = fd;
            break;
        }
        if (errno == EINPROGRESS && waitReady(fd, false, timeoutMs) == 1) {
            // Poll also wakes when the attempt has failed, so only SO_ERROR tells whether the
            // socket is connected.
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
                result = fd;
                break;
            }
        }
        closeSocket(fd);
    }
    ::freeaddrinfo(list);
    return result;
}

}  // namespace koc::session
