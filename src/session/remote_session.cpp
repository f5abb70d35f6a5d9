/*
 * Runs one control session over a transport: connect waits for the server info, passes the version
 * gate, sends AUTH and starts the ping thread, while received bytes go through the splitter to the
 * message and frame callbacks. mutex_ guards the state of the attempt, and cancelled_ is how a
 * disconnect or a lost link ends a connect that is still waiting. Callbacks are copied under
 * mutex_ and called after its release, so they can take it again. The input and clipboard threads
 * last as long as the object, the ping thread for one connection.
 */
#include "session/remote_session.h"

#include <algorithm>
#include <chrono>

#include "base/json.h"
#include "base/log.h"
#include "session/steady_clock.h"
#include "platform/thread_start.h"

namespace koc::session {
namespace {

constexpr auto kServerInfoWait = std::chrono::seconds(5);

std::string boolNumber(bool v) { return v ? "1" : "0"; }

}  // namespace

RemoteSession::RemoteSession(ITransport& transport) : transport_(transport) {
    inputThread_ = koc::platform::startThread([this] { inputDispatchLoop(); });
    try {
        clipThread_ = koc::platform::startThread([this] { clipboardTextLoop(); });
    } catch (...) {
        // A constructor that throws gets no destructor call, so the input thread already running
        // must be stopped here.
        stopInputDispatch();
        throw;
    }
    transport_.setOnData([this](const std::uint8_t* b, std::size_t n) { onBytes(b, n); });
    transport_.setOnState([this](ConnState s) { onTransportState(s); });
}

RemoteSession::~RemoteSession() {
    // Comes first because it may wait for an input send in progress, which needs the input thread
    // still running.
    disconnect();
    transport_.setOnData({});
    transport_.setOnState({});
    stopClipboardThread();
    stopInputDispatch();
}

template <typename Callback>
void RemoteSession::replaceCallback(Callback& slot, Callback callback) {
    // A delivery that copied the old callback before this lock may still call it after the
    // replacement.
    std::lock_guard lock(mutex_);
    slot = std::move(callback);
}

void RemoteSession::setOnStateChanged(StateCallback callback) { replaceCallback(onStateChanged_, std::move(callback)); }
void RemoteSession::setOnMessage(MessageCallback callback) { replaceCallback(onMessage_, std::move(callback)); }
void RemoteSession::setOnVideoFrame(FrameCallback callback) { replaceCallback(onVideoFrame_, std::move(callback)); }
void RemoteSession::setOnAudioFrame(FrameCallback callback) { replaceCallback(onAudioFrame_, std::move(callback)); }

ServerInfo RemoteSession::serverInfo() const {
    std::lock_guard lock(mutex_);
    return serverInfo_;
}

VersionGateResult RemoteSession::gateResult() const {
    std::lock_guard lock(mutex_);
    return gateResult_;
}

// Stores a fresh, unused ticket without switching the mode on. No lock is taken, so it must not
// run alongside connect.
void RemoteSession::setCrossNetTicket(std::string_view sessionId, std::string_view sessionToken) {
    sessionId_ = sessionId;
    sessionToken_ = sessionToken;
    hasTicket_ = true;
    ticketUsed_ = false;
}

void RemoteSession::clearCrossNetTicket() {
    sessionId_.clear();
    sessionToken_.clear();
    crossNetMode_.store(false);
    hasTicket_ = false;
    ticketUsed_ = false;
}

// Builds the AUTH body for the current mode: session id and token for crossnet, otherwise the
// pairing code. Values that vary as text go through jsonQuoted, so quotes or line feeds in them
// cannot break the line.
std::string RemoteSession::authBody() {
    const VersionMetadata& local = localVersionMetadata();
    std::string body = "{";
    if (crossNetMode_.load()) {
        body += "\"mode\":\"crossnet\",\"sessionId\":" + jsonQuoted(sessionId_.view()) +
                ",\"sessionToken\":" + jsonQuoted(sessionToken_.view());
    } else {
        body += "\"code\":" + jsonQuoted(pairingCode_.view());
    }
    if (preferHevc_.load()) body += ",\"codec\":\"hevc\"";
    body += ",\"multiDisplay\":1,\"multiStream\":1,\"clientPlatform\":\"windows\","
            "\"clientDeviceType\":\"windows_ko_client\",\"clientApp\":\"sarveth_windows\"";
    if (!crossNetMode_.load()) body += ",\"cursorStyle\":1";
    body += ",\"sessionEnd\":1,\"tcpAudio\":1,\"tcpMux\":1,\"clipText\":1,\"clipTextMax\":" +
            std::to_string(kClipTextMaxBytes) + ",\"versionNegotiation\":1,\"clientVersion\":" +
            jsonQuoted(local.version) + ",\"minServerVersion\":" + jsonQuoted(local.minimumPeerVersion) +
            ",\"recommendedServerVersion\":" + jsonQuoted(local.recommendedPeerVersion) + "}";
    return body;
}

// Returns 0 once AUTH was handed to the transport and the link still stands, not once the device
// accepted it; the transport's own code if it cannot connect; -2 if the attempt ends later.
int RemoteSession::connect(const std::string& host, std::uint16_t port) {
    {
        std::lock_guard lock(mutex_);
        // Cleared before the transport connects, because the server info may arrive before that
        // call returns and a later clear would wipe it.
        serverInfo_ = ServerInfo{};
        clipTextLimit_.store(0);
        serverInfoReceived_ = cancelled_ = authSent_ = false;
        gateResult_ = VersionGateResult{};
        authenticated_.store(false);
        running_.store(false);
        hevcActive_.store(false);
        cursorStyleActive_.store(false);
    }
    const int rc = transport_.connect(host, port);
    if (rc != 0) return rc;
    // Starts the silence measurement afresh, so a stamp from an earlier connection cannot count
    // against this one.
    lastReceiveMs_.store(steadyNowMs());

    const bool crossNet = crossNetMode_.load();
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + kServerInfoWait;
    changed_.wait_until(lock, deadline, [&] { return serverInfoReceived_ || cancelled_; });
    // Tested before the server info, so a cancelled attempt stops even when the info has arrived
    // as well.
    if (cancelled_) {
        lock.unlock();
        if (crossNet) appLog(stderr, "[CrossNet] phase=connect_cancelled_before_auth\n");
        return -2;
    }
    if (!serverInfoReceived_) {
        running_.store(false);
        cancelled_ = true;
        // deliverSynthetic takes mutex_ itself, so holding it here would deadlock.
        lock.unlock();
        if (crossNet) appLog(stderr, "[CrossNet] phase=server_info_timeout\n");
        deliverSynthetic("VERSION_GATE", R"({"level":"rejected","reason":"serverInfoTimeout"})");
        transport_.close();
        return -2;
    }
    gateResult_ = evaluateVersionGate(localVersionMetadata(), serverMetadataOf(serverInfo_), serverInfo_.versionMode);
    if (gateResult_.level == kGateLevelRejected) {
        // A copy, because disconnect may reset gateResult_ as soon as the lock is released.
        const VersionGateResult gate = gateResult_;
        running_.store(false);
        cancelled_ = true;
        lock.unlock();
        deliverSynthetic("VERSION_GATE", std::string(R"({"level":"rejected","reason":")") +
                                             versionStatusName(gate.status) + R"(","upgradeTarget":")" +
                                             gate.upgradeTarget + R"(","requiredVersion":")" + gate.requiredVersion +
                                             R"(","recommendedVersion":")" + gate.recommendedVersion + "\"}");
        if (crossNet) appLog(stderr, "[CrossNet] phase=version_gate_rejected\n");
        transport_.close();
        return -2;
    }
    // Set before AUTH goes out, since the reply can reach another thread before send returns.
    authSent_ = true;
    lock.unlock();

    // A ticket serves one AUTH; another attempt in this mode needs setCrossNetTicket again.
    if (crossNet && (!hasTicket_ || ticketUsed_)) {
        transport_.close();
        return -2;
    }
    const std::string body = authBody();
    // Marked even if the send then fails. The send result is ignored; the check under the lock
    // below decides the outcome.
    if (crossNet) ticketUsed_ = true;
    (void)send("AUTH", body);

    if (pingThread_.joinable()) {  // only when disconnect was skipped since the last connect
        pingRunning_.store(false);
        {
            std::lock_guard pingLock(pingMutex_);
            pingWake_.notify_all();
        }
        pingThread_.join();
    }
    lock.lock();
    // Check and start share mutex_ with the code that ends an attempt: a loss is either seen here
    // or clears pingRunning_ after it was set, so no ping thread outlives it unnoticed.
    if (!cancelled_ && transport_.isConnected()) {
        pingRunning_.store(true);
        pingThread_ = koc::platform::startThread([this] { pingLoop(); });
        return 0;
    }
    lock.unlock();
    if (crossNet) appLog(stderr, "[CrossNet] phase=connect_cancelled_after_auth_send\n");
    return -2;
}

// Joins the ping thread, so it must not be called on that thread, for example from the state
// callback that endSilentConnection triggers.
void RemoteSession::disconnect() {
    clipGeneration_.fetch_add(1);
    {
        std::lock_guard lock(clipLock_);
        clipWake_.notify_all();
    }
    clipTextLimit_.store(0);
    {
        std::lock_guard lock(mutex_);
        pingRunning_.store(false);
        endAttemptLocked();
    }
    {
        // pingLoop tests the flag while holding this mutex. Taking it between the store and the
        // notify means the loop either sees the flag or is already waiting; otherwise the wake
        // could be lost and the join would last until the next deadline.
        std::lock_guard lock(pingMutex_);
        pingWake_.notify_all();
    }
    if (pingThread_.joinable()) pingThread_.join();
    transport_.close();
    clearCrossNetTicket();
    {
        std::unique_lock lock(inputSendLock_);
        inputQueue_.reset();
        inputDropTotal_.store(0);
        // Comes after the transport close, which releases a sender blocked on a full link; the
        // other order could wait for it indefinitely.
        inputSendIdle_.wait(lock, [&] { return !inputSendBusy_; });
    }
    srttMs_.store(-1);
    // Half a record left in the buffer would otherwise be joined to the first bytes of the next
    // connection.
    splitter_.reset();
    {
        // A transfer of this connection must not be continued (or completed) by the next one.
        std::lock_guard lock(incomingClipLock_);
        resetIncomingClipText(incoming_);
    }
    std::lock_guard lock(mutex_);
    serverInfoReceived_ = false;
    serverInfo_ = ServerInfo{};
    gateResult_ = VersionGateResult{};
}

// Caller holds mutex_. The notify wakes a connect waiting for the server info, which then sees
// cancelled_ and gives up.
void RemoteSession::endAttemptLocked() {
    cancelled_ = true;
    authSent_ = false;
    authenticated_.store(false);
    running_.store(false);
    hevcActive_.store(false);
    cursorStyleActive_.store(false);
    changed_.notify_all();
}

// May run several times for one loss, so each step can be repeated. It stops the ping thread
// without joining it, because it can be running on that very thread.
void RemoteSession::onTransportState(ConnState state) {
    if (state != ConnState::Connected) {
        {
            std::lock_guard lock(mutex_);
            endAttemptLocked();
            pingRunning_.store(false);
        }
        {
            std::lock_guard lock(pingMutex_);
            pingWake_.notify_all();
        }
        std::lock_guard lock(inputSendLock_);
        inputQueue_.reset();
        inputDropTotal_.store(0);
    }
    StateCallback callback;
    {
        std::lock_guard lock(mutex_);
        callback = onStateChanged_;
    }
    if (callback) callback(state, state == ConnState::Connected ? "TCP connected" : "TCP disconnected");
}

void RemoteSession::onBytes(const std::uint8_t* bytes, std::size_t length) {
    // Any bytes count as a sign of life, even part of a record.
    lastReceiveMs_.store(steadyNowMs());
    splitSessionStream(
        splitter_, bytes, length, [this](ProtocolMessage&& m) { handleMessage(std::move(m)); },
        [this](BinaryFrame&& f) { deliverFrame(f, true); }, [this](BinaryFrame&& f) { deliverFrame(f, false); });
}

void RemoteSession::deliverFrame(const BinaryFrame& frame, bool video) {
    // Media that arrives before authentication or after the attempt has ended is dropped.
    if (!authenticated_.load() || !running_.load()) return;
    FrameCallback callback;
    {
        std::lock_guard lock(mutex_);
        callback = video ? onVideoFrame_ : onAudioFrame_;
    }
    if (callback) callback(frame);
}

void RemoteSession::deliverMessage(const ProtocolMessage& message) {
    MessageCallback callback;
    {
        std::lock_guard lock(mutex_);
        callback = onMessage_;
    }
    if (callback) callback(message);
}

// Hands a locally made message to the same callback as device messages, on the caller's thread.
void RemoteSession::deliverSynthetic(std::string type, std::string body) {
    deliverMessage(ProtocolMessage{std::move(type), std::move(body)});
}

// True only when the transport took the whole line. There is no authentication check, as AUTH
// itself goes this way.
bool RemoteSession::send(std::string_view type, std::string_view payload) {
    const std::string line = formatMessageLine(type, payload);
    return transport_.send(reinterpret_cast<const std::uint8_t*>(line.data()), line.size(), true) ==
           static_cast<int>(line.size());
}

bool RemoteSession::sendIfAuthenticated(std::string_view type, std::string_view payload) {
    if (!authenticated_.load() || !running_.load()) return false;
    return send(type, payload);
}

// Id 0 is refused. Id 7 on stream 1 gives {"requestId":"7","stream":1}; stream 0 is left out.
bool RemoteSession::requestKeyFrame(std::uint32_t requestId, std::int32_t stream) {
    if (requestId == 0) return false;
    std::string body = "{\"requestId\":\"" + std::to_string(requestId) + "\"";
    if (stream != 0) body += ",\"stream\":" + std::to_string(stream);
    body += "}";
    return send("IDRREQ", body);
}

bool RemoteSession::sendUdpEnableRequest(std::int32_t probeRttMs, std::uint64_t attemptId, bool shortFecTail,
                                         bool fecBlocks, bool audioRed, bool frameRepair, bool recoveryStatus,
                                         bool mediaCommit, std::int32_t stream) {
    // The attempt id is quoted because JSON readers that store numbers as doubles lose precision
    // above 2^53.
    std::string body = "{\"probeRttMs\":" + std::to_string(probeRttMs) + ",\"attemptId\":\"" +
                       std::to_string(attemptId) + "\",\"shortFecTail\":" + boolNumber(shortFecTail) +
                       ",\"fecBlocks\":" + boolNumber(fecBlocks) + ",\"audioRed\":" + boolNumber(audioRed) +
                       ",\"frameRepair\":" + boolNumber(frameRepair) + ",\"recoveryStatus\":" +
                       boolNumber(recoveryStatus) + ",\"mediaCommit\":" + boolNumber(mediaCommit);
    if (stream != 0) body += ",\"stream\":" + std::to_string(stream);
    body += "}";
    return send("UDP_ENABLE_REQ", body);
}

void RemoteSession::pingLoop() {
    using std::chrono::milliseconds;
    std::int64_t nextPingMs = steadyNowMs() + kPingInterval.count();
    while (pingRunning_.load()) {
        // Wakes for the next ping, or sooner when the silence would reach its limit first.
        std::int64_t wakeMs = nextPingMs;
        // With a ping due at 9000 and the silence limit reached at 8200, the loop wakes at 8200.
        if (isAuthenticated()) wakeMs = std::min(wakeMs, lastReceiveMs_.load() + kSilenceLimit.count());
        {
            std::unique_lock lock(pingMutex_);
            // Valid only while steadyNowMs counts milliseconds of this same clock from its epoch.
            const auto deadline = std::chrono::steady_clock::time_point(milliseconds(wakeMs));
            if (pingWake_.wait_until(lock, deadline, [&] { return !pingRunning_.load(); })) return;
        }
        const std::int64_t now = steadyNowMs();
        // Read after the flag: the receive thread stamps the bytes of AUTH_OK before it
        // authenticates, so an authenticated session never sees a stamp older than that.
        if (isAuthenticated()) {
            // Measured again after the wait, since bytes received meanwhile move the limit further
            // out.
            const std::int64_t silentMs = now - lastReceiveMs_.load();
            if (silentMs >= kSilenceLimit.count()) {
                endSilentConnection(silentMs);
                return;
            }
        }
        // An early wake for a limit that has since moved goes round again without sending a ping
        // ahead of time.
        if (now < nextPingMs) continue;
        // Counted from now, not from the missed time, so a late wake does not cause a burst of
        // pings.
        nextPingMs = now + kPingInterval.count();
        if (transport_.isConnected()) (void)send("PING", "{\"ts\":" + std::to_string(now) + "}");
    }
}

void RemoteSession::endSilentConnection(std::int64_t silentMs) {
    appLog(stderr, "[Session] nothing received from the device for %lld ms; the connection counts as lost\n",
           static_cast<long long>(silentMs));
    // Reported as the transport reports a broken connection; the close that follows ends the
    // socket (and wakes a sender stuck on the full link), and its Closed reports repeat the end.
    onTransportState(ConnState::Lost);
    transport_.close();
}

}  // namespace koc::session
