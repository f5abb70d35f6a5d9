/*
 * Moves the media stream from TCP to UDP when the path allows it, and back again. A negotiation
 * thread probes the path, records a random attempt id and sends the enable request; the answer
 * enters through handleMessage, which matches it to that attempt, derives the key and activates
 * the channel. Raising generation_ makes work in flight stale, so each long step compares its
 * saved generation again afterwards. mutex_ joins those checks to the pending ids and the switch
 * to UDP. Failed attempts set growing waits that launchNegotiation respects.
 */
#include "udp/kop_session_runtime.h"

#include <chrono>
#include <system_error>

#include "base/json.h"
#include "base/log.h"
#include "platform/secure_random.h"
#include "udp/udp_crypto.h"

namespace koc {

namespace {

constexpr std::int64_t kFallbackHoldMs = 60'000;
constexpr std::int32_t kInitialBackoffS = 30, kMaxBackoffS = 300;
// 30 polls of 100 ms give the device about 3 s to answer.
constexpr int kAckPolls = 30;
constexpr auto kAckPoll = std::chrono::milliseconds(100);

const char* channelName(MediaChannel c) { return c == MediaChannel::Udp ? "UDP" : "TCP"; }

}  // namespace

UdpSessionMaterial::~UdpSessionMaterial() { session::wipeBytes(key.data(), key.size()); }

// A steady clock keeps the waits independent of changes to the wall clock.
std::int64_t KopSessionRuntime::Config::defaultNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::optional<std::uint32_t> KopSessionRuntime::Config::defaultRandom32() { return platform::secureRandom32(); }

std::optional<std::uint64_t> parseDecimalU64(std::string_view text) {
    // 20 digits is the length of the largest 64-bit value, 18446744073709551615. Leading zeros are
    // allowed within that length.
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = std::uint64_t(c - '0');
        // Refuses overflow before it happens: after 1844674407370955161 a final 5 still fits, a 6
        // does not.
        if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

std::optional<std::array<std::uint8_t, 32>> parseHex32(std::string_view text) {
    // With the length fixed, the highest index read below is 2 * 31 + 1 = 63.
    if (text.size() != 64) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::array<std::uint8_t, 32> out{};
    for (std::size_t i = 0; i < 32; ++i) {
        const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = std::uint8_t(hi << 4 | lo);
    }
    return out;
}

KopSessionRuntime::KopSessionRuntime(const Config& config) : config_(config) {}

KopSessionRuntime::~KopSessionRuntime() { stop(); }

// Applies the current delay and then doubles it for the next failure: 30, 60, 120, 240 and then
// 300 s.
void KopSessionRuntime::backOff() {
    backoffUntilMs_ = config_.nowMs() + std::int64_t(backoffSeconds_) * 1000;
    backoffSeconds_ = std::min(2 * backoffSeconds_.load(), kMaxBackoffS);
}

// Clears the hold and the failure count but not backoffUntilMs_, so a wait still running delays
// this launch too; reset clears it.
void KopSessionRuntime::start(const std::string& host, std::uint16_t port) {
    host_ = host;
    port_ = port;
    fallbackSuppressed_ = false;
    failureCount_ = 0;
    noRetryBeforeMs_ = 0;
    backoffSeconds_ = kInitialBackoffS;
    launchNegotiation();
}

void KopSessionRuntime::joinNegotiation() {
    if (thread_.joinable()) thread_.join();
}

void KopSessionRuntime::launchNegotiation() {
    if (!config_.signaling || !config_.channel || channelState_ != MediaChannel::Tcp || fallbackSuppressed_) return;
    if (config_.nowMs() < noRetryBeforeMs_) return;
    if (negotiating_ || port_ == 0) return;
    if (config_.nowMs() < backoffUntilMs_) return;
    // The previous thread may still be finishing its probe or a poll sleep, so this can block.
    // Without the join, assigning to a joinable std::thread would terminate the process.
    joinNegotiation();
    const std::string host = host_;
    const std::uint16_t port = port_;
    const std::uint64_t generation = generation_;
    // Set before the thread starts, because the thread gives up when it finds the flag cleared.
    negotiating_ = true;
    try {
        thread_ = config_.startThread([this, host, port, generation] { negotiationThread(host, port, generation); });
    } catch (const std::system_error&) {
        // Without a thread nobody owns the attempt: never stay marked as negotiating.
        appLog(stderr, "[UdpMedia] negotiation thread creation failed\n");
        negotiating_ = false;
        backOff();
    }
}

void KopSessionRuntime::negotiationThread(std::string host, std::uint16_t port, std::uint64_t g) {
    const UdpProbeResult probe = config_.channel->probe(host, port, &generation_, g);
    if (stopping_) {
        negotiating_ = false;
        return;
    }
    // The flag needs no clearing here: whoever raises the generation clears it as well.
    if (generation_ != g || !negotiating_) return;
    if (!probe.ok) {
        backOff();
        negotiating_ = false;
        return;
    }
    if (channelState_ == MediaChannel::Udp || !config_.signaling->isConnected() || !negotiating_) {
        negotiating_ = false;
        return;
    }
    std::uint64_t attemptId = 0;
    // Zero stands for "no attempt", so a zero draw is repeated, up to four times. Both halves must
    // succeed; hi = 1 and lo = 2 give 0x0000000100000002.
    for (int draw = 0; draw < 4 && attemptId == 0; ++draw) {
        const auto hi = config_.random32(), lo = config_.random32();
        if (hi && lo) attemptId = (std::uint64_t(*hi) << 32) | *lo;
    }
    if (attemptId == 0) {
        appLog(stderr, "[UdpMedia] secure attemptId generation failed\n");
        backOff();
        negotiating_ = false;
        return;
    }
    {
        // The ids are stored before the request goes out, so even an immediate ACK finds its
        // attempt.
        std::lock_guard lock(mutex_);
        if (generation_ != g || !negotiating_ || !config_.signaling->isConnected()) {
            negotiating_ = false;
            return;
        }
        pendingGeneration_ = g;
        pendingAttemptId_ = attemptId;
    }
    // Adding 0.5 before the cast rounds to the nearest millisecond: 12.6 becomes 13, 12.4 becomes
    // 12.
    config_.signaling->sendUdpEnableRequest(std::int32_t(probe.rttMs + 0.5), attemptId, true, true, true, true, true,
                                            false, 0);
    for (int i = 0; i < kAckPolls; ++i) {
        std::this_thread::sleep_for(kAckPoll);
        if (stopping_ || channelState_ == MediaChannel::Udp || generation_ != g || !negotiating_ ||
            pendingGeneration_ != g || pendingAttemptId_ != attemptId)
            break;
    }
    {
        std::lock_guard lock(mutex_);
        // negotiating_ still set means no ACK was accepted in time. onUdpEnableAck clears it when
        // it takes the attempt and does its own backing off, so one failure is not counted twice.
        if (channelState_ == MediaChannel::Tcp && generation_ == g && negotiating_) backOff();
        // Withdraws only this attempt's ids; an ACK that comes later no longer matches.
        if (pendingGeneration_ == g && pendingAttemptId_ == attemptId) {
            pendingGeneration_ = 0;
            pendingAttemptId_ = 0;
        }
    }
    // Cannot clear a later attempt's flag, since launchNegotiation joins this thread before it
    // sets the flag again.
    negotiating_ = false;
}

// True means the message was an ACK, even if it was then rejected as stale.
bool KopSessionRuntime::handleMessage(const session::ProtocolMessage& message) {
    if (message.type != "UDP_ENABLE_ACK") return false;
    onUdpEnableAck(message.payload);
    return true;
}

void KopSessionRuntime::onUdpEnableAck(const std::string& body) {
    const auto attemptText = jsonString(body, "attemptId");
    const auto attemptId = attemptText ? parseDecimalU64(*attemptText) : std::nullopt;
    // An ACK without a readable id is ignored and the pending attempt keeps waiting.
    if (!attemptId) return;
    std::uint64_t g;
    {
        std::lock_guard lock(mutex_);
        if (channelState_ == MediaChannel::Udp || !config_.channel || !config_.isSessionLive() || !negotiating_ ||
            !config_.signaling || !config_.signaling->isConnected())
            return;
        g = generation_;
        if (*attemptId == 0 || pendingGeneration_ == 0 || pendingGeneration_ != g || *attemptId != pendingAttemptId_) {
            appLog(stderr, "[UdpMedia] stale UDP_ENABLE_ACK rejected\n");
            return;
        }
        // Uses up the attempt: a repeated ACK stops at the negotiating_ test above, and the
        // polling thread ends without backing off.
        pendingGeneration_ = 0;
        pendingAttemptId_ = 0;
        negotiating_ = false;
    }

    const auto sessionText = jsonString(body, "sessionId");
    const auto tokenText = jsonString(body, "token");
    const auto saltText = jsonString(body, "salt");
    const std::uint64_t grantedSession = sessionText ? parseDecimalU64(*sessionText).value_or(0) : 0;
    const auto token = tokenText ? parseHex32(*tokenText) : std::nullopt;
    const auto salt = saltText ? parseHex32(*saltText) : std::nullopt;
    // A grant needs a non-zero session id, a token and a salt; an ACK lacking one of them counts
    // as a refusal.
    if (grantedSession == 0 || !token || !salt) {
        backOff();
        return;
    }
    auto flag = [&](std::string_view key) { return jsonInt64(body, key) == std::int64_t(1); };

    // The grant was parsed without the mutex, so the session may have ended or changed meanwhile.
    if (channelState_ == MediaChannel::Udp || !config_.isSessionLive() || !config_.signaling->isConnected() ||
        generation_ != g)
        return;

    UdpSessionMaterial material;
    {
        udp::UdpKey key;
        const std::string secret = config_.sessionSecret();
        udp::derivePsk(secret, key);
        material.key = key.bytes;
    }
    material.sessionId = grantedSession;
    material.token = *token;
    material.salt = *salt;
    material.attemptId = *attemptId;
    material.audioRed = flag("audioRed");
    material.frameRepair = flag("frameRepair");
    material.recoveryStatus = flag("recoveryStatus");

    if (config_.channel->activate(host_, port_, material)) {
        recoveryStatusEnabled_ = material.recoveryStatus;
        negotiating_ = false;
        failureCount_ = 0;
        fallbackSuppressed_ = false;
        noRetryBeforeMs_ = 0;
        backoffSeconds_ = kInitialBackoffS;
        appLogVerbose(stderr, "[UdpMedia] audio RED=%s frame repair=%s\n", material.audioRed ? "enabled" : "disabled",
                      material.frameRepair ? "enabled" : "disabled");
        appLogVerbose(stderr, "[UdpMedia] recovery status=%s (commit gated)\n",
                      material.recoveryStatus ? "enabled" : "disabled");
        // A disconnect's reset may have raced the activation (it runs on the disconnect
        // worker): switch only if the generation is still ours, decided under the mutex.
        bool ours;
        {
            std::lock_guard lock(mutex_);
            ours = generation_ == g;
            if (ours) channelState_ = MediaChannel::Udp;
        }
        // The session was reset during activation, so the channel just opened is closed again and
        // the switch is not announced.
        if (!ours) {
            config_.channel->deactivate();
            recoveryStatusEnabled_ = false;
            return;
        }
        // channelState_ was already set under the mutex. Calling switchMediaChannel here would
        // store it again outside the lock and could undo a fallback made in between.
        announceMediaChannel(MediaChannel::Udp);
        return;
    }
    negotiating_ = false;
    ++failureCount_;
    if (config_.signaling->isConnected()) config_.signaling->sendUdpDisableRequest();
    backOff();
}

// The pipeline hears of the switch before the state changes, and the observer after it.
void KopSessionRuntime::switchMediaChannel(MediaChannel c) {
    if (config_.pipeline) config_.pipeline->onTransportSwitch();
    channelState_ = c;
    appLogVerbose(stderr, "[UdpMedia] media channel -> %s\n", channelName(c));
    if (config_.onMediaChannelChanged) config_.onMediaChannelChanged(static_cast<std::int32_t>(c));
}

void KopSessionRuntime::announceMediaChannel(MediaChannel c) {
    if (config_.pipeline) config_.pipeline->onTransportSwitch();
    appLogVerbose(stderr, "[UdpMedia] media channel -> %s\n", channelName(c));
    if (config_.onMediaChannelChanged) config_.onMediaChannelChanged(static_cast<std::int32_t>(c));
}

void KopSessionRuntime::fallbackToTcp(const std::string& reason) {
    // The exchange lets one caller through when several report a failure together, and makes the
    // call a no-op while on TCP.
    if (channelState_.exchange(MediaChannel::Tcp) != MediaChannel::Udp) return;
    recoveryStatusEnabled_ = false;
    {
        std::lock_guard lock(mutex_);
        ++generation_;
        pendingGeneration_ = 0;
        pendingAttemptId_ = 0;
    }
    if (config_.channel) config_.channel->stopAsync();
    if (config_.signaling && config_.signaling->isConnected()) config_.signaling->sendUdpDisableRequest();
    switchMediaChannel(MediaChannel::Tcp);
    negotiating_ = false;
    const std::int32_t failures = ++failureCount_;
    // launchNegotiation tests this hold and the backoff separately, so the later one decides: 60 s
    // here against a first backoff of 30 s.
    noRetryBeforeMs_ = config_.nowMs() + kFallbackHoldMs;
    fallbackSuppressed_ = failures >= 3;
    backOff();
    appLogVerbose(stderr, "[UdpMedia] fallback to TCP: %s\n", reason.c_str());
    if (config_.onFallback) config_.onFallback(reason);
}

void KopSessionRuntime::onRecoveryStatus(const session::ProtocolMessage& message) {
    if (!recoveryStatusEnabled_ || !config_.pipeline) return;
    const auto state = jsonString(message.payload, "state");
    const auto requestId = jsonInt64(message.payload, "requestId");
    // Bounds the id before it is narrowed to 32 bits; 0 is not accepted as a request.
    if (!state || !requestId || *requestId < 1 || *requestId > 0xFFFFFFFFll) return;
    const RecoveryVerdict verdict = config_.pipeline->onRecoveryStatus(std::uint32_t(*requestId), *state);
    if (verdict.stale) return;
    appLogVerbose(stderr, "[DIAG:Recovery] request=%u server status=%s\n", unsigned(*requestId), state->c_str());
    // Retry and escalation lead to the same single key frame request.
    if (verdict.retryNow || verdict.escalate) (void)config_.pipeline->requestKeyFrame();
}

// Returns to the initial TCP state without calling the channel observer and without joining the
// thread, which ends by itself once it sees the new generation.
void KopSessionRuntime::reset() {
    {
        std::lock_guard lock(mutex_);
        // Raised before the channel is deactivated: an ACK handler still activating then fails its
        // generation check and closes the channel itself.
        ++generation_;
        negotiating_ = false;
        pendingGeneration_ = 0;
        pendingAttemptId_ = 0;
    }
    if (config_.channel) config_.channel->deactivate();
    channelState_ = MediaChannel::Tcp;
    fallbackSuppressed_ = false;
    recoveryStatusEnabled_ = false;
    failureCount_ = 0;
    noRetryBeforeMs_ = 0;
    backoffUntilMs_ = 0;
    backoffSeconds_ = kInitialBackoffS;
}

void KopSessionRuntime::stop() {
    // Makes a second call harmless, such as the destructor's after an explicit stop.
    if (stopped_.exchange(true)) return;
    stopping_ = true;
    {
        std::lock_guard lock(mutex_);
        ++generation_;
        negotiating_ = false;
        pendingGeneration_ = 0;
        pendingAttemptId_ = 0;
    }
    // stopping_ and the new generation end the poll loop at its next check, within about 100 ms,
    // but a running probe has to return first. The negotiation thread must not call stop, as it
    // would join itself.
    joinNegotiation();
    if (config_.channel) config_.channel->deactivate();
    channelState_ = MediaChannel::Tcp;
}

}  // namespace koc
