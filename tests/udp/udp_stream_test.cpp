// Streams cut by the simulated device, damaged on the way (loss, duplicates, reordering) and
// mended by FEC and by the device's answers to repair and repair-status requests: the client's
// receive handler must hand out exactly the frames that were sent, in order.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "device-sim/udp/sim_udp_sender.h"
#include "udp/udp_crypto.h"
#include "udp/udp_receive_handler.h"

namespace koc::udp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Both rates are chances from 0 to 1, drawn per datagram. parityPercent goes to the device when it
// cuts a frame; with 0, repair requests are the only cure.
struct Damage {
    const char* name;
    unsigned parityPercent;
    double loss;
    double duplicate;
    int jitterMs;  // each datagram is late by 0..jitter ms, so neighbours swap
};

// A client (handler, crypto, send sequence) and the simulated device joined by a lossy wire.
class Link : public UdpReceiveEvents {
public:
    // The digits are fixed, so links share one key and the salt tells them apart. Multiplying by
    // the odd 31 keeps different seeds different after the cut to a byte: seed 1 starts the salt
    // at 31, seed 200 at 6200 mod 256 = 56.
    explicit Link(std::uint8_t saltSeed, Damage damage, std::uint32_t seed)
        : damage_(damage), rng_(seed) {
        derivePsk("24681357", key_);
        for (int i = 0; i < 32; ++i) {
            salt_[i] = std::uint8_t(saltSeed * 31 + i);
            token_[i] = std::uint8_t(0x60 + i);
        }
        EXPECT_TRUE(crypto_.init(key_.bytes.data(), salt_.data()));
        device_ = std::make_unique<sim::SimUdpSender>(sim::SimUdpMaterial{kSession, token_, salt_, key_.bytes});
        handler_.begin({kSession, token_, true, true});
    }

    sim::SimUdpSender& device() { return *device_; }
    UdpReceiveHandler& handler() { return handler_; }
    std::vector<CompletedFrame> video, audio;
    std::uint64_t nowMs = 1000;

    // Media from the device: damaged on the way.
    void sendFromDevice(const std::vector<Bytes>& datagrams, std::uint64_t spreadMs) {
        std::uniform_real_distribution<double> u(0, 1);
        for (std::size_t i = 0; i < datagrams.size(); ++i) {
            // A rate of 0 never strikes, because the draw is at least 0 and the comparison is
            // strict.
            if (u(rng_) < damage_.loss) continue;
            // Integer division spreads the datagrams over the span: four over 12 ms leave 0, 3, 6
            // and 9 ms after nowMs.
            const std::uint64_t at = nowMs + spreadMs * i / std::max<std::size_t>(datagrams.size(), 1) +
                                     (damage_.jitterMs ? rng_() % (damage_.jitterMs + 1) : 0);
            // The key is the arrival millisecond times 1000 plus a counter in the last three
            // digits: time 1003 and counter 7 give 1003007. Datagrams due in the same millisecond
            // thus keep their sending order until the counter wraps, and the counter can't spill
            // into the time.
            wire_.emplace(at * 1000 + seq_++ % 1000, datagrams[i]);
            if (u(rng_) < damage_.duplicate) wire_.emplace((at + 2) * 1000 + seq_++ % 1000, datagrams[i]);
        }
    }

    // Advances the clock by `ms`, one millisecond per receive pass.
    void run(std::uint64_t ms) {
        // The end is exclusive: run(16) at 1000 handles 1000 to 1015 and leaves the clock at 1016.
        // Whatever is due later stays on the wire for the next call.
        for (std::uint64_t end = nowMs + ms; nowMs < end; ++nowMs) {
            while (!wire_.empty() && wire_.begin()->first / 1000 <= nowMs) {
                // Copied before the erase, which destroys the stored bytes.
                const Bytes d = wire_.begin()->second;
                wire_.erase(wire_.begin());
                handler_.handleDatagram(crypto_, d.data(), d.size(), nowMs * 1000, *this);
            }
            pass();
        }
    }

    void onFrame(bool isVideo, CompletedFrame&& f) override { (isVideo ? video : audio).push_back(std::move(f)); }
    // State 3 or more ends the request, and from 4 on the frame is given up as well. A lower state
    // keeps the entry, and with it one of the two slots pass() allows. A reply with an unknown
    // request id changes only lastStatusState.
    void onRepairStatusReply(const RepairStatusReply& r) override {
        lastStatusState = r.state;
        const auto it = pending_.find(r.requestId);
        if (it == pending_.end()) return;
        if (r.state >= 4) handler_.videoStore().abandonFrame(it->second, nowMs * 1000);
        if (r.state >= 3) pending_.erase(it);
    }

    std::uint64_t statusRequestsSent = 0;
    std::uint8_t lastStatusState = 0;

private:
    static constexpr std::uint64_t kSession = 0xABCDEF0123456789ull;
    static constexpr std::int64_t kRttMs = 10;

    // The device gets the request at once and without loss; only its answers travel over the wire.
    // A request made at 1020 has its answers due at 1030.
    void toDevice(std::uint8_t type, const std::uint8_t* payload, std::size_t length) {
        const auto d = sealDatagram(crypto_, sequence_, type, kSession, payload, length);
        ASSERT_TRUE(d) << "type " << int(type) << " length " << length;
        // Answers come back after one round trip, undamaged.
        for (Bytes& a : device_->answer(d->data(), d->size()))
            wire_.emplace((nowMs + kRttMs) * 1000 + seq_++ % 1000, std::move(a));
    }

    // What the channel's receive pass does between datagrams.
    void pass() {
        UdpFrameAssembler& v = handler_.videoStore();
        const std::uint64_t us = nowMs * 1000;
        for (const RepairRequest& r : v.collectRepairRequests(us, kRttMs)) {
            const Bytes p = buildRepairRequest(token_, r);  // empty for frame id 0: never sent
            if (!p.empty()) toDevice(8, p.data(), p.size());
        }
        // At most two status requests are meant to be open at a time. The comparison guards the
        // subtraction: the sizes are unsigned, so 2 - 3 would wrap to a huge budget.
        const std::size_t budget = pending_.size() < 2 ? 2 - pending_.size() : 0;
        for (std::uint32_t id : v.takeRepairStatusCandidates(us, kRttMs, budget)) {
            // This time is in milliseconds, unlike `us`. An id that is refused here uses up no
            // request number.
            if (!v.markRepairStatusRequested(id, std::int64_t(nowMs) + 300)) continue;
            const std::uint32_t requestId = nextRequest_++;
            pending_[requestId] = id;
            ++statusRequestsSent;
            const auto p = buildRepairStatusRequest(token_, requestId, id);
            toDevice(9, p.data(), p.size());
        }
        v.expireFrames(us);
        handler_.audioStore().expireFrames(us);
        // Delivery comes last, so that whatever the steps above change can reach onFrame in the
        // same millisecond.
        handler_.deliverReleased(true, *this);
        handler_.deliverReleased(false, *this);
    }

    Damage damage_;
    std::mt19937 rng_;
    UdpKey key_;
    std::array<std::uint8_t, 32> salt_{};
    UdpToken token_{};
    UdpCryptoSession crypto_;
    UdpSendSequence sequence_;
    UdpReceiveHandler handler_;
    std::unique_ptr<sim::SimUdpSender> device_;
    std::multimap<std::uint64_t, Bytes> wire_;
    std::uint64_t seq_ = 0;
    // Request id to frame id, for status requests that still wait for a final answer.
    std::map<std::uint32_t, std::uint32_t> pending_;
    std::uint32_t nextRequest_ = 1;
};

// The bytes depend only on id and size, so a check can build the expected payload again instead of
// keeping it. The top byte is taken because the low bits of such a generator repeat after short
// periods.
Bytes framePayload(std::uint32_t id, std::size_t size) {
    Bytes b(size);
    std::uint32_t x = id * 2654435761u;
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        c = std::uint8_t(x >> 24);
    }
    return b;
}

// Takes the position in the stream, not the frame id. Indexes 0, 30 and 60 are large, 3 and 10
// give 700, and index 4 gives 40,000 + 3908 % 3000 = 40,908.
std::size_t frameSize(std::uint32_t index) {
    if (index % 30 == 0) return 250'000;   // a key frame: FEC blocks
    if (index % 7 == 3) return 700;        // a one-chunk frame
    return 40'000 + (index * 977) % 3000;  // one FEC group with a short last chunk
}

class DamagedStream : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedStream, EveryFrameArrivesWholeAndInOrder) {
    // Static, so that it counts on across the parameter sets run in one process and gives each its
    // own salt.
    static std::uint8_t saltSeed = 1;
    const Damage damage = GetParam();
    Link link(saltSeed++, damage, 99);
    // Frame 16 has the id 0x80000000, where a plain signed comparison would put it before frame
    // 15.
    const std::uint32_t first = 0x7FFFFFF0u;  // the ids cross the sign bit of serial arithmetic
    constexpr std::uint32_t kFrames = 75;
    for (std::uint32_t i = 0; i < kFrames; ++i) {
        const std::uint32_t id = first + i;
        const Bytes payload = framePayload(id, frameSize(i));
        // Offsets reach 11 ms; 4 ms of jitter and 2 ms for a duplicate make 17, so a late copy can
        // arrive after the next frame has begun.
        link.sendFromDevice(link.device().videoFrame(id, 1000 + i, payload.data(), payload.size(), damage.parityPercent),
                            12);
        link.run(16);
    }
    // No new media is sent here; the last frames get time for their repair round trips.
    link.run(1500);
    ASSERT_EQ(link.video.size(), kFrames) << damage.name;
    for (std::uint32_t i = 0; i < kFrames; ++i) {
        const CompletedFrame& f = link.video[i];
        ASSERT_EQ(f.frameId, first + i) << damage.name;
        EXPECT_EQ(f.pts, 1000u + i);
        ASSERT_EQ(f.payload, framePayload(first + i, frameSize(i))) << damage.name << " frame " << i;
        EXPECT_EQ(f.timing.frameId, f.frameId);
        // The clock starts at 1000 ms, so a 0 would mean that the time was never set.
        EXPECT_GT(f.timing.firstChunkUs, 0u);
        EXPECT_GE(f.timing.releasedUs, f.timing.reassembledUs);
        EXPECT_GE(f.timing.chunksStored, 1u);
    }
    const auto& c = link.handler().videoStore().counters();
    EXPECT_EQ(c.framesDropped, 0u) << damage.name;
    // Whole frames alone don't show which cure worked, so lossy cases must also prove their means:
    // FEC recovery with parity, resent chunks without it.
    if (damage.loss > 0 && damage.parityPercent > 0) {
        EXPECT_GT(c.fecRec, 0u) << damage.name;
    }
    if (damage.loss > 0 && damage.parityPercent == 0) {
        EXPECT_GT(link.device().chunksResent(), 0u) << damage.name;
    }
    if (damage.loss == 0 && damage.duplicate == 0) {
        EXPECT_EQ(link.device().repairRequestsSeen(), 0u) << damage.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Udp, DamagedStream,
    ::testing::Values(Damage{"clean", 20, 0, 0, 0}, Damage{"clean without FEC", 0, 0, 0, 0},
                      Damage{"10% loss, 20% parity", 20, 0.10, 0, 0},
                      Damage{"5% loss, repair only", 0, 0.05, 0, 0},
                      Damage{"duplicates and reordering", 20, 0.03, 0.2, 4},
                      Damage{"20% loss, 20% parity, reordered", 20, 0.20, 0.05, 3}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so "10% loss, 20% parity"
        // becomes "10__loss__20__parity".
        std::string n = info.param.name;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(UdpStream, WholeFramesLostAreAskedForAndResent) {
    Link link(200, Damage{"", 0, 0, 0, 0}, 3);
    for (std::uint32_t id = 1; id <= 6; ++id) {
        const Bytes payload = framePayload(id, 5000);
        // The device still cuts frame 3 and can resend it later. The client's only hint of it is
        // the gap between ids 2 and 4.
        auto datagrams = link.device().videoFrame(id, id, payload.data(), payload.size(), 0);
        if (id == 3) datagrams.clear();  // every chunk of frame 3 lost
        link.sendFromDevice(datagrams, 5);
        link.run(16);
    }
    link.run(600);
    ASSERT_EQ(link.video.size(), 6u);
    for (std::uint32_t i = 0; i < 6; ++i) EXPECT_EQ(link.video[i].frameId, i + 1);
    EXPECT_EQ(link.video[2].payload, framePayload(3, 5000));
    EXPECT_GE(link.statusRequestsSent, 1u);
    // Six frames arrive but one is expected here: the count covers the frame that had to be
    // mended, not ordinary arrivals.
    EXPECT_EQ(link.handler().videoStore().counters().reassembled, 1u);
}

TEST(UdpStream, StatusForAFrameTheDeviceCannotResendGivesItUp) {
    struct Row {
        const char* what;
        bool sentAndForgotten;  // else never sent
        std::uint8_t state;
    };
    const Row rows[] = {{"no longer kept", true, 4}, {"never sent", false, 5}};
    std::uint8_t salt = 210;
    for (const Row& r : rows) {
        Link link(salt++, Damage{"", 0, 0, 0, 0}, 4);
        const Bytes payload = framePayload(1, 100);
        link.sendFromDevice(link.device().videoFrame(1, 1, payload.data(), payload.size(), 0), 1);
        link.run(5);
        if (r.sentAndForgotten) {
            link.device().videoFrame(2, 2, payload.data(), payload.size(), 0);  // lost on the way
            // As many newer frames as the device keeps push frame 2 out of its memory. Their
            // datagrams are discarded too, so the client never learns of these ids.
            for (std::uint32_t id = 5000; id < 5000 + sim::SimUdpSender::kKeptFrames; ++id)
                link.device().videoFrame(id, id, payload.data(), payload.size(), 0);
        }
        // Frame 3 reveals the gap at 2, and it can be handed out only once frame 2 is given up.
        link.sendFromDevice(link.device().videoFrame(3, 3, payload.data(), payload.size(), 0), 1);
        link.run(400);
        ASSERT_EQ(link.video.size(), 2u) << r.what;
        EXPECT_EQ(link.video[1].frameId, 3u) << r.what;
        EXPECT_EQ(link.handler().videoStore().counters().failed, 1u) << r.what;
        EXPECT_EQ(link.lastStatusState, r.state) << r.what;
        // One final answer must be enough; asking again would raise this count.
        EXPECT_EQ(link.device().statusRequestsSeen(), 1u) << r.what;
    }
}

TEST(UdpStream, AudioRedundancyRebuildsLostFrames) {
    Link link(202, Damage{"", 0, 0.15, 0, 0}, 8);
    std::uint32_t sent = 0;
    for (std::uint32_t id = 1; id <= 200; ++id) {
        const Bytes payload = framePayload(id, 200 + id % 50);
        link.sendFromDevice(link.device().audioFrame(id, id * 20, payload.data(), payload.size(), true), 1);
        ++sent;
        link.run(20);
    }
    link.run(200);
    EXPECT_GT(link.handler().counters().audioRedRecovered.load(), 0u);
    // More than 190 of 200 must arrive. With 15% loss about 170 would come through unaided, so the
    // redundancy has to do real work.
    ASSERT_GT(link.audio.size(), sent * 95 / 100);  // only double losses stay lost
    // Gaps are allowed here, repeats and steps backwards are not.
    for (std::size_t i = 1; i < link.audio.size(); ++i) ASSERT_GT(link.audio[i].frameId, link.audio[i - 1].frameId);
    for (const auto& f : link.audio) ASSERT_EQ(f.payload, framePayload(f.frameId, 200 + f.frameId % 50));
}

}  // namespace
}  // namespace koc::udp
