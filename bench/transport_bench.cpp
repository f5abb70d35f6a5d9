// Throughput of AMFR frames from the device simulator through TcpTransport and the stream
// splitter over loopback, TLS-PSK beside plain TCP (empty secret), printed with the ratio.
//   ko-bench-transport [megabytes per run, default 256]

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "device-sim/device_sim.h"
#include "session/framing.h"
#include "session/tcp_transport.h"

namespace {

using namespace koc;
using Clock = std::chrono::steady_clock;

// Bytes per second of `total` payload bytes sent in frames of `frameBytes`.
double run(const std::string& code, std::size_t frameBytes, std::size_t total) {
    sim::DeviceSimConfig config;
    config.pairingCode = code;
    sim::DeviceSim device(config);
    if (!device.start()) std::exit(1);

    TcpTransport transport;
    transport.secret = code;
    session::StreamSplitter splitter;
    std::mutex m;
    std::condition_variable cv;
    std::size_t received = 0;
    session::FrameCallback onVideo = [&](session::BinaryFrame&& f) {
        std::lock_guard lock(m);
        received += f.payload.size();
        cv.notify_all();
    };
    transport.setOnData([&](const std::uint8_t* b, std::size_t n) {
        session::splitSessionStream(splitter, b, n, {}, onVideo, {});
    });
    if (transport.connect("127.0.0.1", device.port()) != 0) std::exit(1);
    auto peer = device.waitForPeer(std::chrono::seconds(10));
    if (!peer) std::exit(1);

    std::vector<std::uint8_t> payload(frameBytes);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 131);
    const auto record = session::encodeMediaFrame(session::kMagicVideoFrame, 0, payload.data(), payload.size());
    const std::size_t frames = std::max<std::size_t>(1, total / frameBytes);

    const auto start = Clock::now();
    std::thread sender([&] {
        for (std::size_t i = 0; i < frames; ++i)
            if (!peer->sendBytes(record)) return;
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return received >= frames * frameBytes; });
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sender.join();
    transport.close();
    return static_cast<double>(frames * frameBytes) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const std::size_t total = std::max<std::size_t>(1, megabytes) << 20;
    std::printf("%-10s %14s %14s %8s\n", "frame", "TLS MB/s", "plain MB/s", "ratio");
    for (std::size_t frameBytes : {std::size_t{64} << 10, std::size_t{1} << 20}) {
        const double tls = run("BENCH123", frameBytes, total);
        const double plain = run("", frameBytes, total);
        std::printf("%-10s %14.1f %14.1f %8.3f\n", frameBytes == (64u << 10) ? "64 KiB" : "1 MiB", tls / 1e6,
                    plain / 1e6, tls / plain);
    }
    return 0;
}
