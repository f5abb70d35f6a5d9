// Receive-side cost of the UDP media path on one core, over datagrams the simulated device
// cut from a 1080p60-like stream (40 KB frames, a 250 KB key frame each second, 20 % parity):
//   (a) a bare AES-GCM open of every datagram (mbedtls_gcm_auth_decrypt), the floor;
//   (b) the client's receive handler with its sweeps run on the stream's own clock, with no
//       loss and with 10 % of the datagrams lost at random.
// Prints wire Gbit/s (the fastest of the repetitions), the ratio of (b) to (a), frames
// delivered and FEC rebuilds.
//   ko-bench-udp-rx [seconds of stream, default 10] [repetitions, default 5]

#include <mbedtls/gcm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "device-sim/udp/sim_udp_sender.h"
#include "udp/udp_crypto.h"
#include "udp/udp_receive_handler.h"

namespace {

using namespace koc;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Given both to the simulated sender's material and to the handler's begin(), so the two ends name
// the same session.
constexpr std::uint64_t kSession = 0x5EED5EED5EED5EEDull;

// One datagram as it goes on the wire, with its send time in microseconds from the start of the
// stream.
struct Timed {
    std::uint64_t atUs;
    Bytes datagram;
};

struct Stream {
    std::vector<Timed> datagrams;
    std::uint64_t bytes = 0;
    std::uint32_t frames = 0;
};

// Builds the whole stream before anything is timed, so the cost of the sender stays out of both
// measurements. The generator has a fixed seed, so the same arguments give the same frame
// contents.
Stream prepare(sim::SimUdpSender& device, int seconds) {
    Stream s;
    std::mt19937 rng(1);
    Bytes frame;
    for (int i = 0; i < seconds * 60; ++i) {
        frame.resize(i % 60 == 0 ? 250'000 : 40'000);
        for (auto& b : frame) b = std::uint8_t(rng());
        // Multiplying before dividing keeps the rounding from adding up: frame 1 starts at 16,666
        // us, and frame 60 at exactly 1,000,000.
        const std::uint64_t start = std::uint64_t(i) * 1'000'000 / 60;
        const auto chunks = device.videoFrame(std::uint32_t(i + 1), start, frame.data(), frame.size(), 20);
        for (std::size_t c = 0; c < chunks.size(); ++c) {
            s.bytes += chunks[c].size();
            // Spreads a frame's chunks evenly over 8 ms: of 40 chunks, number 10 leaves 2,000 us
            // after the frame's start. As 8 ms is less than the frame spacing, the list stays in
            // time order, which the handler run's sweep clock relies on.
            s.datagrams.push_back({start + 8000 * c / chunks.size(), chunks[c]});
        }
        ++s.frames;
    }
    return s;
}

double gbits(std::uint64_t bytes, double seconds) { return bytes * 8.0 / seconds / 1e9; }

// (a): one GCM context, open every datagram.
double bareOpen(const Stream& s, const udp::DirectionKeys& keys, const std::uint8_t salt[32], int reps) {
    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, keys.deviceToClient.bytes.data(), 128);
    Bytes out(2048);
    std::uint64_t ok = 0;
    double best = 1e9;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = Clock::now();
        for (const Timed& t : s.datagrams) {
            const Bytes& d = t.datagram;
            // The 12-byte nonce is the first four salt bytes, then bytes 4 to 7 of the datagram's
            // own header, then four zeros.
            std::uint8_t nonce[12] = {salt[0], salt[1], salt[2], salt[3], d[4], d[5], d[6], d[7], 0, 0, 0, 0};
            // A datagram is a 16-byte header, passed as authenticated data, then the ciphertext
            // and a 16-byte tag. One of 1,232 bytes thus holds 1,200 of ciphertext; anything under
            // 32 would wrap around.
            const std::size_t n = d.size() - 32;
            ok += mbedtls_gcm_auth_decrypt(&gcm, n, nonce, 12, d.data(), 16, d.data() + 16 + n, 16, d.data() + 16,
                                           out.data()) == 0;
        }
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    mbedtls_gcm_free(&gcm);
    // Successes add up over all repetitions, so a single failed open in any of them shows here. It
    // is reported without stopping the run.
    if (ok != s.datagrams.size() * std::uint64_t(reps)) std::fprintf(stderr, "bare open failed\n");
    return best;
}

// Counts finished frames and drops their contents, so that the consumer adds next to nothing to
// the handler's time.
struct Counting : udp::UdpReceiveEvents {
    std::uint64_t frames = 0;
    void onFrame(bool, udp::CompletedFrame&&) override { ++frames; }
};

// seconds is the fastest repetition; frames and fecRebuilds are read after each one, so the last
// one's values remain.
struct HandlerRun {
    double seconds;
    std::uint64_t wireBytes;
    std::uint64_t frames;
    std::uint64_t fecRebuilds;
};

// (b): the handler, sweeping every 4 ms of stream time as the receive loop would.
HandlerRun handler(const Stream& s, udp::UdpCryptoSession& crypto, const udp::UdpToken& token, double loss, int reps) {
    // Losses are drawn once, ahead of the clock, so every repetition meets the same gaps and the
    // draws cost no measured time. The pointers refer into the stream, which must stay unchanged
    // meanwhile.
    std::vector<const Timed*> kept;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0, 1);
    std::uint64_t wire = 0;
    for (const Timed& t : s.datagrams)
        if (u(rng) >= loss) {
            kept.push_back(&t);
            wire += t.datagram.size();
        }
    udp::UdpReceiveHandler h;
    Counting events;
    HandlerRun result{1e9, wire, 0, 0};
    for (int r = 0; r < reps; ++r) {
        h.begin({kSession, token, false, true});
        events.frames = 0;
        std::uint64_t nextSweep = 0;
        const auto t0 = Clock::now();
        auto sweep = [&](std::uint64_t nowUs) {
            udp::UdpFrameAssembler& v = h.videoStore();
            // The requests are collected for their cost and then discarded: nothing is sent again
            // here, so only parity can mend a loss.
            v.collectRepairRequests(nowUs, 20);
            v.expireFrames(nowUs);
            h.audioStore().expireFrames(nowUs);
            h.deliverReleased(true, events);
            h.deliverReleased(false, events);
        };
        for (const Timed* t : kept) {
            // Stream time is shifted by one second while sweeps count from zero, so the first
            // datagram is preceded by 251 sweeps, at 0, 4,000 and so on up to 1,000,000 us.
            const std::uint64_t now = t->atUs + 1'000'000;
            while (nextSweep <= now) {
                sweep(nextSweep);
                nextSweep += 4000;
            }
            h.handleDatagram(crypto, t->datagram.data(), t->datagram.size(), now, events);
        }
        // A last sweep two seconds further on gives frames still waiting at the end of the stream
        // their chance to expire or be delivered, within the timed span.
        sweep(nextSweep + 2'000'000);
        result.seconds = std::min(result.seconds, std::chrono::duration<double>(Clock::now() - t0).count());
        result.frames = events.frames;
        result.fecRebuilds = h.videoStore().fecRecoveredCount();
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int reps = argc > 2 ? std::atoi(argv[2]) : 5;
    sim::SimUdpMaterial m;
    m.sessionId = kSession;
    for (int i = 0; i < 32; ++i) {
        m.token[i] = std::uint8_t(i + 1);
        m.salt[i] = std::uint8_t(0xA0 ^ i);
    }
    m.key = sim::simUdpKey("bench-rx");
    sim::SimUdpSender device(m);
    const Stream stream = prepare(device, seconds);

    udp::UdpCryptoSession crypto;
    if (!crypto.init(m.key.data(), m.salt.data())) return 1;
    udp::DirectionKeys keys;
    // The bare open bypasses the crypto session, so it needs the device-to-client key itself,
    // derived from the same key and salt.
    udp::deriveDirectionKeys(m.key.data(), m.salt.data(), keys);
    udp::UdpToken token;
    std::copy(m.token.begin(), m.token.end(), token.begin());

    std::printf("stream: %d s, %u frames, %zu datagrams, %.1f MB, 20%% parity\n", seconds, stream.frames,
                stream.datagrams.size(), stream.bytes / 1e6);
    const double bare = bareOpen(stream, keys, m.salt.data(), reps);
    const double bareRate = gbits(stream.bytes, bare);
    std::printf("(a) bare GCM open:     %6.2f Gbit/s\n", bareRate);
    for (double loss : {0.0, 0.10}) {
        const HandlerRun r = handler(stream, crypto, token, loss, reps);
        // Only the datagrams that survived the loss count here, so the lossy rate is compared with
        // (a) per byte actually handled.
        const double rate = gbits(r.wireBytes, r.seconds);
        std::printf("(b) handler, %2.0f%% loss: %6.2f Gbit/s  %.2f x (a)  frames %llu/%u  FEC rebuilds %llu\n",
                    loss * 100, rate, rate / bareRate, static_cast<unsigned long long>(r.frames), stream.frames,
                    static_cast<unsigned long long>(r.fecRebuilds));
    }
    return 0;
}
