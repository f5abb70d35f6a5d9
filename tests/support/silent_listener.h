#pragma once
// A TCP listener on 127.0.0.1 that never accepts: the kernel completes each connection, and
// a TLS handshake to it then waits its full read time-out. Tests use it to keep a worker busy
// in its connect for seconds, beyond the reach of a cancel.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace koc::test {

class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
            return;
        port_ = ntohs(addr.sin_port);
    }
    ~SilentListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    std::uint16_t port() const { return port_; }  // 0 when it could not listen
    // A connection has completed and waits in the backlog (its peer is now in its handshake);
    // it stays there, unaccepted.
    bool connectionWaiting() const {
        pollfd p{fd_, POLLIN, 0};
        return fd_ >= 0 && ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace koc::test
