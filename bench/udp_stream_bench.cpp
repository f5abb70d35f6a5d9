// The live UDP media path over loopback: the simulated device's endpoint streams a 1080p60
// H.264 clip (encoded once, looped) at its own pace to the client's UdpMediaChannel, first
// without loss, then with 10 % of the media datagrams lost at random. Per run it prints the
// frames per second delivered, the time from a frame's first chunk to its hand-off (median
// and 99th percentile), what mended the losses (FEC rebuilds, repair requests, status
// queries, chunks the device sent again), the frames given up, and the CPU time of the
// channel's receive thread; then the ratio of the lossy rate to the clean one (goal: at
// least 0.95).
//   ko-bench-udp-stream [--seconds N (per run, default 30)] [--clip-frames N (default 120)]

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "device-sim/udp/sim_udp_endpoint.h"
#include "device-sim/video/sim_video_encoder.h"
#include "device-sim/video/synthetic_picture.h"
#include "udp/udp_media_channel.h"

namespace {

using namespace koc;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr int kFps = 60;
constexpr unsigned kParityPercent = 20;

struct Clip {
    std::vector<Bytes> units;
    std::size_t bytes = 0, keyBytes = 0;
};

Clip encodeClip(int frames) {
    sim::SimVideoEncoder::Config config;
    config.width = 1920;
    config.height = 1080;
    config.fps = kFps;
    config.bitRate = 20'000'000;
    sim::SimVideoEncoder encoder(config);
    Clip clip;
    if (!encoder.open()) {
        std::fprintf(stderr, "ko-bench-udp-stream: encoder: %s\n", encoder.error().c_str());
        return clip;
    }
    sim::SyntheticPicture picture(config.width, config.height);
    // The synthetic picture alone compresses to a few kilobytes a frame; grain over its luma
    // makes the encoder spend the bit rate a real desktop stream of this size carries.
    std::mt19937 grain(7);
    auto textured = [&](std::uint32_t i) {
        sim::Yuv444Image image = picture.draw(i);
        for (auto& y : image.y) y = std::uint8_t(std::clamp(int(y) + int(grain() % 17) - 8, 16, 235));
        return image;
    };
    auto keep = [&](std::vector<sim::EncodedAccessUnit>&& units) {
        for (auto& u : units) {
            if (u.keyFrame) clip.keyBytes = u.data.size();
            clip.bytes += u.data.size();
            clip.units.push_back(std::move(u.data));
        }
    };
    for (int i = 0; i < frames; ++i) keep(encoder.encode(textured(std::uint32_t(i)), i == 0));
    keep(encoder.finish());
    return clip;
}

std::uint64_t threadCpuUs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::uint64_t(t.tv_sec) * 1'000'000 + std::uint64_t(t.tv_nsec) / 1000;
}

struct RunResult {
    std::uint64_t sent = 0, delivered = 0;
    double seconds = 0;
    double medianMs = 0, p99Ms = 0;
    UdpMediaChannel::Counters counters;
    std::uint64_t resent = 0, dropped = 0;
    double receiveCpuShare = 0;  // of one core
};

// Receive-thread bookkeeping, written by the channel's receive thread in its frame callback.
struct Receiver {
    std::mutex mutex;
    std::vector<std::uint64_t> latencyUs;
    std::uint64_t frames = 0;
    std::uint64_t firstCpuUs = 0, lastCpuUs = 0;
    Clock::time_point firstAt{}, lastAt{};
};

RunResult run(const Clip& clip, double loss, int seconds) {
    sim::SimUdpEndpoint device;
    UdpMediaChannel channel;
    Receiver receiver;
    RunResult r;
    if (!device.start()) return r;
    channel.setVideoFrameCallback([&](const session::BinaryFrame& f) {
        const std::uint64_t cpu = threadCpuUs();
        const auto now = Clock::now();
        std::lock_guard lock(receiver.mutex);
        if (receiver.frames++ == 0) {
            receiver.firstCpuUs = cpu;
            receiver.firstAt = now;
        }
        receiver.lastCpuUs = cpu;
        receiver.lastAt = now;
        if (f.timing.firstChunkUs != 0 && f.timing.handedOverUs >= f.timing.firstChunkUs)
            receiver.latencyUs.push_back(f.timing.handedOverUs - f.timing.firstChunkUs);
    });
    const sim::SimUdpMaterial m = device.openSession(sim::simUdpKey("13572468"));
    if (!channel.activate("127.0.0.1", device.port(), m.sessionId, m.token.data(), m.salt.data(), m.key.data(), true,
                          true))
        return r;
    // The device learns the client's address from its first heartbeat.
    for (int i = 0; i < 200 && !device.clientKnown(m.sessionId); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a first RTT sample for the repair timers
    sim::SimUdpFaults faults;
    faults.loss = loss;
    device.setFaults(faults);

    const auto start = Clock::now();
    const std::uint64_t total = std::uint64_t(seconds) * kFps;
    for (std::uint64_t i = 0; i < total; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1'000'000 / kFps));
        const Bytes& unit = clip.units[i % clip.units.size()];
        if (device.sendVideo(m.sessionId, std::uint32_t(i + 1), i * 1'000'000 / kFps, unit.data(), unit.size(),
                             kParityPercent))
            ++r.sent;
    }
    // The last frames may still be mended or given up.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    r.counters = channel.counters();
    r.resent = device.chunksResent(m.sessionId);
    r.dropped = device.droppedByFaults();
    channel.deactivate();
    device.stop();

    std::lock_guard lock(receiver.mutex);
    r.delivered = receiver.frames;
    r.seconds = std::chrono::duration<double>(receiver.lastAt - receiver.firstAt).count();
    r.medianMs = bench::percentileMs(receiver.latencyUs, 0.5);
    r.p99Ms = bench::percentileMs(receiver.latencyUs, 0.99);
    if (r.seconds > 0) r.receiveCpuShare = double(receiver.lastCpuUs - receiver.firstCpuUs) / 1e6 / r.seconds;
    return r;
}

double fps(const RunResult& r) { return r.seconds > 0 ? double(r.delivered > 0 ? r.delivered - 1 : 0) / r.seconds : 0; }

void print(const char* name, const RunResult& r) {
    const auto& c = r.counters;
    std::printf("%-9s delivered %6.2f fps (%llu of %llu sent)  first chunk -> hand-off median %.2f ms p99 %.2f ms\n", name,
                fps(r), static_cast<unsigned long long>(r.delivered), static_cast<unsigned long long>(r.sent), r.medianMs,
                r.p99Ms);
    std::printf("          datagrams lost %llu; FEC rebuilt %llu frames, repair requests %llu, status queries %llu, "
                "chunks sent again %llu; given up: gap %llu timeout %llu; receive thread %.1f %% of a core\n",
                static_cast<unsigned long long>(r.dropped), static_cast<unsigned long long>(c.fecRecovered),
                static_cast<unsigned long long>(c.repairRequestsSent), static_cast<unsigned long long>(c.statusSent),
                static_cast<unsigned long long>(r.resent), static_cast<unsigned long long>(c.gapDrops),
                static_cast<unsigned long long>(c.timeoutDrops), r.receiveCpuShare * 100);
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 30, clipFrames = 120;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--seconds" || a == "--clip-frames") && i + 1 < argc) {
            const int v = std::atoi(argv[++i]);
            if (v <= 0) {
                std::fprintf(stderr, "ko-bench-udp-stream: %s needs a positive number\n", a.c_str());
                return 2;
            }
            (a == "--seconds" ? seconds : clipFrames) = v;
        } else {
            std::fprintf(stderr, "usage: ko-bench-udp-stream [--seconds N] [--clip-frames N]\n");
            return 2;
        }
    }
    const Clip clip = encodeClip(clipFrames);
    if (clip.units.empty()) return 1;
    std::printf("ko-bench-udp-stream: 1080p60 H.264 clip of %zu frames (mean %.1f KB, key frame %.1f KB), looped %d s "
                "per run, %u %% parity, paced at %.0f MB/s\n",
                clip.units.size(), double(clip.bytes) / double(clip.units.size()) / 1000, double(clip.keyBytes) / 1000,
                seconds, kParityPercent, double(sim::SimUdpEndpoint::kDefaultPacingBytesPerSecond) / 1e6);
    const RunResult clean = run(clip, 0, seconds);
    print("loss 0%", clean);
    const RunResult lossy = run(clip, 0.10, seconds);
    print("loss 10%", lossy);
    const double ratio = fps(clean) > 0 ? fps(lossy) / fps(clean) : 0;
    std::printf("delivered at 10 %% loss / at 0 %%: %.3f (goal >= 0.95)\n", ratio);
    return 0;
}
