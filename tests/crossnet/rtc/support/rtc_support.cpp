/*
 * Supplies the plumbing for tests that connect two peers on one machine: captured logs, latches,
 * SDP exchange, a UDP relay and a small STUN responder. negotiate() gathers each side's complete
 * description, rewrites its candidates and hands it to the other side, offer first. With a relay,
 * the rewritten candidates lead both peers to the relay's ports, and its thread forwards or spoils
 * their packets. The relay and the STUN responder each own a thread that polls its sockets and an
 * eventfd, which their destructors use to end it before closing the descriptors.
 */
#include "crossnet/rtc/support/rtc_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <sstream>

namespace koc::rtc::test {

LogCapture::LogCapture() : shared_(std::make_shared<Shared>()) {
    // The sink holds only a weak reference, so a record that arrives after the capture is gone is
    // ignored instead of touching freed memory.
    std::weak_ptr<Shared> weak = shared_;
    InitLogger(LogLevel::Verbose, [weak](LogLevel, std::string message) {
        if (auto s = weak.lock()) {
            std::lock_guard lock(s->mutex);
            s->lines.push_back(std::move(message));
            s->changed.notify_all();
        }
    });
}

LogCapture::~LogCapture() { InitLogger(LogLevel::None, nullptr); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->lines;
}

std::vector<std::string> LogCapture::matching(const std::string& marker) const {
    std::vector<std::string> out;
    // lines() returns a copy taken under the lock, so the search runs without holding up threads
    // that log.
    for (auto& l : lines())
        if (l.find(marker) != std::string::npos)
            out.push_back(l);
    return out;
}

bool LogCapture::waitFor(const std::string& marker, std::chrono::milliseconds timeout, std::size_t count) const {
    std::unique_lock lock(shared_->mutex);
    // Counts from the start of the log each time, so records that came before the call count too.
    return shared_->changed.wait_for(lock, timeout, [&] {
        std::size_t found = 0;
        for (auto& l : shared_->lines)
            found += l.find(marker) != std::string::npos;
        return found >= count;
    });
}

std::vector<std::size_t> positions(const std::vector<std::string>& lines, const std::string& marker) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(marker) != std::string::npos)
            out.push_back(i);
    return out;
}

void Latch::set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    changed_.notify_all();
}

// The flag stays set, so a wait that begins after set() returns at once.
bool Latch::wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return set_; });
}

bool Latch::isSet() {
    std::lock_guard lock(mutex_);
    return set_;
}

Configuration loopbackConfig() {
    Configuration c;
    c.bindAddress = "127.0.0.1";
    c.maxMessageSize = 16384;
    c.iceTiming.minRtoMs = 100;
    c.iceTiming.maxRtoMs = 400;
    c.iceTiming.serverRetransmissions = 2;
    c.iceTiming.pairKeepaliveMs = 200;
    c.iceTiming.disconnectedAfterMs = 1500;
    c.iceTiming.failedAfterMs = 3000;
    c.iceTiming.checkTimeoutMs = 8000;
    return c;
}

// Splits into lines and ends each with CRLF again, whichever ending it had. Lines other than
// candidates pass through unchanged.
std::string rewriteCandidates(const std::string& sdp, std::optional<std::pair<std::string, std::uint16_t>> to) {
    std::istringstream in(sdp);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("a=candidate:", 0) == 0) {
            auto c = Candidate::parse(line);
            if (!c || c->hostText() != "127.0.0.1")
                continue;
            if (to) {
                std::istringstream f(line);
                std::vector<std::string> fields;
                for (std::string t; f >> t;)
                    fields.push_back(t);
                fields[4] = to->first;
                fields[5] = std::to_string(to->second);
                line.clear();
                for (std::size_t i = 0; i < fields.size() && i < 8; ++i)
                    line += (i ? " " : "") + fields[i];
            }
        }
        out += line + "\r\n";
    }
    return out;
}

std::string completeLocalDescription(PeerConnection& pc, Description::Type type) {
    // Shared with the callback, which may still fire after this function has timed out and
    // returned.
    auto done = std::make_shared<Latch>();
    // Registered before setLocalDescription() starts the work, so a quick completion is not
    // missed.
    pc.onGatheringStateChange([done](PeerConnection::GatheringState s) {
        if (s == PeerConnection::GatheringState::Complete)
            done->set();
    });
    pc.setLocalDescription(type);
    if (!done->wait() && pc.gatheringState() != PeerConnection::GatheringState::Complete)
        return {};
    auto d = pc.localDescription();
    return d ? d->generateSdp() : std::string();
}

namespace {
constexpr std::uint8_t kDtlsApplicationData = 23;  // the record's content type, its first byte

// Returns 0 when no candidate is found or its port can't be resolved; the relay discards packets
// for a side whose target is 0.
std::uint16_t firstCandidatePort(const std::string& sdp) {
    std::istringstream in(sdp);
    for (std::string line; std::getline(in, line);)
        if (auto c = Candidate::parse(line.substr(0, line.find('\r'))))
            return c->port().value_or(0) ? *c->port() : (c->resolve() ? *c->port() : 0);
    return 0;
}
}  // namespace

// For the offer, side is 0: the relay sends to the offerer's real port, while the answerer reads
// portFacing(1) in the SDP. What it sends there leaves through socket 0, so the offerer sees it
// come from portFacing(0), the port the rewritten answer names.
std::string routeThrough(UdpRelay& relay, int side, const std::string& sdp) {
    relay.setTarget(side, firstCandidatePort(sdp));
    return rewriteCandidates(sdp, std::pair{std::string("127.0.0.1"), relay.portFacing(1 - side)});
}

// True means that both descriptions were handed over, not that the peers have connected.
bool negotiate(PeerConnection& offerer, PeerConnection& answerer, UdpRelay* relay) {
    std::string offer = completeLocalDescription(offerer, Description::Type::Offer);
    if (offer.empty())
        return false;
    auto offerDescription =
        Description::parse(relay ? routeThrough(*relay, 0, offer) : rewriteCandidates(offer), Description::Type::Offer);
    if (!offerDescription)
        return false;
    answerer.setRemoteDescription(*offerDescription);
    std::string answer = completeLocalDescription(answerer, Description::Type::Answer);
    if (answer.empty())
        return false;
    auto answerDescription = Description::parse(relay ? routeThrough(*relay, 1, answer) : rewriteCandidates(answer),
                                                Description::Type::Answer);
    if (!answerDescription)
        return false;
    offerer.setRemoteDescription(*answerDescription);
    return true;
}

UdpRelay::UdpRelay() {
    for (int i = 0; i < 2; ++i) {
        sockets_[i] = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int buffer = 4 * 1024 * 1024;
        setsockopt(sockets_[i], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        setsockopt(sockets_[i], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(sockets_[i], reinterpret_cast<sockaddr*>(&a), sizeof a);
        // Binding to port 0 lets the system pick a free port, which is read back here.
        socklen_t len = sizeof a;
        getsockname(sockets_[i], reinterpret_cast<sockaddr*>(&a), &len);
        ports_[i] = ntohs(a.sin_port);
    }
    wake_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
}

UdpRelay::~UdpRelay() {
    // Set before the wake-up, so the thread sees it when poll returns. The join comes before the
    // closes because run() uses these descriptors until it ends.
    stop_ = true;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    thread_.join();
    for (int s : sockets_)
        ::close(s);
    ::close(wake_);
}

std::uint16_t UdpRelay::portFacing(int side) const { return ports_[side]; }
void UdpRelay::setTarget(int side, std::uint16_t port) { targets_[side] = port; }

void UdpRelay::run() {
    // A fixed seed gives the same sequence of random numbers on each run.
    std::mt19937 random(42);
    std::vector<std::uint8_t> buffer(65536);
    std::vector<std::uint8_t> held[2];
    while (!stop_) {
        pollfd fds[3] = {{sockets_[0], POLLIN, 0}, {sockets_[1], POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 3, 200) <= 0)
            continue;
        for (int side = 0; side < 2; ++side) {
            if (!(fds[side].revents & POLLIN))
                continue;
            // Reads the packet before looking at the faults, so what arrives during a cut is
            // discarded and not delivered late.
            ssize_t n = ::recv(sockets_[side], buffer.data(), buffer.size(), 0);
            // Side `side` sent to its relay port: it goes out of the other port to the other side.
            int other = 1 - side;
            std::uint16_t target = targets_[other];
            if (n <= 0 || target == 0 || cut)
                continue;
            if (dropApplicationData && buffer[0] == kDtlsApplicationData)
                continue;
            // The draw is 0 to 99: at 0 percent nothing is dropped, at 30 the draws 0 to 29 are,
            // at 100 everything is.
            if (int(random() % 100) < dropPercent)
                continue;
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never anywhere but loopback
            to.sin_port = htons(target);
            auto sendOne = [&](const std::uint8_t* p, std::size_t len) {
                ::sendto(sockets_[other], p, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                ++forwarded;
            };
            // Holds back about one packet in four, at most one per direction. If A is held and B
            // comes next, B goes out first and then A. With no later packet to follow, A is never
            // sent.
            if (reorder && held[side].empty() && random() % 4 == 0) {
                held[side].assign(buffer.begin(), buffer.begin() + n);  // goes after the next one
                continue;
            }
            sendOne(buffer.data(), std::size_t(n));
            if (int(random() % 100) < duplicatePercent)
                sendOne(buffer.data(), std::size_t(n));
            if (!held[side].empty()) {
                sendOne(held[side].data(), held[side].size());
                held[side].clear();
            }
        }
    }
}

}  // namespace koc::rtc::test

#include "crossnet/rtc/stun.h"

namespace koc::rtc::test {

TestStunServer::TestStunServer(const char* host, Mode mode, unsigned errorCode) : mode_(mode), errorCode_(errorCode) {
    // `host` must be a numeric address, as the result is dereferenced unchecked; its family
    // decides between an IPv4 and an IPv6 socket.
    Address a = *Address::fromNumeric(host, 0);
    socket_ = ::socket(a.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::bind(socket_, a.sa(), a.length);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(socket_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = Address::fromSockaddr(reinterpret_cast<sockaddr*>(&ss), len).port();
    wake_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
}

TestStunServer::~TestStunServer() {
    stop_ = true;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(socket_);
    ::close(wake_);
}

void TestStunServer::run() {
    std::vector<std::uint8_t> buffer(2048);
    while (!stop_) {
        pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, 200) <= 0 || !(fds[0].revents & POLLIN))
            continue;
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(socket_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0)
            continue;
        auto request = stun::parse(buffer.data(), std::size_t(n));
        if (!request || request->messageClass != stun::MessageClass::Request)
            continue;
        // Counts each request even if it gets no reply. With answerFirst at 2, requests 1 and 2
        // are answered and the third is not.
        if (++requests > answerFirst.load() || mode_ == Mode::Silent)
            continue;
        stun::Message reply;
        // A STUN client matches a response to its request by this id.
        reply.transactionId = request->transactionId;
        if (mode_ == Mode::Error) {
            reply.messageClass = stun::MessageClass::Error;
            reply.errorCode = errorCode_;
        } else {
            reply.messageClass = stun::MessageClass::Success;
            reply.mappedAddress = Address::fromSockaddr(reinterpret_cast<sockaddr*>(&from), len);
        }
        auto bytes = stun::serialize(reply, "", true);
        ::sendto(socket_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

}  // namespace koc::rtc::test
