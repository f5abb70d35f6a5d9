/*
 * Runs the session life cycle, the receive loop and the sending side of an encrypted UDP media
 * channel. activate resolves the device, opens the socket and publishes the keys before it starts
 * the two threads; teardownLocked joins them before it clears that state. A pass of the receive
 * loop first does the timed work (repair requests, expiry, delivery), then drains the socket into
 * the handler, whose events come back through Events. Repair requests, status queries and
 * file-frame acknowledgements leave through sealAndSend and then sendDatagram, which take the
 * crypto and socket locks one after the other.
 */
#include "udp/udp_media_channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/log.h"
#include "platform/thread_start.h"
#include "udp/udp_source_rule.h"

namespace koc {

namespace {

using udp::UdpPacketType;

// Upper bound on one poll, so repair requests, expiry and delivery still run when no datagram
// arrives.
constexpr int kReceiveWaitMs = 4;
// A drain ends at 64 datagrams or after 3 ms, whichever comes first, so a long burst cannot hold
// back the timed work. A burst of 900 datagrams therefore takes at least 15 passes.
constexpr int kMaxDrainDatagrams = 64;
constexpr std::int64_t kMaxDrainUs = 3000;
// Sizes include the 24-byte frame header, so the smallest frame has no payload and the largest
// carries 262,144 bytes. At 1000 bytes a piece that is at most 263 pieces, which fits the 16-bit
// index and count.
constexpr std::uint32_t kMinFileFrame = 24, kMaxFileFrame = 262'168;
constexpr std::size_t kFilePiece = 1000;
constexpr int kReceiveBufferAsked = 8 * 1024 * 1024;
constexpr int kSendBuffer = 2 * 1024 * 1024;
// A 1080p60 key frame of up to about 1 MiB arrives as some 900 datagrams within a few
// milliseconds. The kernel charges each datagram about twice its size against the buffer, and
// the size read back includes that share, so below this the burst overflows the socket
// before the receive thread has drained it.
constexpr int kKeyFrameBurstBuffer = 2 * 1024 * 1024;

// Reads back the receive buffer the kernel granted (it caps the request at its own maximum)
// and says so once per channel (the controller keeps one for the process's life, over every
// reconnect), with a note when a key frame burst would not fit.
void reportReceiveBuffer(int socket, bool& reported) {
    int granted = 0;
    socklen_t length = sizeof granted;
    // A failed read leaves `reported` false, so the next socket tries again.
    if (reported || getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0) return;
    reported = true;
    appLog(stderr, "[UdpMedia] receive buffer granted=%d bytes (asked %d)\n", granted, kReceiveBufferAsked);
    if (granted < kKeyFrameBurstBuffer)
        appLog(stderr,
               "[DIAG:Udp] receive buffer %d bytes is below the %d bytes a 1080p60 key frame burst needs; "
               "key frames may lose chunks (the system's receive buffer limit caps it)\n",
               granted, kKeyFrameBurstBuffer);
}

// Microsecond time for frame arrival, expiry and drain timing. It does not go through clock_, so
// an injected clock has no effect on these.
std::uint64_t steadyNowUs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace

// The receive handler's events, delivered on the receive thread.
struct UdpMediaChannel::Events final : udp::UdpReceiveEvents {
    UdpMediaChannel& c;
    // Set by receiveLoop at the start of a pass and again for each datagram it hands to the
    // handler, so the handlers below share one time stamp per datagram.
    std::int64_t nowMs = 0;
    explicit Events(UdpMediaChannel& channel) : c(channel) {}
    void onFrame(bool video, udp::CompletedFrame&& f) override { c.deliverFrame(video, std::move(f)); }
    void onVideoDrops(const udp::DropEventSummary& s) override { c.reportFrameDrops(s); }
    void onHeartbeatEcho(std::uint64_t sent) override { c.onHeartbeatEcho(sent, nowMs); }
    void onRepairStatusReply(const udp::RepairStatusReply& r) override { c.onRepairStatusReply(r, nowMs); }
    void onFileFramePiece(const std::uint8_t* p, std::size_t n) override { c.onFileFramePiece(p, n, nowMs); }
    void onFileFrameAck(const std::uint8_t* p, std::size_t n) override { c.onFileFrameAck(p, n); }
};

UdpMediaChannel::UdpMediaChannel(Clock clock) : clock_(std::move(clock)) {}

// teardownLocked closes the descriptors only if a session was running or a thread was joinable.
// The extra closeSocket covers the remaining case and does nothing when they are already closed.
UdpMediaChannel::~UdpMediaChannel() {
    deactivate();
    closeSocket();
}

// The receive thread calls a copy taken under this mutex. A call already under way may therefore
// still be running the old callback after this returns, so whatever that callback captured must
// outlive it.
void UdpMediaChannel::setVideoFrameCallback(FrameCallback cb) {
    std::lock_guard lock(callbackMutex_);
    videoCallback_ = std::move(cb);
}
void UdpMediaChannel::setAudioFrameCallback(FrameCallback cb) {
    std::lock_guard lock(callbackMutex_);
    audioCallback_ = std::move(cb);
}
void UdpMediaChannel::setFrameRepairStatusCallback(RepairStatusCallback cb) {
    std::lock_guard lock(callbackMutex_);
    repairStatusCallback_ = std::move(cb);
}
void UdpMediaChannel::setDropEventCallback(DropEventCallback cb) {
    std::lock_guard lock(callbackMutex_);
    dropEventCallback_ = std::move(cb);
}

bool UdpMediaChannel::activate(const std::string& host, std::uint16_t port, std::uint64_t sessionId,
                               const std::uint8_t token[32], const std::uint8_t salt[32], const std::uint8_t key[32],
                               bool audioRedundancy, bool frameRepair) {
    // Zero is the value sessionId_ holds when there is no session, so it cannot name a real one.
    if (sessionId == 0 || token == nullptr || salt == nullptr || key == nullptr) {
        appLog(stderr, "[UdpMedia] activate: invalid session parameters\n");
        return false;
    }
    // Must come before lifecycleMutex_ is taken: the background thread needs that mutex in stop(),
    // so joining it with the mutex held would deadlock.
    joinAsyncStop();
    std::lock_guard life(lifecycleMutex_);
    // The old session ends before anything below can fail, so a failed activation leaves no
    // earlier session running.
    teardownLocked();

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    // The lookup can block, and it does so with lifecycleMutex_ held, so a concurrent stop waits
    // for it. The AF_INET hint is what makes the copy into a sockaddr_in below valid.
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
        if (found) freeaddrinfo(found);
        appLog(stderr, "[UdpMedia] activate: getaddrinfo failed\n");
        return false;
    }
    sockaddr_in address{};
    std::memcpy(&address, found->ai_addr, sizeof address);
    freeaddrinfo(found);

    // Built in a local and moved into crypto_ once the socket is ready, so the failure returns up
    // to that point leave no keys in the channel.
    auto crypto = std::make_unique<udp::UdpCryptoSession>();
    if (!crypto->init(key, salt)) {
        appLog(stderr, "[UdpMedia] activate: crypto init failed\n");
        return false;
    }
    {
        std::lock_guard lock(socketMutex_);
        if (socket_ < 0) {
            const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (s < 0) {
                appLog(stderr, "[UdpMedia] socket() failed: %d\n", errno);
                return false;
            }
            // These are requests whose results are ignored; a smaller grant does not stop
            // activation, and reportReceiveBuffer logs what the kernel gave for receiving.
            int rcv = kReceiveBufferAsked, snd = kSendBuffer;
            setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
            setsockopt(s, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd);
            reportReceiveBuffer(s, receiveBufferReported_);
            // The drain loop relies on recvfrom failing with EAGAIN once the queue is empty. A
            // blocking socket would hang there, and a blocking sendto would stall with
            // socketMutex_ held.
            const int flags = fcntl(s, F_GETFL, 0);
            if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0) {
                appLog(stderr, "[UdpMedia] ioctlsocket(FIONBIO) failed: %d\n", errno);
                ::close(s);
                return false;
            }
            socket_ = s;
        }
        // If this fails wakeFd_ stays -1; the receive loop then polls the socket alone and notices
        // a stop when its 4 ms wait runs out.
        if (wakeFd_ < 0) wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        device_ = address;
        haveDevice_ = true;
    }
    {
        // Id, token and crypto session change under one lock, so a sender never pairs the token of
        // one session with the id of another.
        std::lock_guard lock(cryptoMutex_);
        sessionId_ = sessionId;
        std::memcpy(token_.data(), token, 32);
        crypto_ = std::move(crypto);
    }
    // This also clears the two feature flags and ends the handler's session, so the flags and
    // handler_.begin have to follow it.
    resetSessionState();
    audioRedundancy_ = audioRedundancy;
    frameRepair_ = frameRepair;
    // The handler belongs to the receive thread once that runs, so it is set up before the thread
    // exists.
    handler_.begin({sessionId, token_, audioRedundancy, frameRepair});
    sequence_.reset();
    active_ = true;
    activationMs_ = clock_();
    // Has to be true before the threads start, or receiveLoop would find it false and return at
    // once.
    running_ = true;
    // If the second thread cannot be created the first is already running; teardownLocked stops
    // and joins it and closes the socket.
    try {
        receiveThread_ = koc::platform::startThread([this] { receiveLoop(); });
        heartbeatThread_ = koc::platform::startThread([this] { heartbeatLoop(); });
    } catch (const std::system_error&) {
        appLog(stderr, "[UdpMedia] activate: thread creation failed\n");
        teardownLocked();
        return false;
    }
    appLogVerbose(stderr, "[UdpMedia] activated session=%llu\n", static_cast<unsigned long long>(sessionId));
    return true;
}

// The caller holds lifecycleMutex_. It is safe to call with nothing running: the wake, join and
// close steps are skipped and the state is merely cleared again. running_ goes false first, so
// that a woken thread sees the stop.
void UdpMediaChannel::teardownLocked() {
    const bool wasRunning = running_.exchange(false);
    active_ = false;
    if (wasRunning || receiveThread_.joinable() || heartbeatThread_.joinable()) {
        {
            std::lock_guard lock(socketMutex_);
            if (wakeFd_ >= 0) {
                const std::uint64_t one = 1;
                // The count is never read back, so the eventfd stays readable until it is closed
                // and the wake is not lost if the thread is not in poll yet.
                [[maybe_unused]] const auto n = ::write(wakeFd_, &one, sizeof one);
            }
        }
        {
            // Taking the mutex after running_ went false closes the gap between a waiter's check
            // under that mutex and its sleep, where a bare notify could be missed.
            std::lock_guard lock(heartbeatWakeMutex_);
            heartbeatWake_.notify_all();
        }
        if (receiveThread_.joinable()) receiveThread_.join();
        if (heartbeatThread_.joinable()) heartbeatThread_.join();
        closeSocket();
    }
    running_ = false;
    active_ = false;
    {
        std::lock_guard lock(cryptoMutex_);
        // The receive loop uses the crypto session through a raw pointer outside this lock, so it
        // may be destroyed only after the join above. Senders on other threads find crypto_ empty
        // in sealAndSend and give up.
        crypto_.reset();
        sessionId_ = 0;
        token_.fill(0);
    }
    {
        std::lock_guard lock(socketMutex_);
        device_ = {};
        haveDevice_ = false;
    }
    resetSessionState();
}

// This is the body of the background stop thread, so it must not call joinAsyncStop: the thread
// would be joining itself.
void UdpMediaChannel::stop() {
    std::lock_guard life(lifecycleMutex_);
    teardownLocked();
}

void UdpMediaChannel::deactivate() {
    joinAsyncStop();
    stop();
}

// A second call blocks until the previous background stop has finished. The join is needed because
// assigning to a std::thread that is still joinable terminates the process.
void UdpMediaChannel::stopAsync() {
    std::lock_guard lock(stopThreadMutex_);
    if (stopThread_.joinable()) stopThread_.join();
    stopThread_ = koc::platform::startThread([this] { stop(); });
}

void UdpMediaChannel::joinAsyncStop() {
    std::lock_guard lock(stopThreadMutex_);
    if (stopThread_.joinable()) stopThread_.join();
}

// Resetting both handles to -1 makes repeated calls harmless and lets activate open new ones.
void UdpMediaChannel::closeSocket() {
    std::lock_guard lock(socketMutex_);
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
}

// The socket is never bound explicitly, so the kernel picks the port at the first sendto; until
// then this gives 0 even though the socket is open.
std::uint16_t UdpMediaChannel::localPort() const {
    std::lock_guard lock(socketMutex_);
    if (socket_ < 0) return 0;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
    return ntohs(local.sin_port);
}

// Both threads must be stopped, since most of these fields have no lock. The acknowledgement
// fields are the exception: another thread may be waiting on them, so they change under ackMutex_
// and the waiters are woken.
void UdpMediaChannel::resetSessionState() {
    audioRedundancy_ = false;
    frameRepair_ = false;
    handler_.end();
    fileFrames_.clear();
    {
        std::lock_guard lock(ackMutex_);
        ackWaiting_ = ackReceived_ = false;
        ackFileId_ = ackOffset_ = 0;
        ackFrameSize_ = 0;
    }
    ackCv_.notify_all();
    // -1 means no round trip has been measured yet; pollRepairStatus then falls back to a fixed
    // time-out.
    srttMs_ = -1;
    rttVarMs_ = -1;
    for (auto* c : {&timeoutDrops_, &gapDrops_, &markerDrops_, &evictDrops_, &integrityDrops_, &fecRecovered_,
                    &foreignSource_, &repairRequestsSent_, &statusAttempted_, &statusSent_, &statusSendFailed_,
                    &heartbeatsSent_, &echoesReceived_, &reportsSent_})
        c->store(0);
    // Request ids start at 1 because sendRepairStatusRequest refuses 0.
    nextStatusRequestId_ = 1;
    pendingStatus_.clear();
    recentStatusSends_.clear();
    lastEchoMs_ = -1;
    lastAuthenticatedMs_ = -1;
    reportSeq_ = 0;
    lossRatio_ = 0;
    highLossStreak_ = 0;
    lossHistory_ = {};
    lossIndex_ = 0;
    lastFinishedVideoFrameId_ = 0;
    lastIntervalMs_ = 0;
    intervalBase_ = {};
}

// The lock is held across sendto so the descriptor cannot be closed and its number reused in
// mid-call. A full send buffer returns false and the datagram is dropped; nothing here queues or
// retries it.
bool UdpMediaChannel::sendDatagram(const std::vector<std::uint8_t>& d) {
    std::lock_guard lock(socketMutex_);
    if (socket_ < 0 || !haveDevice_) return false;
    return ::sendto(socket_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&device_), sizeof device_) ==
           static_cast<ssize_t>(d.size());
}

// Sealing and sending use separate locks, so two threads may put datagrams on the wire in a
// different order from their sequence numbers. True means the kernel took the whole datagram, not
// that it arrived.
bool UdpMediaChannel::sealAndSend(UdpPacketType type, const std::uint8_t* payload, std::size_t length,
                                  std::uint64_t sessionId) {
    // Keeps 32 bytes of the largest datagram free beyond the payload; an empty payload is refused
    // too.
    if (length == 0 || length + 32 > udp::kUdpMaxDatagramBytes) return false;
    std::optional<std::vector<std::uint8_t>> datagram;
    {
        std::lock_guard lock(cryptoMutex_);
        // The caller passes the id it built the payload for. If the session ended or was replaced
        // in between, the message is dropped rather than sealed under the new keys.
        if (!active_ || !crypto_ || sessionId != sessionId_) return false;
        datagram = udp::sealDatagram(*crypto_, sequence_, static_cast<std::uint8_t>(type), sessionId, payload, length);
    }
    return datagram && sendDatagram(*datagram);
}

bool UdpMediaChannel::sendRepairStatusRequest(std::uint32_t requestId, std::uint32_t frameId) {
    if (!active_ || !frameRepair_ || requestId == 0 || frameId == 0) return false;
    std::uint64_t sessionId;
    udp::UdpToken token;
    {
        // Both values are copied in one critical section so they belong to the same session. The
        // lock must be released before sealAndSend, which takes the same non-recursive mutex.
        std::lock_guard lock(cryptoMutex_);
        sessionId = sessionId_;
        token = token_;
    }
    const auto payload = udp::buildRepairStatusRequest(token, requestId, frameId);
    return sealAndSend(UdpPacketType::RepairStatusRequest, payload.data(), payload.size(), sessionId);
}

void UdpMediaChannel::receiveLoop() {
    koc::platform::nameThisThread("ko-udp-recv");
    Events events(*this);
    // The spare byte lets an oversized datagram show up as longer than the maximum; with an exact
    // buffer recvfrom would cut it to a legal length unnoticed.
    std::uint8_t buffer[udp::kUdpMaxDatagramBytes + 1];
    while (running_) {
        const std::int64_t now = clock_();
        events.nowMs = now;
        logIntervalStats(now);
        udp::UdpFrameAssembler& video = handler_.videoStore();
        if (active_) {
            std::uint64_t sessionId;
            udp::UdpToken token;
            {
                std::lock_guard lock(cryptoMutex_);
                sessionId = sessionId_;
                token = token_;
            }
            // The pass time is in milliseconds and the assembler takes microseconds, hence the
            // factor of 1000. A request that could not be sealed or sent is not counted.
            for (const udp::RepairRequest& r : video.collectRepairRequests(std::uint64_t(now) * 1000, srttMs_)) {
                const auto payload = udp::buildRepairRequest(token, r);
                if (!payload.empty() && sealAndSend(UdpPacketType::RepairRequest, payload.data(), payload.size(), sessionId))
                    ++repairRequestsSent_;
            }
        }
        pollRepairStatus(now);
        const std::uint64_t nowUs = steadyNowUs();
        // Expiry runs before the drop report and deliverReleased, so drops and any frames it
        // releases are handled in this pass instead of after the next wait.
        video.expireFrames(nowUs);
        if (const std::size_t ended = handler_.audioStore().expireFrames(nowUs))
            appLogVerbose(stderr, "[UdpMedia] audio frame incomplete, dropped=%zu\n", ended);
        reportFrameDrops(video.takeDropSummary());
        handler_.deliverReleased(true, events);
        handler_.deliverReleased(false, events);
        (void)handler_.audioStore().takeDropCount();  // audio drops are never reported
        // Everything before the next unfinished frame is done with, whether delivered or dropped:
        // if 58 is next, 57 is stored.
        lastFinishedVideoFrameId_ = video.nextUnfinishedFrameId() - 1;
        // The assembler keeps a running total, so it is stored rather than added.
        fecRecovered_ = video.fecRecoveredCount();

        int sock, wake;
        sockaddr_in device;
        {
            // The handles are copied so that poll and recvfrom run unlocked and other threads can
            // send meanwhile.
            std::lock_guard lock(socketMutex_);
            sock = socket_;
            wake = wakeFd_;
            device = device_;
        }
        if (sock < 0) return;
        pollfd fds[2] = {{sock, POLLIN, 0}, {wake, POLLIN, 0}};
        // A time-out or an error such as EINTR just starts the next pass, which does the timed
        // work again.
        if (::poll(fds, wake >= 0 ? 2 : 1, kReceiveWaitMs) <= 0) continue;
        if (!running_) return;
        const std::uint64_t drainStart = steadyNowUs();
        for (int i = 0; i < kMaxDrainDatagrams && running_; ++i) {
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(sock, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 0) break;  // EAGAIN: drained; any other error: next pass
            // An empty datagram is legal in UDP and does not mean end of stream, so the drain goes
            // on.
            if (n == 0) continue;
            // The source check comes before decryption, so traffic from elsewhere costs only a
            // counter.
            if (!udp::fromDeviceHost(from, device)) {
                ++foreignSource_;
                continue;
            }
            const std::uint64_t atUs = steadyNowUs();
            events.nowMs = std::int64_t(atUs / 1000);
            udp::UdpReceiveHandler::Result result;
            {
                // The crypto session lives until teardown, which joins this thread first; the
                // pointer is read under the mutex and opening uses its own context.
                udp::UdpCryptoSession* crypto;
                {
                    std::lock_guard lock(cryptoMutex_);
                    crypto = crypto_.get();
                }
                if (crypto == nullptr) {
                    const std::uint8_t type = n >= 4 ? buffer[3] : 0;
                    if (type == 1 || type == 5) return;
                    continue;
                }
                result = handler_.handleDatagram(*crypto, buffer, std::size_t(n), atUs, events);
            }
            // This ends the thread but leaves running_ true; the thread stays joinable until
            // teardownLocked collects it.
            if (result == udp::UdpReceiveHandler::Result::NoCrypto) return;
            if (result == udp::UdpReceiveHandler::Result::Authenticated) lastAuthenticatedMs_ = events.nowMs;
            // Tested after the datagram is handled, so a slow frame callback can overrun the limit
            // but a pass still makes progress.
            if (std::int64_t(steadyNowUs() - drainStart) >= kMaxDrainUs) break;
        }
    }
}

// Asks the device about frames the assembler puts forward, with at most two queries outstanding
// and four sent within a second.
void UdpMediaChannel::pollRepairStatus(std::int64_t now) {
    if (!frameRepair_) return;
    for (auto it = pendingStatus_.begin(); it != pendingStatus_.end();)
        it = it->second.second <= now ? pendingStatus_.erase(it) : std::next(it);
    while (!recentStatusSends_.empty() && now - recentStatusSends_.front() >= 1000) recentStatusSends_.pop_front();
    const std::int32_t srtt = srttMs_;
    // Three round trips plus 100 ms, held between 300 and 500 ms. A round trip of 80 ms gives 340;
    // 40 gives 220, raised to 300; 200 gives 700, cut to 500; no measurement gives 300.
    const std::int64_t timeout = std::clamp<std::int64_t>(srtt > 0 ? 3 * srtt + 100 : 300, 300, 500);
    // The tighter of the two limits wins. With one query pending and three sent in the last second
    // both leave one; with two pending the budget is 0 whatever the rate.
    const std::int64_t budget = std::min<std::int64_t>(std::max<std::int64_t>(2 - std::int64_t(pendingStatus_.size()), 0),
                                                       std::max<std::int64_t>(4 - std::int64_t(recentStatusSends_.size()), 0));
    if (budget == 0) return;
    udp::UdpFrameAssembler& video = handler_.videoStore();
    const std::uint64_t nowUs = std::uint64_t(now) * 1000;
    for (std::uint32_t frameId : video.takeRepairStatusCandidates(nowUs, srtt, std::size_t(budget))) {
        if (!video.markRepairStatusRequested(frameId, now + timeout)) continue;
        // The 32-bit counter wraps to 0 after its highest value, and 0 is not a valid request id.
        if (nextStatusRequestId_ == 0) nextStatusRequestId_ = 1;
        const std::uint32_t requestId = nextStatusRequestId_++;
        ++statusAttempted_;
        if (sendRepairStatusRequest(requestId, frameId)) {
            ++statusSent_;
            // The entry outlives the frame's own deadline by a second so a late reply can still be
            // matched. With a time-out of 340 ms at time 10000, the frame's deadline is 10340 and
            // the entry goes at 11340. Until then it holds one of the two slots, unless a reply of
            // state 3 or higher removes it.
            pendingStatus_[requestId] = {frameId, now + timeout + 1000};
            recentStatusSends_.push_back(now);
        } else {
            ++statusSendFailed_;
            // No answer can come for a query that was not sent, so the frame is given up now
            // instead of waiting for the deadline.
            video.abandonFrame(frameId, nowUs);
        }
    }
}

// Replies are matched by request id; one that is unknown or has expired is ignored. States below 3
// leave the entry in place so a further reply can follow, 3 closes it, and 4 or more also gives up
// the frame.
void UdpMediaChannel::onRepairStatusReply(const udp::RepairStatusReply& reply, std::int64_t now) {
    const auto it = pendingStatus_.find(reply.requestId);
    if (it == pendingStatus_.end() || it->second.first == 0) return;
    const std::uint32_t frameId = it->second.first;
    // Frame id 0 in a reply is accepted as unspecified. The callback gets the id from the pending
    // table, so it sees the frame that was asked about.
    if (reply.frameId != 0 && reply.frameId != frameId) return;
    bool abandoned = false;
    if (reply.state >= 4) abandoned = handler_.videoStore().abandonFrame(frameId, std::uint64_t(now) * 1000);
    if (reply.state >= 3) pendingStatus_.erase(it);
    // If the assembler did not abandon the frame on this reply, the callback is not told of a
    // failure.
    if (reply.state >= 4 && !abandoned) return;
    RepairStatusCallback cb;
    {
        std::lock_guard lock(callbackMutex_);
        cb = repairStatusCallback_;
    }
    if (cb) cb({reply.requestId, reply.state, frameId, reply.pts});
    appLogVerbose(stderr, "[UdpMedia] frame repair status request=%u state=%u frame=%u pts=%llu\n", reply.requestId,
                  unsigned(reply.state), reply.frameId, static_cast<unsigned long long>(reply.pts));
}

// Reached from the sweep in receiveLoop and from the handler's drop event. An empty summary
// returns early, so the owner's callback runs only when something was dropped.
void UdpMediaChannel::reportFrameDrops(const udp::DropEventSummary& s) {
    if (s.empty()) return;
    timeoutDrops_ += s.timeout;
    gapDrops_ += s.gap;
    markerDrops_ += s.marker;
    evictDrops_ += s.evict;
    integrityDrops_ += s.integrity;
    appLogVerbose(stderr, "[UdpMedia] frame drops: marker=%zu gap=%zu timeout=%zu evict=%zu integrity=%zu\n",
                  std::size_t(s.marker), std::size_t(s.gap), std::size_t(s.timeout), std::size_t(s.evict),
                  std::size_t(s.integrity));
    const udp::UdpFrameAssembler& video = handler_.videoStore();
    // The records are taken even when verbose logging is off; only their formatting is skipped.
    for (const udp::FrameDropRecord& r : handler_.videoStore().takeDropRecords()) {
        if (!verboseLoggingEnabled()) break;
        std::string missing;
        for (std::uint16_t m : r.missing) {
            // The list stops growing at 56 characters. One more entry adds at most six, a comma
            // and five digits, so the text ends at 61 at the longest.
            if (missing.size() >= 56) break;
            missing += (missing.empty() ? "" : ",") + std::to_string(m);
        }
        if (missing.size() > 63) missing.resize(63);
        const auto& c = video.counters();
        appLogVerbose(stderr,
                      "[DIAG:Udp] dropped frame id=%u %u/%u chunks age=%lldms idle=%lldms reason=%s fec=%d k=%u "
                      "missing=[%s] nackAge=%lld/%lld hi=%u seen=%d tail=%d parity=%d unknownBlocks=%u doneBlocks=%u "
                      "repair=%d (cum: marker=%llu gapTO=%llu partTO=%llu evict=%llu)\n",
                      r.frameId, unsigned(r.received), unsigned(r.chunks), static_cast<long long>(r.ageMs),
                      static_cast<long long>(r.idleMs), udp::frameDropReasonWord(std::uint8_t(r.reason)), int(r.fec),
                      unsigned(r.k), missing.c_str(), static_cast<long long>(r.firstRequestAgeMs),
                      static_cast<long long>(r.lastRequestAgeMs), unsigned(r.highestIndex), int(r.seen), int(r.tail),
                      int(r.parity), unsigned(r.unknownBlocks), unsigned(r.doneBlocks), int(r.repairQueried),
                      static_cast<unsigned long long>(c.marker), static_cast<unsigned long long>(c.gapTO),
                      static_cast<unsigned long long>(c.partTO), static_cast<unsigned long long>(c.evict));
    }
    std::fflush(stderr);
    DropEventCallback cb;
    {
        std::lock_guard lock(callbackMutex_);
        cb = dropEventCallback_;
    }
    if (cb) cb(s);
}

// Runs the owner's callback on the receive thread, so time spent there delays draining the socket.
// Without a callback the frame is discarded.
void UdpMediaChannel::deliverFrame(bool video, udp::CompletedFrame&& f) {
    FrameCallback cb;
    {
        std::lock_guard lock(callbackMutex_);
        cb = video ? videoCallback_ : audioCallback_;
    }
    if (!cb) return;
    session::BinaryFrame frame;
    frame.frameId = f.frameId;
    frame.pts = f.pts;
    frame.timing = f.timing;
    frame.timing.pts = f.pts;
    frame.timing.frameId = f.frameId;
    // The size has to be read before the payload is moved out below, or it would no longer be
    // reliable.
    frame.timing.payloadBytes = static_cast<std::uint32_t>(f.payload.size());
    frame.timing.handedOverUs = steadyNowUs();
    frame.payload = std::move(f.payload);
    // The frame is a local passed by reference; a callback that keeps the data must copy it.
    cb(frame);
}

// Rebuilds a file frame from pieces that may arrive in any order. The fields read here are the
// file id at byte 8, offset at 16, frame size at 24, piece index at 28 and count at 30, with data
// from byte 32; hence the minimum of 33 bytes.
void UdpMediaChannel::onFileFramePiece(const std::uint8_t* p, std::size_t length, std::int64_t now) {
    if (length < 33) return;
    const std::uint64_t fileId = udp::loadLe64(p + 8), offset = udp::loadLe64(p + 16);
    const std::uint32_t size = udp::loadLe32(p + 24);
    const std::uint16_t index = udp::loadLe16(p + 28), count = udp::loadLe16(p + 30);
    // The count must equal the size divided by 1000, rounded up. A frame of 2500 bytes needs three
    // pieces, with indexes 0 to 2.
    if (fileId == 0 || size < kMinFileFrame || size > kMaxFileFrame || count != (size + kFilePiece - 1) / kFilePiece ||
        index >= count)
        return;
    // All pieces are full except perhaps the last: for 2500 bytes, index 2 carries 500. Requiring
    // this exact length keeps the copy below inside the frame buffer.
    const std::size_t pieceBytes = std::min<std::size_t>(size - kFilePiece * index, kFilePiece);
    if (length != 32 + pieceBytes) return;
    // Partial frames with no piece for over two seconds are removed before the limit of four is
    // tested, so abandoned ones do not block new ones. The sweep has no timer; it runs when a
    // well-formed piece arrives.
    for (auto it = fileFrames_.begin(); it != fileFrames_.end();)
        it = now - it->second.lastPieceMs > 2000 ? fileFrames_.erase(it) : std::next(it);
    const auto key = std::make_pair(fileId, offset);
    auto it = fileFrames_.find(key);
    if (it == fileFrames_.end()) {
        // At most four frames are assembled at once, which bounds the buffers to about 1 MiB.
        // Pieces of a fifth are dropped until a slot is free.
        if (fileFrames_.size() >= 4) return;
        FileFrameEntry e;
        e.frameSize = size;
        e.pieceCount = count;
        e.createdMs = now;
        e.frame.assign(size, 0);
        e.received.assign(count, 0);
        it = fileFrames_.emplace(key, std::move(e)).first;
    }
    FileFrameEntry& e = it->second;
    e.lastPieceMs = now;
    // The buffers were sized by the first piece, so a piece that disagrees could index past them.
    // The whole partial frame is thrown away, as there is no telling which piece was right.
    if (e.frameSize != size || e.pieceCount != count) {
        fileFrames_.erase(it);
        return;
    }
    std::uint8_t* at = e.frame.data() + kFilePiece * index;
    // An identical repeat is ignored and not counted, so it cannot complete a frame early; one
    // with different bytes discards the partial frame.
    if (e.received[index]) {
        if (std::memcmp(at, p + 32, pieceBytes) != 0) fileFrames_.erase(it);
        return;
    }
    std::memcpy(at, p + 32, pieceBytes);
    e.received[index] = 1;
    ++e.piecesReceived;
    e.bytesReceived += pieceBytes;
    if (e.piecesReceived < e.pieceCount) return;
    const std::vector<std::uint8_t>& f = e.frame;
    // The finished frame carries its own header: a four-byte tag, the payload length, then file id
    // and offset. Length plus 24 must equal the frame size, added in 64 bits so that it cannot
    // wrap, and both ids must match those on the pieces.
    const bool sound = e.bytesReceived == size && std::memcmp(f.data(), "CLFT", 4) == 0 &&
                       std::uint64_t(udp::loadLe32(f.data() + 4)) + 24 == size && udp::loadLe64(f.data() + 8) == fileId &&
                       udp::loadLe64(f.data() + 16) == offset;
    // The check above reads through a reference into this entry, so it has to be finished before
    // the buffer is moved out and the entry erased.
    std::vector<std::uint8_t> frame = std::move(e.frame);
    fileFrames_.erase(it);
    if (!sound) return;
    bool accepted = false;
    {
        // Unlike the other callbacks this one is called with its mutex held, so it must not try to
        // take that mutex itself. With none installed the frame is not accepted and no
        // acknowledgement goes out.
        std::lock_guard lock(fileFrameCallbackMutex_);
        if (fileFrameCallback_) accepted = fileFrameCallback_(std::move(frame));
    }
    if (accepted) {
        std::uint64_t sessionId;
        {
            std::lock_guard lock(cryptoMutex_);
            sessionId = sessionId_;
        }
        sendFileFrameAck(fileId, offset, size, sessionId);
        lastAuthenticatedMs_ = now;
    }
}

// Builds the 28-byte acknowledgement: the first 8 bytes of the token, then file id, offset and
// frame size at the same positions as in a piece.
void UdpMediaChannel::sendFileFrameAck(std::uint64_t fileId, std::uint64_t offset, std::uint32_t frameSize,
                                       std::uint64_t sessionId) {
    if (!active_ || fileId == 0 || frameSize < kMinFileFrame || frameSize > kMaxFileFrame) return;
    std::array<std::uint8_t, 28> p{};
    {
        std::lock_guard lock(cryptoMutex_);
        // The token is copied only if the session is still the caller's; sealAndSend checks the id
        // again because the lock is released in between.
        if (sessionId != sessionId_) return;
        std::memcpy(p.data(), token_.data(), 8);
    }
    udp::storeLe64(p.data() + 8, fileId);
    udp::storeLe64(p.data() + 16, offset);
    udp::storeLe32(p.data() + 24, frameSize);
    sealAndSend(UdpPacketType::FileFrameAck, p.data(), p.size(), sessionId);
}

// File id, offset and size must all match the frame being waited for, so a late acknowledgement of
// an earlier one does not end the wait. With nobody waiting it is ignored.
void UdpMediaChannel::onFileFrameAck(const std::uint8_t* p, std::size_t length) {
    if (length != 28) return;
    std::lock_guard lock(ackMutex_);
    if (ackWaiting_ && udp::loadLe64(p + 8) == ackFileId_ && udp::loadLe64(p + 16) == ackOffset_ &&
        udp::loadLe32(p + 24) == ackFrameSize_) {
        ackReceived_ = true;
        ackCv_.notify_all();
    }
}

// The values fill the struct by position and nearly all have the same type, so this order must
// follow the declaration; a swap would compile unnoticed. Each is loaded on its own, so the counts
// may be from slightly different moments.
UdpMediaChannel::Counters UdpMediaChannel::counters() const {
    const auto& h = handler_.counters();
    return {h.videoFramesDelivered.load(), h.audioFramesDelivered.load(), h.audioRedRecovered.load(),
            h.decryptFailures.load(), h.replayRejected.load(), h.wrongSession.load(), foreignSource_.load(),
            timeoutDrops_.load(), gapDrops_.load(), markerDrops_.load(), evictDrops_.load(), integrityDrops_.load(),
            fecRecovered_.load(), repairRequestsSent_.load(), statusAttempted_.load(), statusSent_.load(),
            statusSendFailed_.load(), heartbeatsSent_.load(), echoesReceived_.load(), reportsSent_.load(),
            rttVarMs_.load()};
}

}  // namespace koc
