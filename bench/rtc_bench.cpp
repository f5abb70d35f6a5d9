// Throughput of one data channel between two peer connections of our WebRTC stack on
// loopback (ICE, DTLS 1.2 and SCTP, 16 KiB messages, sender held between 1 MiB and 256 KiB
// of buffered data); of RtcTransport sending to a peer connection, without a log sink and
// with the RTC log filter installed (medians of alternating runs, each in a process of its
// own); beside TcpTransport with TLS on loopback in the same run.
//   ko-bench-rtc [megabytes, default 256]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "crossnet/rtc/peer_connection.h"
#include "session/rtc_transport.h"
#include "tls_loopback.h"

namespace {

using namespace koc::rtc;
using namespace std::chrono_literals;

Configuration loopback() {
    Configuration c;
    c.bindAddress = "127.0.0.1";
    c.maxMessageSize = 16384;
    return c;
}

// Sets the local description and waits until it holds every candidate.
Description complete(PeerConnection& pc, Description::Type type) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    pc.onGatheringStateChange([&](PeerConnection::GatheringState s) {
        std::lock_guard lock(m);
        done = done || s == PeerConnection::GatheringState::Complete;
        cv.notify_all();
    });
    pc.setLocalDescription(type);
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, 10s, [&] { return done; }))
        std::exit(1);
    lock.unlock();
    pc.onGatheringStateChange(nullptr);
    return *pc.localDescription();
}

double rtcRate(std::size_t total) {
    PeerConnection offerer(loopback()), answerer(loopback());
    std::mutex m;
    std::condition_variable cv;
    std::size_t received = 0;
    bool opened = false;
    std::shared_ptr<DataChannel> remote;
    answerer.onDataChannel([&](std::shared_ptr<DataChannel> dc) {
        remote = dc;
        dc->onMessage([&](message_variant message) {
            std::lock_guard lock(m);
            received += std::get<binary>(message).size();
            cv.notify_all();
        });
    });
    auto channel = offerer.createDataChannel("bench");
    channel->onOpen([&] {
        std::lock_guard lock(m);
        opened = true;
        cv.notify_all();
    });
    channel->setBufferedAmountLowThreshold(256 * 1024);
    channel->onBufferedAmountLow([&] {
        std::lock_guard lock(m);
        cv.notify_all();
    });
    answerer.setRemoteDescription(complete(offerer, Description::Type::Offer));
    offerer.setRemoteDescription(complete(answerer, Description::Type::Answer));
    {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, 10s, [&] { return opened; }))
            std::exit(1);
    }
    binary message(16384, std::byte{0x5A});
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t sent = 0; sent < total; sent += message.size()) {
        std::unique_lock lock(m);
        cv.wait_for(lock, 5s, [&] { return channel->bufferedAmount() <= (1u << 20); });
        lock.unlock();
        channel->send(message);
    }
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, 120s, [&] { return received >= total; }))
        std::exit(1);
    return double(total) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// RtcTransport offering to a peer connection that answers and counts what arrives.
double transportRate(std::size_t total) {
    koc::crossnet::RtcTransport::Options options;
    options.allowedStunServers = {};
    options.bindAddress = "127.0.0.1";
    koc::crossnet::RtcTransport transport(options);
    PeerConnection far(loopback());
    std::mutex m;
    std::condition_variable cv;
    std::size_t received = 0;
    far.onDataChannel([&](std::shared_ptr<DataChannel> dc) {
        dc->onMessage([&](message_variant message) {
            std::lock_guard lock(m);
            received += std::get<binary>(message).size();
            cv.notify_all();
        });
    });
    auto state = transport.state();
    {
        std::lock_guard lock(state->mutex);
        state->offerStaged = true;
        state->stagedGeneration = 1;
        state->onOffer = [&far, state](std::uint64_t, const std::string&, const std::string& sdp) {
            far.setRemoteDescription(*Description::parse(sdp, Description::Type::Offer));
            Description answer = complete(far, Description::Type::Answer);
            std::shared_ptr<PeerConnection> peer;
            {
                std::lock_guard l(state->mutex);
                peer = state->peer;
            }
            peer->setRemoteDescription(answer);
        };
    }
    if (transport.connect("", 0) != 0)
        std::exit(1);
    std::vector<std::uint8_t> block(1 << 20, 0x5A);
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t sent = 0; sent < total; sent += block.size())
        if (transport.send(block.data(), block.size(), true) != int(block.size()))
            std::exit(1);
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, 120s, [&] { return received >= total; }))
        std::exit(1);
    double rate = double(total) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    lock.unlock();
    {
        std::lock_guard l(state->mutex);
        state->onOffer = nullptr;  // it refers to `far`, which goes first
    }
    transport.close();
    return rate;
}

// One RtcTransport run in a process of its own, with or without the filter: the filter
// cannot be taken out once installed, so alternating child processes is how the two kinds of
// run can take turns and share the machine's changing load fairly.
double transportRateInChild(bool filtered, std::size_t megabytes) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        std::exit(1);
    self[n] = 0;
    std::string command = std::string("'") + self + "' --transport-run " + (filtered ? "filter " : "bare ") +
                          std::to_string(megabytes) + " 2>/dev/null";
    FILE* child = popen(command.c_str(), "r");
    double rate = 0;
    if (!child || std::fscanf(child, "%lf", &rate) != 1)
        std::exit(1);
    if (pclose(child) != 0)
        std::exit(1);
    return rate;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--transport-run") == 0) {
        const std::size_t total = std::max<std::size_t>(1, std::strtoul(argv[3], nullptr, 10)) << 20;
        if (std::strcmp(argv[2], "filter") == 0)
            koc::crossnet::installRtcLogFilter();
        std::printf("%.0f\n", transportRate(total));
        return 0;
    }
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const std::size_t total = std::max<std::size_t>(1, megabytes) << 20;
    const double rtc = rtcRate(total);
    constexpr int kRuns = 5;
    std::vector<double> bareRuns, filteredRuns;
    for (int i = 0; i < kRuns; ++i) {
        bareRuns.push_back(transportRateInChild(false, megabytes));
        filteredRuns.push_back(transportRateInChild(true, megabytes));
    }
    const double bare = median(bareRuns), filtered = median(filteredRuns);
    const double tls = koc::bench::tlsLoopbackRate("BENCH123", 64u << 10, total);
    std::printf("%-38s %10s\n", "path", "MB/s");
    std::printf("%-38s %10.1f\n", "data channel (ICE+DTLS+SCTP)", rtc / 1e6);
    std::printf("%-38s %10.1f\n", "RtcTransport, no log sink", bare / 1e6);
    std::printf("%-38s %10.1f\n", "RtcTransport, RTC log filter installed", filtered / 1e6);
    std::printf("%-38s %10.1f\n", "TcpTransport TLS, 64 KiB frames", tls / 1e6);
    std::printf("ratio data channel / TLS: %.3f (goal at least 0.5)\n", rtc / tls);
    std::printf("ratio RtcTransport filter / no sink: %.3f (goal at least 0.95; medians of %d alternating runs)\n",
                filtered / bare, kRuns);
    std::printf("ratio RtcTransport filter / TLS: %.3f\n", filtered / tls);
    return 0;
}
