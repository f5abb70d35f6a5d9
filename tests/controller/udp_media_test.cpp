// End to end over the UDP media path: the controller negotiates it with the simulated device
// and its pictures keep coming through the device's media faults (FEC and repair mend them);
// each fallback (a stalled path, the device's MEDIA_CHANNEL_NOTIFY, damage nothing mends)
// logs its reason, tells the device and the picture goes on over TCP. Every row ends by
// destroying the controller mid-stream.
#include "controller_fixture.h"

#include "base/json.h"
#include "base/log.h"
#include "device-sim/sim_device.h"
#include "device-sim/udp/service/sim_udp_service.h"
#include "device-sim/video/sim_video_service.h"
#include "media/remote_frame_provider.h"
#include "support/captured_stderr.h"
#include "support/child_process.h"

#include <QElapsedTimer>
#include <QTest>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace koc::test {
namespace {

constexpr const char* kCode = "86421357";
constexpr int kWaitMs = 15000;
// The longest time without a picture that still counts as "the picture goes on". A
// ThreadSanitizer build runs the device's encoder and the client's decoder several times
// slower, and a burst that only a new key frame mends takes as much longer.
#if defined(__SANITIZE_THREAD__)
constexpr qint64 kLongestGapMs = 4000;
#else
constexpr qint64 kLongestGapMs = 2000;
#endif

// The simulated device with its UDP service, and a connected controller whose pictures go
// into a frame provider, as the program's do.
class UdpSessionTest : public ControllerTest {
protected:
    // Small pictures make frames of one or two datagrams; large ones frames of several, so FEC
    // and repair have groups to mend. With an acknowledgement other than a reply the media
    // is not expected on UDP.
    void startSession(bool largeFrames = false, sim::SimUdpService::AckMode ack = sim::SimUdpService::AckMode::Reply,
                      bool grantRecoveryStatus = true) {
        udp_ = std::make_unique<sim::SimUdpService>(kCode);
        udp_->setAckMode(ack);
        udp_->setRecoveryStatusGrant(grantRecoveryStatus);
        sim::SimDeviceConfig config;
        config.link.pairingCode = kCode;
        config.link.bindAddress = address_;
        device_ = std::make_unique<sim::SimDevice>(config);
        sim::LiveVideoSource::Config video;
        video.encoder.width = largeFrames ? 1280 : 320;
        video.encoder.height = largeFrames ? 720 : 240;
        if (largeFrames) video.encoder.bitRate = 4'000'000;
        video_ = std::make_unique<sim::SimVideoService>(video);
        video_->attach(device_->server());
        udp_->attach(device_->server(), *video_);
        ASSERT_TRUE(device_->start());
        ASSERT_EQ(udp_->endpoint().port(), device_->port());
        controller_ = makeController(&provider_);
        ASSERT_TRUE(connectAndAuthenticate(*controller_, device_->port(), kCode, kWaitMs, QString::fromStdString(address_)));
        peer_ = device_->waitForPeer(std::chrono::milliseconds(kWaitMs));
        ASSERT_TRUE(peer_);
        if (ack == sim::SimUdpService::AckMode::Reply) {
            ASSERT_TRUE(onUdp()) << controller_->mediaChannel().toStdString();
        }
    }
    void TearDown() override {
        controller_.reset();  // mid-stream: the runtime, channel and pipeline stop cleanly
        peer_.reset();
        video_.reset();
        device_.reset();
        udp_.reset();
    }

    // Negotiated, and the device's frames reach the client's channel over UDP.
    bool onUdp() {
        return QTest::qWaitFor([this] {
            if (controller_->mediaChannel() != QStringLiteral("UDP") || udp_->udpFramesSent() < 10) return false;
            const auto report = udp_->endpoint().lastReport(session());
            return report && report->delivered > 0;
        }, kWaitMs);
    }
    std::uint64_t session() const { return udp_->sessionOf(peer_->id()); }
    std::size_t sentCount(const char* type) const {
        std::size_t n = 0;
        for (const auto& line : peer_->lines()) n += line.type == type;
        return n;
    }

    // Pictures reaching the GUI for `ms`, and on until `atLeast` have come (a slow build, a
    // sanitizer, decodes them slower than the device sends them; a stalled path still ends the
    // watch by the wait limit): the longest gap between two, how many, and whether the media
    // channel read anything but `channel` meanwhile.
    struct Run {
        qint64 longestGapMs = 0;
        int pictures = 0;
        bool leftChannel = false;
    };
    Run watchPictures(int ms, const QString& channel, int atLeast = 0) {
        Run run;
        QElapsedTimer clock;
        clock.start();
        qint64 last = 0;
        const auto connection = QObject::connect(controller_.get(), &SessionViewModel::frameChanged, [&] {
            const qint64 now = clock.elapsed();
            run.longestGapMs = std::max(run.longestGapMs, now - last);
            last = now;
            ++run.pictures;
        });
        while (clock.elapsed() < ms || (run.pictures < atLeast && clock.elapsed() < kWaitMs)) {
            QTest::qWait(20);
            run.leftChannel |= controller_->mediaChannel() != channel;
        }
        QObject::disconnect(connection);
        run.longestGapMs = std::max(run.longestGapMs, clock.elapsed() - last);
        return run;
    }

    std::string address_ = "127.0.0.1";  // the device's listening address
    // Declared first, destroyed last: the simulator's hooks and routers call into it.
    std::unique_ptr<sim::SimUdpService> udp_;
    std::unique_ptr<sim::SimDevice> device_;
    std::unique_ptr<sim::SimVideoService> video_;
    RemoteFrameProvider provider_;  // takes the pictures, so they count as shown
    std::unique_ptr<SessionViewModel> controller_;
    std::shared_ptr<sim::SimPeer> peer_;
};

sim::SimUdpFaults faultsOf(double loss, double burst = 0, double reorder = 0, double duplicate = 0) {
    sim::SimUdpFaults f;
    f.loss = loss;
    f.burst = burst;
    f.reorder = reorder;
    f.duplicate = duplicate;
    return f;
}

// --- media faults the path mends ---

struct LossRow {
    const char* name;
    sim::SimUdpFaults faults;
    bool expectFec;     // some frames lose a data chunk that parity rebuilds
    bool expectRepair;  // some frames lose more than parity covers, so chunks are sent again
};

void PrintTo(const LossRow& row, std::ostream* os) { *os << row.name; }

class UdpLossTest : public UdpSessionTest, public ::testing::WithParamInterface<LossRow> {};

TEST_P(UdpLossTest, PicturesKeepComingOnUdp) {
    const LossRow& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(startSession(true));
    const sim::SimReceiverReport before = *udp_->endpoint().lastReport(session());
    const std::uint64_t resentBefore = udp_->endpoint().chunksResent(session());
    udp_->endpoint().setFaults(row.faults);

    const Run run = watchPictures(4000, QStringLiteral("UDP"), 21);
    EXPECT_FALSE(run.leftChannel);
    EXPECT_LT(run.longestGapMs, kLongestGapMs);
    EXPECT_GT(run.pictures, 20);
    ASSERT_NE(session(), 0u) << "the device still streams over UDP";
    // The receiver reports leave once a second and count what reached the decoder by then. The
    // faults go on meanwhile: which losses parity covers and which need a repair is chance, and
    // a slow build sees fewer frames in the watch, so the row waits (within the limit) for a
    // report that counts the run's pictures and the mending the row expects.
    const auto mended = [&](const sim::SimReceiverReport& r) {
        return r.reportSeq >= before.reportSeq + 3 && r.delivered > before.delivered + 20 &&
               (!row.expectFec || r.fecRecovered > before.fecRecovered) &&
               (!row.expectRepair || (r.repairRequests > before.repairRequests &&
                                      udp_->endpoint().chunksResent(session()) > resentBefore));
    };
    const bool done = QTest::qWaitFor([&] { return mended(*udp_->endpoint().lastReport(session())); }, kWaitMs);
    const sim::SimReceiverReport after = *udp_->endpoint().lastReport(session());
    EXPECT_TRUE(done) << "delivered " << after.delivered << " (from " << before.delivered << "), rebuilt by parity "
                      << after.fecRecovered << " (from " << before.fecRecovered << "), repair requests "
                      << after.repairRequests << " (from " << before.repairRequests << "), chunks resent "
                      << udp_->endpoint().chunksResent(session()) << " (from " << resentBefore << ")";
}

INSTANTIATE_TEST_SUITE_P(Faults, UdpLossTest,
                         ::testing::Values(LossRow{"Clean", faultsOf(0), false, false},
                                           LossRow{"Loss5", faultsOf(0.05), true, false},
                                           LossRow{"Loss10", faultsOf(0.10), true, false},
                                           LossRow{"Loss20", faultsOf(0.20), true, true},
                                           LossRow{"Bursts", faultsOf(0, 0.02), true, true},
                                           LossRow{"Reordered", faultsOf(0.05, 0, 0.10), true, false},
                                           LossRow{"Duplicated", faultsOf(0.05, 0, 0, 0.10), true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- fallbacks ---

struct FallbackRow {
    const char* name;
    const char* reason;  // as the runtime logs it
    std::function<void(sim::SimUdpService&)> cause;
};

void PrintTo(const FallbackRow& row, std::ostream* os) { *os << row.name; }

class UdpFallbackTest : public UdpSessionTest, public ::testing::WithParamInterface<FallbackRow> {
protected:
    void runRow(bool checkLog) {
        const FallbackRow& row = GetParam();
        ASSERT_NO_FATAL_FAILURE(startSession());
        CapturedStderr log;
        row.cause(*udp_);
        ASSERT_TRUE(QTest::qWaitFor([this] { return controller_->mediaChannel() == QStringLiteral("TCP"); }, kWaitMs));
        ASSERT_TRUE(QTest::qWaitFor([this] { return sentCount("UDP_DISABLE_REQ") >= 1; }, kWaitMs));
        EXPECT_EQ(session(), 0u) << "the device moved the stream back to TCP";
        // The picture goes on over the control session.
        const Run run = watchPictures(2500, QStringLiteral("TCP"), 11);
        EXPECT_FALSE(run.leftChannel);
        EXPECT_LT(run.longestGapMs, kLongestGapMs);
        EXPECT_GT(run.pictures, 10);
        if (checkLog) {
            const QByteArray text = log.text();
            EXPECT_TRUE(text.contains(QByteArray("[UdpMedia] fallback to TCP: ") + row.reason)) << text.toStdString();
            EXPECT_EQ(text.count("[UdpMedia] fallback to TCP: "), 1);
        }
    }
};

// Rows that check verbose lines run again in a child process with verbose logging, which
// checks them: `row(true)` there, `row(false)` here under ThreadSanitizer, which takes no
// child processes (see InputLog).
void runWithVerboseLog(const std::function<void(bool checkLog)>& row) {
#if defined(__SANITIZE_THREAD__)
    row(false);
    return;
#endif
    if (verboseLoggingEnabled()) {
        row(true);
        return;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const ChildResult child = runTestInChild(QString::fromStdString(std::string(info->test_suite_name()) + "." +
                                                                    info->name()),
                                             {QStringLiteral("KO_LOG_VERBOSE=1")});
    ASSERT_TRUE(child.finished);
    EXPECT_EQ(child.exitCode, 0) << child.output.right(6000).toStdString();
    EXPECT_TRUE(child.output.contains("[  PASSED  ] 1 test")) << "the child ran the row";
}

TEST_P(UdpFallbackTest, LogsItsReasonTellsTheDeviceAndGoesOnOverTcp) {
    runWithVerboseLog([this](bool checkLog) { runRow(checkLog); });
}

INSTANTIATE_TEST_SUITE_P(
    Causes, UdpFallbackTest,
    ::testing::Values(FallbackRow{"Stall", "UDP heartbeat path dead",
                                  [](sim::SimUdpService& udp) {
                                      sim::SimUdpFaults stall;
                                      stall.stall = true;
                                      udp.endpoint().setFaults(stall);
                                  }},
                      FallbackRow{"DeviceNotice", "server notify", [](sim::SimUdpService& udp) { udp.notifyTcp(); }},
                      // Half the media lost, no parity, no repair: frames keep arriving broken.
                      FallbackRow{"Damage", "sustained UDP frame damage",
                                  [](sim::SimUdpService& udp) {
                                      udp.setParityPercent(0);
                                      sim::SimUdpFaults damage = faultsOf(0.5);
                                      damage.answerRepairs = false;
                                      udp.endpoint().setFaults(damage);
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- acknowledgements the runtime refuses ---

struct AckRow {
    const char* name;
    sim::SimUdpService::AckMode mode;
    const char* logLine;  // always written; null when the refusal writes none
};

void PrintTo(const AckRow& row, std::ostream* os) { *os << row.name; }

class UdpAckTest : public UdpSessionTest, public ::testing::WithParamInterface<AckRow> {};

// No acknowledgement, one naming another attempt, or one with unusable material: the media
// stays on TCP and the picture with it, and the next attempt waits for the back-off (30 s).
TEST_P(UdpAckTest, MediaStaysOnTcpAndTheNextAttemptWaits) {
    CapturedStderr log;
    ASSERT_NO_FATAL_FAILURE(startSession(false, GetParam().mode));
    ASSERT_TRUE(QTest::qWaitFor([this] { return sentCount("UDP_ENABLE_REQ") == 1; }, kWaitMs));
    const Run run = watchPictures(4500, QStringLiteral("TCP"), 21);  // past the 3 s wait for an answer
    EXPECT_FALSE(run.leftChannel);
    EXPECT_LT(run.longestGapMs, kLongestGapMs);
    EXPECT_GT(run.pictures, 20);
    EXPECT_EQ(sentCount("UDP_ENABLE_REQ"), 1u);
    EXPECT_EQ(session(), 0u);
    if (GetParam().logLine) {
        EXPECT_TRUE(log.text().contains(GetParam().logLine)) << log.text().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Refused, UdpAckTest,
    ::testing::Values(AckRow{"NoAnswer", sim::SimUdpService::AckMode::Silent, nullptr},
                      AckRow{"OtherAttempt", sim::SimUdpService::AckMode::Stale, "[UdpMedia] stale UDP_ENABLE_ACK rejected"},
                      AckRow{"ShortToken", sim::SimUdpService::AckMode::BadToken, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the device's reports on a key-frame request ---

struct RecoveryRow {
    const char* name;
    bool granted;        // the acknowledgement grants RECOVERY_STATUS
    const char* state;
    std::int64_t idShift;  // the report names the client's request plus this
    bool zeroId;         // "requestId":0 instead
    bool accepted;       // logged, and for retry or rebuildRequired answered with a new request
};

void PrintTo(const RecoveryRow& row, std::ostream* os) { *os << row.name; }

class UdpRecoveryStatusTest : public UdpSessionTest, public ::testing::WithParamInterface<RecoveryRow> {
protected:
    // The client's newest IDRREQ as the device saw it: how many came so far and its id.
    std::pair<std::size_t, std::int64_t> lastRequest() const {
        std::size_t n = 0;
        std::int64_t id = 0;
        for (const auto& line : peer_->lines())
            if (line.type == "IDRREQ") {
                ++n;
                id = jsonInt64(line.payload, "requestId").value_or(0);
            }
        return {n, id};
    }

    void runRow(bool checkLog) {
        const RecoveryRow& row = GetParam();
        ASSERT_NO_FATAL_FAILURE(startSession(false, sim::SimUdpService::AckMode::Reply, row.granted));
        const auto source = video_->sourceFor(peer_->id());
        ASSERT_TRUE(source);
        CapturedStderr log;
        // Broken frames make the client ask for a key frame, which the device keeps back.
        const std::size_t before = lastRequest().first;
        source->withholdKeyFrames(true);
        source->truncateNextFrames(12);
        ASSERT_TRUE(QTest::qWaitFor([&] { return lastRequest().first > before; }, kWaitMs));

        const auto reportFor = [&](std::int64_t request) {
            const std::int64_t id = row.zeroId ? 0 : request + row.idShift;
            ASSERT_TRUE(udp_->sendRecoveryStatus(peer_->id(), row.state, id));
        };
        if (!row.accepted) {
            reportFor(lastRequest().second);
            QTest::qWait(1500);
            if (checkLog) {
                EXPECT_FALSE(log.text().contains("server status=")) << log.text().toStdString();
            }
            return;
        }
        // The client asks again on its own (a second at the most, backed off); a report
        // that crossed such a request names an old one and is stale, so it is sent again.
        bool seen = false;
        std::size_t count = 0;
        std::int64_t request = 0;
        for (int attempt = 0; attempt < 5; ++attempt) {
            std::tie(count, request) = lastRequest();
            reportFor(request);
            if (!checkLog) break;
            const QByteArray line = QByteArray("[DIAG:Recovery] request=") + QByteArray::number(qint64(request)) +
                                    " server status=" + row.state + "\n";
            (void)QTest::qWaitFor([&] { return log.text().contains(line) || lastRequest().first > count; }, 3000);
            seen = log.text().contains(line);
            if (seen) break;
        }
        if (checkLog) {
            ASSERT_TRUE(seen) << log.text().toStdString();
        }
        const bool asksAgain = std::string_view(row.state) == "retry" || std::string_view(row.state) == "rebuildRequired";
        if (asksAgain) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return lastRequest().second != request; }, kWaitMs))
                << "another key-frame request reaches the device";
        }
        if (checkLog && std::string_view(row.state) == "rebuildRequired") {
            EXPECT_TRUE(log.text().contains("server reports rebuildRequired; request another recovery frame"));
        }
        // Let go: the held key frame answers, and the picture goes on over UDP.
        const std::uint32_t keyFrames = source->keyFramesSent();
        source->withholdKeyFrames(false);
        EXPECT_TRUE(QTest::qWaitFor([&] { return source->keyFramesSent() > keyFrames; }, kWaitMs));
        EXPECT_NE(session(), 0u);
    }
};

// Reports are judged against the client's outstanding request: only one naming it, while the
// session granted them, is taken; a retry or rebuild verdict asks the device again.
TEST_P(UdpRecoveryStatusTest, OnlyAReportOnTheOutstandingRequestCounts) {
    runWithVerboseLog([this](bool checkLog) { runRow(checkLog); });
}

INSTANTIATE_TEST_SUITE_P(
    Reports, UdpRecoveryStatusTest,
    ::testing::Values(RecoveryRow{"Accepted", true, "accepted", 0, false, true},
                      RecoveryRow{"Retry", true, "retry", 0, false, true},
                      RecoveryRow{"RebuildRequired", true, "rebuildRequired", 0, false, true},
                      RecoveryRow{"OtherRequest", true, "retry", 1000, false, false},
                      RecoveryRow{"RequestZero", true, "retry", 0, true, false},
                      RecoveryRow{"NotGranted", false, "retry", 0, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// SET_UDP_TUNE reaches the device, which takes its parity share when it lies in 0..100.
TEST_F(UdpSessionTest, TuningSetsTheDevicesParity) {
    ASSERT_NO_FATAL_FAILURE(startSession());
    const struct {
        int fecPercent;
        unsigned parity;
    } steps[] = {{0, 0}, {101, 0}, {-1, 0}, {35, 35}};
    std::uint64_t handled = udp_->tunesHandled();
    for (const auto& step : steps) {
        controller_->sendUdpTune(step.fecPercent, 20);
        ++handled;
        ASSERT_TRUE(QTest::qWaitFor([&] { return udp_->tunesHandled() == handled; }, kWaitMs));
        EXPECT_EQ(udp_->parityPercent(), step.parity) << step.fecPercent;
    }
    EXPECT_LT(watchPictures(1000, QStringLiteral("UDP")).longestGapMs, kLongestGapMs);
}

// --- the simulator's port number ---

// A loopback port number that a UDP socket (returned, open) holds and that TCP can listen on
// as the simulator does (with SO_REUSEADDR): the tests beside this one hold TCP ports of their
// own, and any of them may have the number the kernel hands out for UDP.
std::pair<int, std::uint16_t> udpOnlyTakenPort() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (udp < 0 || ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            if (udp >= 0) ::close(udp);
            return {-1, 0};
        }
        const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        const bool tcpFree = tcp >= 0 && ::setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
                             ::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (tcp >= 0) ::close(tcp);
        if (tcpFree) return {udp, ntohs(a.sin_port)};
        ::close(udp);
    }
    return {-1, 0};
}

TEST(SimulatorUdpPort, SharesTheListenersNumberAndBothMoveWhenItIsTaken) {
    const auto [held, taken] = udpOnlyTakenPort();
    ASSERT_GE(held, 0);

    sim::SimUdpService udp(kCode);
    sim::SimDeviceConfig config;
    config.link.pairingCode = kCode;
    config.link.port = taken;  // free for TCP, taken for UDP
    sim::SimDevice device(config);
    sim::SimVideoService video(sim::LiveVideoSource::Config{});
    video.attach(device.server());
    udp.attach(device.server(), video);
    ASSERT_TRUE(device.start());
    EXPECT_NE(device.port(), taken);
    EXPECT_EQ(udp.endpoint().port(), device.port());
    device.stop();
    ::close(held);
}

// The client sends its datagrams to the host it connected to, so the device's UDP socket must
// listen on the listener's address, not on 127.0.0.1 whatever that is.
TEST_F(UdpSessionTest, TheMediaSocketListensWhereTheListenerDoes) {
    address_ = "127.0.0.2";
    ASSERT_NO_FATAL_FAILURE(startSession());
    EXPECT_LT(watchPictures(1000, QStringLiteral("UDP")).longestGapMs, kLongestGapMs);
}

}  // namespace
}  // namespace koc::test
