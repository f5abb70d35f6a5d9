#pragma once
// KopSessionRuntime: decides whether the main stream's media travels over the control session
// (TCP) or the encrypted UDP path. After authentication it probes the device's UDP port on a
// negotiation thread, sends UDP_ENABLE_REQ, validates the UDP_ENABLE_ACK that answers it,
// activates the channel and switches the media channel; it falls back to TCP when told to, and
// retries later with a growing back-off.
//
// Threads: the GUI thread calls everything except reset() during an asynchronous disconnect
// (the controller's disconnect worker). The negotiation thread runs probe, request and wait
// and never calls the owner's callbacks. mutex_ guards only the transitions of generation_,
// negotiating_ and the pending attempt; while it is held only nowMs, isSessionLive and the
// signaling face's isConnected are called. Every other field is an atomic.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <array>
#include <mutex>
#include <string>
#include <thread>

#include "session/framing.h"
#include "udp/udp_faces.h"
#include "platform/thread_start.h"

namespace koc {

enum class MediaChannel : std::int32_t { Tcp = 0, Udp = 1 };

class KopSessionRuntime {
public:
    struct Config {
        IUdpSignalingFace* signaling = nullptr;
        IUdpChannelFace* channel = nullptr;
        IUdpPipelineFace* pipeline = nullptr;
        std::function<void(const std::string&)> onFallback;
        std::function<void(std::int32_t)> onMediaChannelChanged;
        std::function<std::int64_t()> nowMs = defaultNowMs;
        std::function<bool()> isSessionLive = [] { return false; };
        std::function<std::string()> sessionSecret = [] { return std::string(); };
        // Starts the negotiation thread; throws std::system_error when it cannot (tests make
        // it fail). The default is platform::startThread.
        std::function<std::thread(std::function<void()>)> startThread = [](std::function<void()> body) {
            return koc::platform::startThread(std::move(body));
        };
        // Draws 32 secure random bits for attempt ids; nothing when the source fails.
        std::function<std::optional<std::uint32_t>()> random32 = defaultRandom32;
        static std::int64_t defaultNowMs();
        static std::optional<std::uint32_t> defaultRandom32();
    };

    explicit KopSessionRuntime(const Config& config);
    ~KopSessionRuntime();
    KopSessionRuntime(const KopSessionRuntime&) = delete;
    KopSessionRuntime& operator=(const KopSessionRuntime&) = delete;

    void start(const std::string& host, std::uint16_t port);
    void launchNegotiation();
    bool handleMessage(const session::ProtocolMessage& message);
    void onUdpEnableAck(const std::string& body);
    void onRecoveryStatus(const session::ProtocolMessage& message);
    void fallbackToTcp(const std::string& reason);
    void switchMediaChannel(MediaChannel channel);
    void backOff();
    void reset();
    void stop();
    bool isUdpActive() const { return channelState_.load() == MediaChannel::Udp; }
    std::int32_t mediaChannel() const { return static_cast<std::int32_t>(channelState_.load()); }

    // Retry state, for the owner's diagnostics and tests.
    std::int64_t backoffUntilMs() const { return backoffUntilMs_; }
    std::int32_t backoffSeconds() const { return backoffSeconds_; }
    std::int64_t noRetryBeforeMs() const { return noRetryBeforeMs_; }
    std::int32_t failureCount() const { return failureCount_; }
    bool negotiating() const { return negotiating_; }
    bool recoveryStatusEnabled() const { return recoveryStatusEnabled_; }
    // Waits for a finished negotiation thread (tests; launchNegotiation and stop join it too).
    void joinNegotiation();

private:
    void negotiationThread(std::string host, std::uint16_t port, std::uint64_t generation);
    // The flush, log line and callback of a switch whose state is already set.
    void announceMediaChannel(MediaChannel channel);

    Config config_;
    std::string host_;
    std::atomic<std::uint16_t> port_{0};
    std::thread thread_;
    std::mutex mutex_;
    std::atomic<bool> negotiating_{false};
    // Starts at 1: pendingGeneration_ 0 means "no attempt", so no attempt may carry 0.
    std::atomic<std::uint64_t> generation_{1};
    std::atomic<std::uint64_t> pendingGeneration_{0}, pendingAttemptId_{0};
    std::atomic<bool> fallbackSuppressed_{false};
    std::atomic<bool> recoveryStatusEnabled_{false};
    std::atomic<std::int32_t> failureCount_{0};
    std::atomic<std::int64_t> noRetryBeforeMs_{0};
    std::atomic<MediaChannel> channelState_{MediaChannel::Tcp};
    std::atomic<std::int64_t> backoffUntilMs_{0};
    std::atomic<std::int32_t> backoffSeconds_{30};
    std::atomic<bool> stopping_{false}, stopped_{false};
};

// Strict decimal of 1 to 20 digits that fits in 64 bits: no sign, no space, nothing else.
std::optional<std::uint64_t> parseDecimalU64(std::string_view text);
// 64 hexadecimal digits (either case), high nibble first.
std::optional<std::array<std::uint8_t, 32>> parseHex32(std::string_view text);

}  // namespace koc
