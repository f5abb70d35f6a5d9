#pragma once
// Throughput of AMFR frames from the device simulator through TcpTransport and the stream
// splitter over loopback: TLS-PSK with a pairing code, plain TCP with an empty one. Shared
// by the benchmarks that compare other paths with it.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device-sim/device_sim.h"
#include "session/framing.h"
#include "session/tcp_transport.h"

namespace koc::bench {

// Work done on the two threads of a run once their part is over, outside the timed span: on
// the sending thread after its last frame, on the client's receive thread after the last
// frame arrived. Either may be empty.
struct AfterRun {
    std::function<void()> onSender;
    std::function<void()> onReceiver;
};

// Bytes per second of `total` payload bytes sent in frames of `frameBytes`.
inline double tlsLoopbackRate(const std::string& code, std::size_t frameBytes, std::size_t total,
                              const AfterRun& after = {}) {
    sim::DeviceSimConfig config;
    config.pairingCode = code;
    sim::DeviceSim device(config);
    if (!device.start()) std::exit(1);

    TcpTransport transport;
    transport.secret = code;
    session::StreamSplitter splitter;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::chrono::steady_clock::time_point end;
    const std::size_t frames = std::max<std::size_t>(1, total / frameBytes);
    // Counted on the receive thread alone; the waiting thread is woken once, at the end, so
    // that waking it does not weigh on every frame.
    std::size_t received = 0;
    session::FrameCallback onVideo = [&](session::BinaryFrame&& f) {
        received += f.payload.size();
        if (received < frames * frameBytes) return;
        end = std::chrono::steady_clock::now();
        if (after.onReceiver) after.onReceiver();
        std::lock_guard lock(m);
        done = true;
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

    const auto start = std::chrono::steady_clock::now();
    std::thread sender([&] {
        for (std::size_t i = 0; i < frames; ++i)
            if (!peer->sendBytes(record)) return;
        if (after.onSender) after.onSender();
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done; });
    }
    const double seconds = std::chrono::duration<double>(end - start).count();
    sender.join();
    transport.close();
    return static_cast<double>(frames * frameBytes) / seconds;
}

}  // namespace koc::bench
