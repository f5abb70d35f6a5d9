// The UDP media channel on real sockets against the simulated device's endpoint on 127.0.0.1:
// activation, heartbeats and echoes, receiver reports, frames through loss and repair, hostile
// datagrams, link health, teardown.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <QString>

#include "device-sim/udp/sim_udp_endpoint.h"
#include "support/captured_stderr.h"
#include "udp/udp_media_channel.h"

namespace koc {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

template <typename F>
bool waitFor(F&& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

Bytes payloadOf(std::uint32_t id, std::size_t size) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = std::uint8_t(id * 131 + i * 7);
    return b;
}

struct ChannelFixture : ::testing::Test {
    sim::SimUdpEndpoint device;
    UdpMediaChannel channel;
    sim::SimUdpMaterial m;
    std::mutex mutex;
    std::vector<session::BinaryFrame> frames;

    void SetUp() override {
        ASSERT_TRUE(device.start());
        channel.setVideoFrameCallback([this](const session::BinaryFrame& f) {
            std::lock_guard lock(mutex);
            frames.push_back(f);
        });
    }
    bool activate(bool frameRepair = true) {
        m = device.openSession(sim::simUdpKey("13572468"));
        return channel.activate("127.0.0.1", device.port(), m.sessionId, m.token.data(), m.salt.data(), m.key.data(),
                                true, frameRepair);
    }
    std::size_t frameCount() {
        std::lock_guard lock(mutex);
        return frames.size();
    }
};

TEST_F(ChannelFixture, RefusesBadParametersAndSpentKeys) {
    const Bytes zero(32, 0);
    EXPECT_FALSE(channel.activate("127.0.0.1", device.port(), 0, zero.data(), zero.data(), zero.data(), false, false));
    EXPECT_FALSE(channel.isActive());
    ASSERT_TRUE(activate());
    // The same material again would repeat nonces: refused, and the channel is left inactive.
    EXPECT_FALSE(channel.activate("127.0.0.1", device.port(), m.sessionId, m.token.data(), m.salt.data(), m.key.data(),
                                  true, true));
    EXPECT_FALSE(channel.isActive());
    EXPECT_EQ(channel.linkStatus().msSinceLastEcho, -1);
}

TEST_F(ChannelFixture, HeartbeatsEchoesAndReports) {
    ASSERT_TRUE(activate());
    ASSERT_TRUE(waitFor([&] { return channel.smoothedRttMs() >= 0 && channel.counters().echoesReceived >= 3; }, 3s));
    EXPECT_TRUE(channel.isLinkHealthy());
    EXPECT_GE(channel.msSinceLastEcho(), 0);
    EXPECT_TRUE(device.clientKnown(m.sessionId));
    ASSERT_TRUE(waitFor([&] { return device.lastReport(m.sessionId).has_value(); }, 3s));
    EXPECT_EQ(device.lastReport(m.sessionId)->reportSeq, 1u);  // the first report after activation
    const auto status = channel.linkStatus();
    EXPECT_TRUE(status.active);
    EXPECT_GE(status.msSinceLastAuthenticated, 0);

    // A new activation starts over: counters at zero, the device's new session learns the client.
    const auto first = m.sessionId;
    ASSERT_TRUE(activate());
    EXPECT_EQ(channel.counters().echoesReceived, 0u);
    ASSERT_TRUE(waitFor([&] { return device.clientKnown(m.sessionId); }, 2s));
    EXPECT_NE(first, m.sessionId);
    channel.deactivate();
    EXPECT_FALSE(channel.linkStatus().active);
    EXPECT_EQ(channel.linkStatus().msSinceLastEcho, -1);
}

// Media faults of the simulated device; FEC and repair mend each, and frames leave the
// channel whole and in frame-id order.
struct FaultRow {
    const char* name;
    sim::SimUdpFaults faults;
};

sim::SimUdpFaults faultsOf(double loss, double duplicate, double burst, double reorder, bool everyDatagram = false) {
    sim::SimUdpFaults f;
    f.everyDatagram = everyDatagram;
    f.loss = loss;
    f.duplicate = duplicate;
    f.burst = burst;
    f.reorder = reorder;
    return f;
}

void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

struct ChannelFaults : ChannelFixture, ::testing::WithParamInterface<FaultRow> {};

TEST_P(ChannelFaults, FramesSurviveThroughFecAndRepair) {
    ASSERT_TRUE(activate());
    ASSERT_TRUE(waitFor([&] { return device.clientKnown(m.sessionId) && channel.smoothedRttMs() >= 0; }, 2s));
    device.setFaults(GetParam().faults);
    constexpr std::uint32_t kFrames = 60;
    for (std::uint32_t id = 1; id <= kFrames; ++id) {
        const Bytes p = payloadOf(id, id % 10 == 1 ? 120'000 : 20'000 + id);
        ASSERT_TRUE(device.sendVideo(m.sessionId, id, id * 16, p.data(), p.size(), 20));
        std::this_thread::sleep_for(16ms);
    }
    // Every frame ends: delivered, or (rarely, on a slow machine whose sends stretch a frame
    // past its deadline) dropped and counted.
    auto finished = [&] {
        const auto st = channel.linkStatus();
        return st.lastFinishedVideoFrameId == kFrames;
    };
    ASSERT_TRUE(waitFor(finished, 8s)) << frameCount();
    EXPECT_GT(device.droppedByFaults(), 0u);
    std::lock_guard lock(mutex);
    EXPECT_GE(frames.size(), kFrames * 95 / 100);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const std::uint32_t id = frames[i].frameId;
        if (i > 0) {
            ASSERT_GT(id, frames[i - 1].frameId);
        }
        ASSERT_EQ(frames[i].payload, payloadOf(id, id % 10 == 1 ? 120'000 : 20'000 + id));
        EXPECT_EQ(frames[i].timing.payloadBytes, frames[i].payload.size());
        EXPECT_GE(frames[i].timing.handedOverUs, frames[i].timing.releasedUs);
    }
    const auto c = channel.counters();
    EXPECT_GT(c.fecRecovered, 0u);
    EXPECT_EQ(channel.linkStatus().videoFramesDelivered, frames.size());
    EXPECT_EQ(frames.size() + c.gapDrops + c.timeoutDrops + c.evictDrops + c.integrityDrops, kFrames);
}

INSTANTIATE_TEST_SUITE_P(Faults, ChannelFaults,
                         ::testing::Values(FaultRow{"LossAndDuplicates", faultsOf(0.10, 0.02, 0, 0)},
                                           FaultRow{"Bursts", faultsOf(0, 0, 0.01, 0)},
                                           FaultRow{"Reordering", faultsOf(0.05, 0, 0, 0.10)},
                                           FaultRow{"EveryDatagram", faultsOf(0.10, 0.02, 0, 0.05, true)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChannelFixture, LargeFramesLeavePaced) {
    ASSERT_TRUE(activate());
    ASSERT_TRUE(waitFor([&] { return device.clientKnown(m.sessionId); }, 2s));
    // 300 kB in about 250 datagrams at 4 MB/s: about 80 ms from the first to the last, where
    // an unpaced sender hands them to the socket within a millisecond or two.
    device.setPacingRate(4'000'000);
    const Bytes p = payloadOf(1, 300'000);
    ASSERT_TRUE(device.sendVideo(m.sessionId, 1, 16, p.data(), p.size(), 0));
    ASSERT_TRUE(waitFor([&] { return frameCount() == 1; }, 3s));
    std::lock_guard lock(mutex);
    const media::FrameTiming& t = frames[0].timing;
    EXPECT_GE(t.lastChunkUs, t.firstChunkUs + 50'000);
    EXPECT_LE(t.lastChunkUs, t.reassembledUs);
    EXPECT_EQ(frames[0].payload, p);
}

TEST_F(ChannelFixture, HostileDatagramsCountOnlyThemselves) {
    ASSERT_TRUE(activate());
    ASSERT_TRUE(waitFor([&] { return device.clientKnown(m.sessionId); }, 2s));
    const sockaddr_in client = *device.clientAddress(m.sessionId);

    // From another loopback address: dropped before decryption, counted apart.
    const int other = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = inet_addr("127.0.0.2");
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    const Bytes p = payloadOf(1, 500);
    Bytes plain(32 + p.size(), 0);  // a one-chunk video frame: kind, token, chunk count 1, payload
    plain[0] = 1;
    std::copy(m.token.begin(), m.token.begin() + 8, plain.begin() + 1);
    plain[15] = 1;
    std::copy(p.begin(), p.end(), plain.begin() + 32);
    sim::SimUdpSender forger(m);  // holds the real keys: only the source address gives it away
    const Bytes forged = forger.sealWithSeq(1, 900, plain.data(), plain.size());
    ::sendto(other, forged.data(), forged.size(), 0, reinterpret_cast<const sockaddr*>(&client), sizeof client);
    ::close(other);

    Bytes wrongSession = forged;
    wrongSession[8] ^= 1;
    Bytes flipped = forged;
    flipped.back() ^= 0x80;
    ASSERT_TRUE(device.sendRaw(m.sessionId, wrongSession));
    ASSERT_TRUE(device.sendRaw(m.sessionId, flipped));
    ASSERT_TRUE(device.sendRaw(m.sessionId, Bytes{}));
    ASSERT_TRUE(device.sendRaw(m.sessionId, Bytes(forged.begin(), forged.begin() + 40)));
    ASSERT_TRUE(device.sendSealed(m.sessionId, 1, plain, 901));
    ASSERT_TRUE(device.sendSealed(m.sessionId, 1, plain, 901));  // replay
    ASSERT_TRUE(waitFor([&] { return channel.counters().replayRejected == 1; }, 2s));
    const auto c = channel.counters();
    EXPECT_EQ(c.foreignSource, 1u);
    EXPECT_EQ(c.wrongSession, 1u);
    EXPECT_EQ(c.decryptFailures, 1u);
    EXPECT_EQ(frameCount(), 1u);  // only the genuine frame from the device's address
    EXPECT_TRUE(channel.isLinkHealthy());
}

TEST_F(ChannelFixture, SilentDeviceMakesTheLinkUnhealthy) {
    sim::SimUdpFaults faults;
    faults.echoHeartbeats = false;
    device.setFaults(faults);
    ASSERT_TRUE(activate());
    EXPECT_TRUE(channel.isLinkHealthy());  // no echo yet, but within 4 s of activation
    ASSERT_TRUE(waitFor([&] { return !channel.isLinkHealthy(); }, 6s));
    EXPECT_EQ(channel.msSinceLastEcho(), -1);
    // Unanswered heartbeats are the loss once no frames flow.
    EXPECT_GT(channel.lossRatio(), 0.9);
}

TEST_F(ChannelFixture, TheGrantedReceiveBufferIsLoggedOnceWithItsShortfall) {
    // What the kernel grants a socket that asks for 8 MiB, read independently.
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    int asked = 8 * 1024 * 1024, granted = 0;
    socklen_t length = sizeof granted;
    ASSERT_EQ(::setsockopt(probe, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked), 0);
    ASSERT_EQ(::getsockopt(probe, SOL_SOCKET, SO_RCVBUF, &granted, &length), 0);
    ::close(probe);

    test::CapturedStderr log;
    ASSERT_TRUE(activate());
    channel.deactivate();
    ASSERT_TRUE(activate());  // a second socket: no second line
    const QString text = QString::fromUtf8(log.text());
    const QString line = QStringLiteral("[UdpMedia] receive buffer granted=%1 bytes (asked 8388608)").arg(granted);
    EXPECT_EQ(text.count(QStringLiteral("[UdpMedia] receive buffer granted=")), 1) << text.toStdString();
    EXPECT_TRUE(text.contains(line)) << text.toStdString();
    // A 1080p60 key frame burst needs 2 MiB of it; below that the diagnostics say so.
    EXPECT_EQ(text.contains(QStringLiteral("[DIAG:Udp] receive buffer")), granted < 2 * 1024 * 1024);
}

TEST_F(ChannelFixture, BackgroundStopsRunInOrderAndActivateWaits) {
    ASSERT_TRUE(activate());
    channel.stopAsync();
    channel.stopAsync();
    ASSERT_TRUE(activate());
    EXPECT_TRUE(channel.isActive());
    ASSERT_TRUE(waitFor([&] { return channel.counters().echoesReceived > 0; }, 2s));
    channel.stopAsync();
    channel.joinAsyncStop();
    EXPECT_FALSE(channel.isActive());
    EXPECT_EQ(channel.localPort(), 0);
}

}  // namespace
}  // namespace koc
