/*
 * Runs one UDP socket with two threads: one receives and answers client datagrams, the other sends
 * queued media at its due time. Media passes from the session's sender through sendFaulty(), which
 * drops, doubles or holds back datagrams, then through pace() into the queue that paceLoop()
 * empties. A session can send nothing until an authenticated datagram has shown the client's
 * address. mutex_ guards sessions, faults and the pacing schedule; paceMutex_ guards the queue and
 * is taken inside mutex_, never the other way round.
 */
#include "device-sim/udp/sim_udp_endpoint.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace koc::sim {

namespace {

constexpr std::uint8_t kProbeRequest = 2, kProbeReply = 3;
// A datagram due this soon leaves now: waiting for less costs more than it paces.
constexpr std::uint64_t kPaceSlackUs = 100;

// The steady clock keeps due times valid when the wall clock is set.
std::uint64_t nowUs() {
    return std::uint64_t(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace

SimUdpEndpoint::SimUdpEndpoint() : rng_(std::random_device{}()) {}

SimUdpEndpoint::~SimUdpEndpoint() { stop(); }

// On false no thread runs and no socket stays open, so the caller can try another port. The
// address must be numeric IPv4 text.
bool SimUdpEndpoint::start(std::uint16_t port, const std::string& address) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return false;
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) return false;
    int buffer = 8 * 1024 * 1024;
    // The kernel may grant less than asked; the results are not checked because a smaller buffer
    // still works.
    setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(socket_);
        socket_ = -1;
        return false;
    }
    // Reads the port back, since with port 0 the system picks one.
    socklen_t len = sizeof a;
    getsockname(socket_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    running_ = true;
    {
        std::lock_guard lock(paceMutex_);
        // Cleared so that the endpoint can start again after a stop(); otherwise the new pacing
        // thread would return at once.
        paceStop_ = false;
    }
    thread_ = std::thread([this] { receiveLoop(); });
    paceThread_ = std::thread([this] { paceLoop(); });
    return true;
}

// May be called repeatedly or without a start(). Both threads are joined before the socket is
// closed because both use it. Datagrams still queued are discarded.
void SimUdpEndpoint::stop() {
    running_ = false;
    {
        std::lock_guard lock(paceMutex_);
        // Set under the lock so the pacing thread cannot miss it between testing its condition and
        // going to sleep.
        paceStop_ = true;
        paced_.clear();
    }
    paceWake_.notify_all();
    if (paceThread_.joinable()) paceThread_.join();
    if (thread_.joinable()) thread_.join();  // the loop polls with a short time-out
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
}

// In bytes per second; 0 turns pacing off, and each datagram is then due at once.
void SimUdpEndpoint::setPacingRate(std::uint64_t bytesPerSecond) { pacingRate_ = bytesPerSecond; }

void SimUdpEndpoint::paceLoop() {
    std::unique_lock lock(paceMutex_);
    for (;;) {
        paceWake_.wait(lock, [this] { return paceStop_ || !paced_.empty(); });
        if (paceStop_) return;
        const std::uint64_t now = nowUs();
        // Due times never decrease along the queue, so the front is the earliest.
        const std::uint64_t due = paced_.front().dueUs;
        if (due > now + kPaceSlackUs) {
            // Ends at the due time or at a notification; either way the loop looks at the stop
            // flag and the front again. A datagram due in 80 µs skips this wait, one due in 3000
            // µs does not.
            paceWake_.wait_for(lock, std::chrono::microseconds(due - now));
            continue;
        }
        Paced next = std::move(paced_.front());
        paced_.pop_front();
        // Sending without the lock lets pace() go on queueing meanwhile.
        lock.unlock();
        // Datagrams queued before a stall began are dropped here when their turn comes.
        if (!stalled_) sendTo(next.to, next.datagram);
        lock.lock();
    }
}

// The caller holds mutex_, which guards nextDueUs_ and held_.
void SimUdpEndpoint::pace(const sockaddr_in& to, Bytes&& d) {
    auto queue = [this](const sockaddr_in& dest, Bytes&& datagram) {
        const std::uint64_t now = nowUs();
        // After an idle spell the schedule restarts from now, so unused time does not turn into a
        // burst.
        nextDueUs_ = std::max(nextDueUs_, now);
        const std::uint64_t due = nextDueUs_;
        // Reserves the sending time of this datagram for the next one. At 1,200,000 bytes per
        // second, 1200 bytes take 1000 µs, so three queued together at 5000 are due at 5000, 6000
        // and 7000.
        if (const std::uint64_t rate = pacingRate_) nextDueUs_ += datagram.size() * 1'000'000 / rate;
        {
            std::lock_guard lock(paceMutex_);
            paced_.push_back(Paced{due, dest, std::move(datagram)});
        }
        paceWake_.notify_one();
    };
    queue(to, std::move(d));
    // Held-back datagrams leave once enough later ones have passed them.
    for (auto it = held_.begin(); it != held_.end();) {
        // Each call of pace() counts as one overtaker, so a datagram held with 2 leaves right
        // behind the second later one. No timer releases it, and released datagrams do not count
        // as overtakers themselves.
        if (--it->overtakers > 0) {
            ++it;
            continue;
        }
        Held h = std::move(*it);
        it = held_.erase(it);
        queue(h.to, std::move(h.datagram));
    }
}

// Draws the session id again while it is 0, the value that stands for no session. A given salt
// makes the derived keys repeatable. The new session has no client address yet.
SimUdpMaterial SimUdpEndpoint::openSession(const Bytes32& key, const std::optional<Bytes32>& salt) {
    SimUdpMaterial m;
    m.key = key;
    while (m.sessionId == 0) getrandom(&m.sessionId, sizeof m.sessionId, 0);
    getrandom(m.token.data(), m.token.size(), 0);
    if (salt)
        m.salt = *salt;
    else
        getrandom(m.salt.data(), m.salt.size(), 0);
    std::lock_guard lock(mutex_);
    sessions_[m.sessionId].sender = std::make_unique<SimUdpSender>(m);
    return m;
}

// An unknown id does nothing. Datagrams already in the pacing queue carry their own address and
// still go out.
void SimUdpEndpoint::closeSession(std::uint64_t sessionId) {
    std::lock_guard lock(mutex_);
    sessions_.erase(sessionId);
}

std::optional<SimUdpMaterial> SimUdpEndpoint::material(std::uint64_t sessionId) const {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) return std::nullopt;
    return it->second.sender->material();
}

// Ends a running loss burst. Turning reordering off discards the datagrams held back rather than
// sending them. stalled_ repeats the stall setting for the pacing thread, which does not take
// mutex_.
void SimUdpEndpoint::setFaults(const SimUdpFaults& faults) {
    std::lock_guard lock(mutex_);
    faults_ = faults;
    burstLeft_ = 0;
    stalled_ = faults.stall;
    if (faults.reorder <= 0) held_.clear();
}

void SimUdpEndpoint::receiveLoop() {
    std::uint8_t buffer[4096];
    while (running_) {
        pollfd p{socket_, POLLIN, 0};
        // The 20 ms limit bounds how long stop() waits for this thread while no traffic arrives.
        if (::poll(&p, 1, 20) <= 0) continue;
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(socket_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
            // Leaves the inner loop once the socket is drained; an empty datagram ends it too, and
            // the next poll picks up whatever is left.
            if (n <= 0) break;
            handle(buffer, std::size_t(n), from);
        }
    }
}

// Answers one datagram from the client. Probes carry session id 0 and need no session; other types
// must name an open one. Whatever does not fit is dropped without a reply.
void SimUdpEndpoint::handle(const std::uint8_t* d, std::size_t n, const sockaddr_in& from) {
    if (n < 16 || d[0] != 'K' || d[1] != 'U' || d[2] != 2) return;
    std::unique_lock lock(mutex_);
    if (faults_.stall) return;
    if (d[3] == kProbeRequest) {
        // A probe is 28 bytes, the 16-byte header and 12 more, of which the first four are its
        // index.
        if (!faults_.answerProbes || n != 28 || getLe(d + 8, 8) != 0) return;
        const std::uint32_t index = static_cast<std::uint32_t>(getLe(d + 16, 4));
        // Index 1 is bit 0, so a mask of 4 answers index 3 alone. The range test comes first to
        // keep the shift within 0 to 31.
        if (index < 1 || index > 32 || !((faults_.probeIndexMask >> (index - 1)) & 1u)) return;
        Bytes reply = simPacketHeader(kProbeReply, 0, 0);
        // Echoes the index and the eight bytes after it; with header and filler the reply is 36
        // bytes.
        reply.insert(reply.end(), d + 16, d + 28);
        reply.resize(reply.size() + 8, 0x5A);  // device data, not read by the client
        ++probes_;
        // Copied while the lock is held, because setFaults() may change them during the delay.
        const int delayMs = faults_.probeDelayMs;
        const std::string replyFrom = faults_.probeReplyFrom;
        lock.unlock();  // a slow reply holds up only this thread, not the test's calls
        if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        if (replyFrom.empty()) {
            sendTo(from, reply);
            return;
        }
        // A second socket bound to the other address makes the reply come from there. Its port is
        // left 0, so the system picks one.
        const int other = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        if (other >= 0 && inet_pton(AF_INET, replyFrom.c_str(), &at.sin_addr) == 1 &&
            ::bind(other, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0)
            ::sendto(other, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
        if (other >= 0) ::close(other);
        return;
    }
    const auto it = sessions_.find(getLe(d + 8, 8));
    if (it == sessions_.end()) return;
    Session& s = it->second;
    const std::uint8_t type = d[3];
    // Dropped before the sender sees it, so it is not answered and does not update the client's
    // address.
    if (type == 4 && !faults_.echoHeartbeats) return;
    if ((type == 8 || type == 9) && !faults_.answerRepairs) return;
    bool authenticated = false;
    auto answers = s.sender->answer(d, n, &authenticated);
    // Set again on each authenticated datagram, so media follows a client whose address or port
    // changes.
    if (authenticated) s.client = from;  // the client's address is where its sealed datagrams come from
    // Answers normally skip faults and pacing; with this setting they go the same way as media.
    if (faults_.everyDatagram) {
        sendFaulty(from, std::move(answers));
        return;
    }
    for (const Bytes& a : answers) sendTo(from, a);
}

// True means the kernel took the whole datagram, not that it arrived.
bool SimUdpEndpoint::sendTo(const sockaddr_in& to, const Bytes& d) {
    return ::sendto(socket_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(d.size());
}

// True even if the fault stage then drops all of them. The caller holds mutex_.
bool SimUdpEndpoint::sendMedia(Session& s, std::vector<Bytes>&& datagrams) {
    if (!s.client || faults_.stall) return false;
    sendFaulty(*s.client, std::move(datagrams));
    return true;
}

void SimUdpEndpoint::sendFaulty(const sockaddr_in& to, std::vector<Bytes>&& datagrams) {
    std::uniform_real_distribution<double> u(0, 1);
    // Each draw lies from 0 up to but not including 1, so a rate of 0 never strikes and a rate of
    // 1 always does.
    for (Bytes& d : datagrams) {
        // The datagram that starts a burst is its first loss: with a length of 3 it and the next
        // two are dropped. The count carries over to later calls, so a burst can span frames.
        if (burstLeft_ == 0 && faults_.burst > 0 && u(rng_) < faults_.burst) burstLeft_ = std::max(1, faults_.burstLength);
        if (burstLeft_ > 0 || u(rng_) < faults_.loss) {
            if (burstLeft_ > 0) --burstLeft_;
            ++droppedByFaults_;
            continue;
        }
        const bool twice = u(rng_) < faults_.duplicate;
        // Paced before the original may be held back, so the copy does not count among the
        // datagrams that overtake it.
        if (twice) pace(to, Bytes(d));
        if (faults_.reorder > 0 && u(rng_) < faults_.reorder) {
            held_.push_back(Held{std::max(1, faults_.reorderDepth), to, std::move(d)});
            continue;
        }
        pace(to, std::move(d));
    }
}

// The sender builds nothing until the client is known. During a stall the frame is built, then
// refused by sendMedia().
bool SimUdpEndpoint::sendVideo(std::uint64_t id, std::uint32_t frameId, std::uint64_t pts, const std::uint8_t* data,
                               std::size_t size, unsigned parityPercent) {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(id);
    if (it == sessions_.end() || !it->second.client) return false;
    return sendMedia(it->second, it->second.sender->videoFrame(frameId, pts, data, size, parityPercent));
}

bool SimUdpEndpoint::sendAudio(std::uint64_t id, std::uint32_t frameId, std::uint64_t pts, const std::uint8_t* data,
                               std::size_t size, bool redundant) {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(id);
    if (it == sessions_.end() || !it->second.client) return false;
    return sendMedia(it->second, it->second.sender->audioFrame(frameId, pts, data, size, redundant));
}

// Goes straight to the socket, past stall, faults and pacing, so it can overtake media still
// queued.
bool SimUdpEndpoint::sendRaw(std::uint64_t id, const Bytes& datagram) {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(id);
    if (it == sessions_.end() || !it->second.client) return false;
    return sendTo(*it->second.client, datagram);
}

bool SimUdpEndpoint::sendSealed(std::uint64_t id, std::uint8_t type, const Bytes& plaintext,
                                std::optional<std::uint32_t> seq) {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(id);
    if (it == sessions_.end() || !it->second.client) return false;
    SimUdpSender& s = *it->second.sender;
    // A given seq replaces the sender's own numbering for this datagram, which lets a caller
    // repeat or skip numbers.
    const Bytes d = seq ? s.sealWithSeq(type, *seq, plaintext.data(), plaintext.size())
                        : s.seal(type, plaintext.data(), plaintext.size());
    return sendTo(*it->second.client, d);
}

bool SimUdpEndpoint::clientKnown(std::uint64_t id) const { return clientAddress(id).has_value(); }

// Empty both for an unknown session and for one whose client has not yet sent an authenticated
// datagram.
std::optional<sockaddr_in> SimUdpEndpoint::clientAddress(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(id);
    return it == sessions_.end() ? std::nullopt : it->second.client;
}

std::optional<SimReceiverReport> SimUdpEndpoint::lastReport(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(id);
    return it == sessions_.end() ? std::nullopt : it->second.sender->lastReport();
}

// The count belongs to the session's sender and goes with it: after closeSession() this returns 0.
std::uint64_t SimUdpEndpoint::heartbeatsSeen(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(id);
    return it == sessions_.end() ? 0 : it->second.sender->heartbeatsSeen();
}

std::uint64_t SimUdpEndpoint::repairRequestsSeen(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(id);
    return it == sessions_.end() ? 0 : it->second.sender->repairRequestsSeen();
}

std::uint64_t SimUdpEndpoint::chunksResent(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(id);
    return it == sessions_.end() ? 0 : it->second.sender->chunksResent();
}

}  // namespace koc::sim
