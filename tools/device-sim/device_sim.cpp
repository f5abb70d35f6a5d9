/*
 * Accepts TCP clients on one listener, wraps each connection in a numbered SimPeer and fans that
 * peer's events out to the registered hooks. A single accept thread polls the listener together
 * with an eventfd, which stop() writes to end it. lock_ guards the peer lists and the stop flag
 * but is not held while hooks run, so a hook can call sharedPeer() or acceptedCount() without
 * deadlock. The hook lists have no lock, which is why they must be complete before start().
 */
#include "device-sim/device_sim.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log.h"
#include "session/socket_io.h"

namespace koc::sim {

DeviceSim::DeviceSim(DeviceSimConfig config) : config_(std::move(config)) {}

DeviceSim::~DeviceSim() { stop(); }

void DeviceSim::addReadyHook(PeerHook hook) { readyHooks_.push_back(std::move(hook)); }
void DeviceSim::addLineHook(LineHook hook) { lineHooks_.push_back(std::move(hook)); }
void DeviceSim::addClosedHook(PeerHook hook) { closedHooks_.push_back(std::move(hook)); }
void DeviceSim::addBytesHook(BytesHook hook) { bytesHooks_.push_back(std::move(hook)); }

void DeviceSim::setPortClaim(std::function<bool(std::uint16_t)> claim) { portClaim_ = std::move(claim); }

bool DeviceSim::start() {
    constexpr int kPortTries = 16;
    std::uint16_t port = config_.port;
    for (int attempt = 1;; ++attempt) {
        if (!listenOn(port)) return false;
        if (!portClaim_ || portClaim_(port_)) break;
        session::closeSocket(listenFd_);
        // The first number counts as a try, so the claim sees the configured port and then at most
        // 15 fresh ones.
        if (attempt == kPortTries) {
            appLog(stderr, "[DeviceSim] no port number free for both sockets after %d tries\n", kPortTries);
            return false;
        }
        appLog(stderr, "[DeviceSim] port %u taken for the media socket; both move\n", static_cast<unsigned>(port_));
        port = 0;  // a fresh number from the system
    }
    // Created before the accept thread, whose loop polls it from the first pass.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return true;
}

bool DeviceSim::listenOn(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, config_.bindAddress.c_str(), &addr.sin_addr) != 1) {
        appLog(stderr, "[DeviceSim] not an IPv4 address: %s\n", config_.bindAddress.c_str());
        return false;
    }
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    // SO_REUSEADDR lets a restarted simulator bind its port while old connections still linger in
    // TIME_WAIT.
    if (listenFd_ < 0 || ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) {
        // errno is read before the socket is closed, since closing could overwrite it.
        appLog(stderr, "[DeviceSim] cannot listen on %s:%u: %s\n", config_.bindAddress.c_str(),
               static_cast<unsigned>(port), std::strerror(errno));
        session::closeSocket(listenFd_);
        return false;
    }
    // With port 0 the system chose the number, so it is read back from the socket; the claim and
    // port() need the real one.
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    return true;
}

void DeviceSim::stop() {
    std::vector<std::shared_ptr<SimPeer>> peers;
    {
        std::lock_guard lock(lock_);
        if (stopped_) return;
        // Set under the lock that acceptLoop() holds to list a peer, so a new connection is either
        // in this copy or refused by the loop.
        stopped_ = true;
        peers = peers_;
    }
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        (void)::write(wakeFd_, &one, sizeof one);
    }
    // Joined before the peers are stopped, because the loop may still be starting one of those in
    // the copy.
    if (acceptThread_.joinable()) acceptThread_.join();
    for (auto& peer : peers) peer->stop();
    session::closeSocket(listenFd_);
    session::closeSocket(wakeFd_);
    changed_.notify_all();
}

void DeviceSim::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the listener, so a stop wins over waiting connections. The eventfd is
        // never read and therefore stays signalled.
        if (fds[1].revents) return;
        // The listener is non-blocking: if the client gave up between poll and accept, this fails
        // at once instead of hanging where the eventfd could not wake it.
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
        std::shared_ptr<SimPeer> peer;
        {
            std::lock_guard lock(lock_);
            if (stopped_) {
                ::close(fd);
                return;
            }
            peer = std::make_shared<SimPeer>(fd, config_, nextId_++);
            // Listed before peer->start(), because peerReady() looks the peer up in peers_ to get
            // its shared pointer.
            peers_.push_back(peer);
        }
        changed_.notify_all();
        peer->start(*this);
    }
}

void DeviceSim::peerReady(SimPeer& peer) {
    {
        std::lock_guard lock(lock_);
        for (auto& p : peers_)
            if (p.get() == &peer) ready_.push_back(p);
    }
    changed_.notify_all();
    for (auto& hook : readyHooks_) hook(peer);
}

void DeviceSim::peerLine(SimPeer& peer, const session::ProtocolMessage& line) {
    for (auto& hook : lineHooks_) hook(peer, line);
}

void DeviceSim::peerBytes(SimPeer& peer, const std::uint8_t* data, std::size_t length) {
    for (auto& hook : bytesHooks_) hook(peer, data, length);
}

void DeviceSim::peerClosed(SimPeer& peer) {
    for (auto& hook : closedHooks_) hook(peer);
}

std::shared_ptr<SimPeer> DeviceSim::waitForPeer(std::chrono::milliseconds timeout, std::size_t index) {
    std::unique_lock lock(lock_);
    // The index is zero-based and follows ready_: index 1 waits until two links have come up. A
    // stop also ends the wait, and then yields null unless that peer was already there.
    changed_.wait_for(lock, timeout, [&] { return ready_.size() > index || stopped_; });
    return ready_.size() > index ? ready_[index] : nullptr;
}

std::size_t DeviceSim::acceptedCount() const {
    std::lock_guard lock(lock_);
    return peers_.size();
}

std::shared_ptr<SimPeer> DeviceSim::sharedPeer(const SimPeer* peer) const {
    std::lock_guard lock(lock_);
    for (const auto& p : peers_)
        if (p.get() == peer) return p;
    return nullptr;
}

std::string makePairingCode() {
    std::uint8_t random[8] = {};
    std::size_t got = 0;
    while (got < sizeof random) {
        // getrandom may return fewer bytes than asked or fail when interrupted; the loop goes on
        // from what it has.
        const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    std::string code;
    // 250 is the largest multiple of 10 a byte holds: values above it are drawn again, so
    // every digit is equally likely.
    for (std::size_t i = 0; i < sizeof random; ++i) {
        while (random[i] >= 250) {
            if (::getrandom(&random[i], 1, 0) != 1) continue;
        }
        // The bytes 0 to 249 hold each last digit 25 times; 137 gives '7' and 249 gives '9', while
        // 253 was drawn again above.
        code.push_back(static_cast<char>('0' + random[i] % 10));
    }
    return code;
}

}  // namespace koc::sim
