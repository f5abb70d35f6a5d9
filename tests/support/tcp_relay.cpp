/*
 * Relays bytes between one client and a loopback port on a thread of its own. The constructor
 * opens the listener and starts the thread, which accepts a single client, connects to the target
 * and then copies in both directions. Other threads reach it only through atomics and the eventfd.
 */
#include "support/tcp_relay.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace koc::test {
namespace {

int connectLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Writes all of `n` bytes to a blocking socket; false when the peer went.
bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        // Without MSG_NOSIGNAL, sending to a closed peer would raise SIGPIPE and by default end
        // the test process.
        const ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        p += sent;
        n -= static_cast<std::size_t>(sent);
    }
    return true;
}

}  // namespace

TcpRelay::TcpRelay(std::uint16_t targetPort) : target_(targetPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    // The port is bound as 0, so the kernel picks a free one and getsockname tells which. On
    // failure port_ stays 0 and no thread starts.
    if (listener_ < 0 || wake_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
}

TcpRelay::~TcpRelay() {
    // Set before the wake-up, so the woken thread sees it. The descriptors are closed only after
    // the join, as the thread still polls them.
    stop_.store(true);
    if (wake_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    if (wake_ >= 0) ::close(wake_);
}

void TcpRelay::run() {
    pollfd accepting[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
    // No time-out here: only a client or the eventfd ends this wait.
    if (::poll(accepting, 2, -1) <= 0 || !(accepting[0].revents & POLLIN)) return;
    int ends[2] = {::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC), -1};
    if (ends[0] >= 0) ends[1] = connectLoopback(target_);
    std::vector<std::uint8_t> buffer(65536);
    while (ends[0] >= 0 && ends[1] >= 0 && !stop_.load()) {
        // Frozen, it waits only for the end of the test (poll skips negative descriptors):
        // what arrives stays unread, and a side that hangs up is not noticed.
        const bool frozen = frozen_.load();
        pollfd fds[3] = {{frozen ? -1 : ends[0], POLLIN, 0}, {frozen ? -1 : ends[1], POLLIN, 0}, {wake_, POLLIN, 0}};
        // freeze() does not write to the eventfd; the 50 ms limit is what makes the loop look at
        // frozen_ again.
        if (::poll(fds, 3, 50) < 0) break;
        if (frozen) continue;
        bool ended = false;
        for (int side = 0; side < 2 && !ended; ++side) {
            if (!(fds[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::recv(ends[side], buffer.data(), buffer.size(), 0);
            // Side 0 is the client and 1 the target, so `1 - side` is the receiver. End of stream
            // from either one ends the whole relay.
            ended = n <= 0 || !writeAll(ends[1 - side], buffer.data(), static_cast<std::size_t>(n));
            if (!ended) forwarded_.fetch_add(static_cast<std::uint64_t>(n));
        }
        if (ended) break;
    }
    for (int fd : ends)
        if (fd >= 0) ::close(fd);
}

}  // namespace koc::test
