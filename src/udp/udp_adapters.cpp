/*
 * Forwards the runtime's calls to the control session, the media channel and the video pipeline,
 * and measures whether a device answers on its UDP port. The adapters pass arguments and results
 * straight through. The probe does not touch the channel object: it sends numbered requests one at
 * a time on a temporary IPv4 socket and counts the replies that echo both the number and the send
 * time. It polls a generation counter between its waits, so a superseded attempt ends soon after
 * that counter changes.
 */
#include "udp/udp_adapters.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "media/video_pipeline.h"
#include "session/remote_session.h"
#include "session/steady_clock.h"
#include "udp/udp_media_channel.h"
#include "udp/udp_source_rule.h"
#include "udp/udp_wire.h"

namespace koc {

namespace {

class UdpSignalingAdapter final : public IUdpSignalingFace {
public:
    explicit UdpSignalingAdapter(session::RemoteSession* s) : session_(s) {}
    void sendUdpEnableRequest(std::int32_t probeRttMs, std::uint64_t attemptId, bool shortFecTail, bool fecBlocks,
                              bool audioRed, bool frameRepair, bool recoveryStatus, bool mediaCommit,
                              std::int32_t stream) override {
        if (session_)
            session_->sendUdpEnableRequest(probeRttMs, attemptId, shortFecTail, fecBlocks, audioRed, frameRepair,
                                           recoveryStatus, mediaCommit, stream);
    }
    void sendUdpDisableRequest() override {
        if (session_) session_->send("UDP_DISABLE_REQ", "{}");
    }
    // The runtime may ask this while holding its mutex, so it has to stay a plain query that never
    // calls back into the runtime.
    bool isConnected() override { return session_ && session_->transportConnected(); }

private:
    session::RemoteSession* session_;
};

class UdpChannelAdapter final : public IUdpChannelFace {
public:
    explicit UdpChannelAdapter(UdpMediaChannel* c) : channel_(c) {}
    UdpProbeResult probe(const std::string& host, std::uint16_t port, const std::atomic<std::uint64_t>* cancel,
                         std::uint64_t expected) override {
        // The probe itself needs no channel, but without one a reachable port could not be used,
        // so no packet is sent.
        if (!channel_) return {};
        return probeUdpEndpoint(host, port, cancel, expected);
    }
    bool activate(const std::string& host, std::uint16_t port, const UdpSessionMaterial& m) override {
        // Token, salt and key go as bare pointers without lengths, so the channel relies on their
        // fixed sizes.
        return channel_ && channel_->activate(host, port, m.sessionId, m.token.data(), m.salt.data(), m.key.data(),
                                              m.audioRed, m.frameRepair);
    }
    void deactivate() override {
        if (channel_) channel_->deactivate();
    }
    void stopAsync() override {
        if (channel_) channel_->stopAsync();
    }

private:
    UdpMediaChannel* channel_;
};

class UdpPipelineAdapter final : public IUdpPipelineFace {
public:
    explicit UdpPipelineAdapter(VideoPipeline* p) : pipeline_(p) {}
    void onTransportSwitch() override {
        if (pipeline_) pipeline_->flushForTransportSwitch();
    }
    void submit(const session::BinaryFrame& frame) override {
        if (pipeline_) pipeline_->submit(frame);
    }
    RecoveryVerdict onRecoveryStatus(std::uint32_t requestId, std::string_view state) override {
        if (!pipeline_) return {};
        const auto v = pipeline_->onRecoveryStatus(requestId, state);
        // Filled by position: the order must match the field order of RecoveryVerdict.
        return {v.stale, v.retryNow, v.escalate};
    }
    bool requestKeyFrame() override { return pipeline_ && pipeline_->requestKeyFrame(); }

private:
    VideoPipeline* pipeline_;
};

}  // namespace

std::unique_ptr<IUdpSignalingFace> makeUdpSignalingAdapter(session::RemoteSession* s) {
    return std::make_unique<UdpSignalingAdapter>(s);
}
std::unique_ptr<IUdpChannelFace> makeUdpChannelAdapter(UdpMediaChannel* c) { return std::make_unique<UdpChannelAdapter>(c); }
std::unique_ptr<IUdpPipelineFace> makeUdpPipelineAdapter(VideoPipeline* p) { return std::make_unique<UdpPipelineAdapter>(p); }

UdpProbeResult probeUdpEndpoint(const std::string& host, std::uint16_t port, const std::atomic<std::uint64_t>* cancel,
                                std::uint64_t expected) {
    // Any difference cancels, not just a larger value; a null pointer means the probe cannot be
    // cancelled.
    auto cancelled = [&] { return cancel && cancel->load() != expected; };
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the copy into a sockaddr_in below valid. Only
    // the first address found is probed.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
        if (found) freeaddrinfo(found);
        appLog(stderr, "[UdpMedia] probe: getaddrinfo failed for %s\n", host.c_str());
        return {};
    }
    sockaddr_in address{};
    std::memcpy(&address, found->ai_addr, sizeof address);
    freeaddrinfo(found);
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return {};
    // Bounds each blocking receive to 100 ms, so the loop gets to check for cancellation and its
    // deadline even when nothing arrives.
    timeval timeout{0, 100'000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    int answered = 0;
    double sum = 0;
    std::uint8_t buffer[2048];
    for (std::uint32_t i = 1; i <= 5; ++i) {
        if (cancelled()) break;
        // The send time travels in the request and comes back in the reply, so it serves both as
        // the start of the measurement and as part of the match.
        const std::int64_t sent = session::steadyNowMs();
        const auto request = udp::buildProbeRequest(i, std::uint64_t(sent));
        if (::sendto(s, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
            appLog(stderr, "[UdpMedia] probe sendto failed: %d\n", errno);
            // A failed send still uses up one of the five attempts and counts as unanswered.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            continue;
        }
        // The deadline is checked before each receive, so a wait begun at 490 ms can run to about
        // 590 ms, and a reply arriving then still counts.
        while (!cancelled() && session::steadyNowMs() - sent < 500) {
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(s, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;  // the 100 ms time-out
                appLog(stderr, "[UdpMedia] probe recvfrom failed: %d\n", errno);
                break;
            }
            // A reply the media channel would drop proves nothing about the path.
            if (!udp::fromDeviceHost(from, address)) continue;
            const auto reply = udp::parseProbeReply(buffer, std::size_t(n));
            const std::int64_t now = session::steadyNowMs();
            // A late reply to probe 2 that arrives while probe 3 waits carries index 2 and is
            // skipped; otherwise it would be timed from the wrong start.
            if (reply && reply->probeIndex == i && reply->sendMs == std::uint64_t(sent) && now >= sent &&
                now - sent < 3'600'000) {
                ++answered;
                sum += double(now - sent);
                break;
            }
        }
        // Pauses 200 ms between probes in 20 ms slices, so that cancellation is noticed quickly;
        // nothing follows the last probe.
        if (i < 5)
            for (int step = 0; step < 10 && !cancelled(); ++step) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(s);
    // Replies after 10, 20 and 30 ms give ok with 20 ms; two replies give an average but not ok. A
    // probe cancelled after three answers still reports ok, so the caller must compare generations
    // itself.
    const UdpProbeResult result{answered >= 3, answered ? sum / answered : 0};
    appLogVerbose(stderr, "[UdpMedia] probe %s: %d/%d rtt=%.1fms\n", host.c_str(), answered, 5, result.rttMs);
    return result;
}

}  // namespace koc
