// The UDP session runtime with fake faces and a fake clock: back-off and hold, the
// acknowledgement's checks, activation failure, fallback, recovery reports, a negotiation
// thread that cannot start, and an acknowledgement racing a reset. The probe runs against the
// simulated device's endpoint.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device-sim/udp/sim_udp_endpoint.h"
#include "udp/kop_session_runtime.h"
#include "udp/udp_adapters.h"

namespace koc {
namespace {

using namespace std::chrono_literals;

// The negotiation thread appends to attempts while the test thread polls lastAttempt(), so both
// take the mutex. Tests that read attempts directly do so after joinNegotiation(), or when a
// failing probe rules out a new request.
struct FakeSignaling : IUdpSignalingFace {
    std::mutex m;
    std::vector<std::uint64_t> attempts;
    std::atomic<int> disables{0};
    std::atomic<bool> connected{true};
    void sendUdpEnableRequest(std::int32_t, std::uint64_t attemptId, bool, bool, bool, bool, bool, bool,
                              std::int32_t) override {
        std::lock_guard lock(m);
        attempts.push_back(attemptId);
    }
    void sendUdpDisableRequest() override { ++disables; }
    bool isConnected() override { return connected; }
    // Gives 0 while nothing has been sent. No real attempt looks like that, because the runtime
    // sends no request with attempt 0.
    std::uint64_t lastAttempt() {
        std::lock_guard lock(m);
        return attempts.empty() ? 0 : attempts.back();
    }
};

struct FakeChannel : IUdpChannelFace {
    std::atomic<bool> probeOk{true};
    std::atomic<bool> activateOk{true};
    std::atomic<int> activations{0}, deactivations{0}, asyncStops{0};
    UdpSessionMaterial last;
    std::function<void()> duringActivate;
    // Answers at once and ignores the cancellation counter, so a negotiation with a failing probe
    // ends without real waiting.
    UdpProbeResult probe(const std::string&, std::uint16_t, const std::atomic<std::uint64_t>*, std::uint64_t) override {
        return {probeOk, 12.4};
    }
    bool activate(const std::string&, std::uint16_t, const UdpSessionMaterial& m) override {
        ++activations;
        last.sessionId = m.sessionId;
        last.token = m.token;
        last.audioRed = m.audioRed;
        last.frameRepair = m.frameRepair;
        last.recoveryStatus = m.recoveryStatus;
        last.key = m.key;
        // The hook runs after the call is counted and its material copied, but before the result
        // is returned, so a test can slip another runtime call into the middle of an activation.
        if (duringActivate) duringActivate();
        return activateOk;
    }
    void deactivate() override { ++deactivations; }
    void stopAsync() override { ++asyncStops; }
};

struct FakePipeline : IUdpPipelineFace {
    int switches = 0, keyFrameRequests = 0;
    RecoveryVerdict verdict;
    std::vector<std::pair<std::uint32_t, std::string>> reports;
    void onTransportSwitch() override { ++switches; }
    void submit(const session::BinaryFrame&) override {}
    RecoveryVerdict onRecoveryStatus(std::uint32_t id, std::string_view state) override {
        // The state is copied into a string because the view need not outlive this call.
        reports.emplace_back(id, std::string(state));
        return verdict;
    }
    bool requestKeyFrame() override {
        ++keyFrameRequests;
        return true;
    }
};

// 64 digits make 32 bytes, and the same value serves as token and salt. Neighbouring bytes differ,
// so a check of token[1] against 0x11 also shows that the digits were paired in the right places.
const std::string kHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The runtime is declared last so that it is destroyed first: it holds raw pointers to the three
// fakes, and its callbacks capture this fixture.
struct RuntimeFixture : ::testing::Test {
    FakeSignaling signaling;
    FakeChannel channel;
    FakePipeline pipeline;
    std::atomic<std::int64_t> now{1'000'000};
    std::vector<std::int32_t> changes;
    std::vector<std::string> fallbacks;
    std::unique_ptr<KopSessionRuntime> runtime;

    // Tests that need another thread starter or random source change the returned copy and build a
    // new runtime from it, replacing the one from SetUp().
    KopSessionRuntime::Config config() {
        KopSessionRuntime::Config c;
        c.signaling = &signaling;
        c.channel = &channel;
        c.pipeline = &pipeline;
        // The clock is read anew at each call, so a test moves the runtime's time by changing now
        // and never has to sleep through a back-off.
        c.nowMs = [this] { return now.load(); };
        c.isSessionLive = [] { return true; };
        c.sessionSecret = [] { return std::string("13572468"); };
        c.onMediaChannelChanged = [this](std::int32_t ch) { changes.push_back(ch); };
        c.onFallback = [this](const std::string& r) { fallbacks.push_back(r); };
        return c;
    }
    void SetUp() override { runtime = std::make_unique<KopSessionRuntime>(config()); }

    // Starts a negotiation and waits until its request has gone out.
    std::uint64_t requestSent() {
        const auto before = signaling.lastAttempt();
        // start() already launches a negotiation, so one is launched here only if none is under
        // way.
        if (!runtime->negotiating()) runtime->launchNegotiation();
        // Polls for at most 200 x 5 ms, about one second. On a timeout the old id comes back,
        // which is 0 if nothing was ever sent.
        for (int i = 0; i < 200 && signaling.lastAttempt() == before; ++i) std::this_thread::sleep_for(5ms);
        return signaling.lastAttempt();
    }
    // The attempt is pasted in as it stands, so the caller supplies the JSON quotes; that lets a
    // test send a bare number too. Text in extra must begin with its own comma.
    std::string ack(const std::string& attempt, const std::string& token = kHex, const std::string& extra = "") {
        return "{\"sessionId\":\"77\",\"token\":\"" + token + "\",\"salt\":\"" + kHex + "\",\"attemptId\":" + attempt +
               ",\"audioRed\":1,\"frameRepair\":1" + extra + "}";
    }
};

// The launch inside start() gives the first failure. Each pass then waits for the thread, notes
// the wait in seconds and launches the next try, so the step goes 30, 60, 120, 240, and then 300
// where doubling would give 480.
TEST_F(RuntimeFixture, BackOffDoublesToFiveMinutes) {
    channel.probeOk = false;
    runtime->start("127.0.0.1", 9000);
    std::vector<std::int64_t> waits;
    for (int i = 0; i < 6; ++i) {
        runtime->joinNegotiation();
        waits.push_back((runtime->backoffUntilMs() - now) / 1000);
        // Moving the clock to the exact deadline is enough for the next launch to go ahead. Were
        // it refused, the next recorded wait would be 0.
        now = runtime->backoffUntilMs();
        runtime->launchNegotiation();
    }
    // The last launch must have finished before attempts is read without its lock.
    runtime->joinNegotiation();
    EXPECT_EQ(waits, (std::vector<std::int64_t>{30, 60, 120, 240, 300, 300}));
    EXPECT_TRUE(signaling.attempts.empty());  // a failed probe never asks the device
    // A new start brings the step back from the 300 s cap to the first 30 s.
    runtime->start("127.0.0.1", 9000);
    EXPECT_EQ(runtime->backoffSeconds(), 30);
}

// All the rows share one negotiation. Each ignored body must leave it waiting, or the later rows
// and the valid acknowledgement at the end would prove nothing.
TEST_F(RuntimeFixture, AcknowledgementTable) {
    runtime->start("127.0.0.1", 9000);
    const std::uint64_t attempt = requestSent();
    ASSERT_NE(attempt, 0u);
    const std::string id = "\"" + std::to_string(attempt) + "\"";
    struct Row {
        const char* what;
        // The overflow row carries 2^64, one more than 64 bits can hold; a parser that wrapped
        // would read it as 0. The number row has the right value and fails only because the
        // attempt must be a JSON string.
        std::string body;
    };
    // Each of these leaves the negotiation waiting and activates nothing.
    const Row ignored[] = {
        {"attempt as a number", ack(std::to_string(attempt))},
        {"attempt 0", ack("\"0\"")},
        {"another attempt", ack("\"" + std::to_string(attempt + 1) + "\"")},
        {"attempt with a sign", ack("\"+" + std::to_string(attempt) + "\"")},
        {"attempt overflowing 64 bits", ack("\"18446744073709551616\"")},
        {"no attempt", "{\"sessionId\":\"77\"}"},
    };
    for (const Row& r : ignored) {
        session::ProtocolMessage msg{"UDP_ENABLE_ACK", r.body};
        // True means that the message type belongs to the runtime, even when its content is
        // ignored. The request type further down, which the runtime does not handle, gives false.
        EXPECT_TRUE(runtime->handleMessage(msg)) << r.what;
        EXPECT_TRUE(runtime->negotiating()) << r.what;
        EXPECT_EQ(channel.activations, 0) << r.what;
    }
    EXPECT_FALSE(runtime->handleMessage({"UDP_ENABLE_REQ", "{}"}));

    // Upper-case hexadecimal is accepted; "audioRed":2 is off; no "recoveryStatus" is off.
    std::string upper = kHex;
    for (char& c : upper) c = char(std::toupper(c));
    // The body is written out here because ack() always sends "audioRed":1.
    runtime->onUdpEnableAck("{\"sessionId\":\"77\",\"token\":\"" + upper + "\",\"salt\":\"" + kHex +
                            "\",\"attemptId\":" + id + ",\"audioRed\":2,\"frameRepair\":1}");
    EXPECT_EQ(channel.activations, 1);
    EXPECT_TRUE(runtime->isUdpActive());
    EXPECT_EQ(channel.last.sessionId, 77u);
    EXPECT_EQ(channel.last.token[1], 0x11);
    EXPECT_FALSE(channel.last.audioRed);
    EXPECT_TRUE(channel.last.frameRepair);
    EXPECT_FALSE(runtime->recoveryStatusEnabled());
    // The callback reports 1 for UDP, and 0 once the session is back on TCP.
    EXPECT_EQ(changes, std::vector<std::int32_t>{1});
    EXPECT_EQ(pipeline.switches, 1);
    // The key is the session secret's, derived here, never sent by the device.
    EXPECT_EQ(channel.last.key[0], 0x71);
    // A late copy of the same acknowledgement changes nothing.
    runtime->onUdpEnableAck(ack(id));
    EXPECT_EQ(channel.activations, 1);
}

// The attempt matches here, so unlike the ignored rows of the table above this acknowledgement
// ends the negotiation. The fake clock stands still, which makes the 30 s deadline exact.
TEST_F(RuntimeFixture, BadMaterialConsumesTheAttemptAndBacksOff) {
    runtime->start("127.0.0.1", 9000);
    const std::string id = "\"" + std::to_string(requestSent()) + "\"";
    runtime->onUdpEnableAck(ack(id, kHex.substr(1)));  // a 63-character token
    EXPECT_FALSE(runtime->negotiating());
    EXPECT_EQ(channel.activations, 0);
    EXPECT_EQ(runtime->backoffUntilMs(), now + 30'000);
    runtime->onUdpEnableAck(ack(id));  // consumed: ignored now
    EXPECT_EQ(channel.activations, 0);
}

// By acknowledging, the device has already agreed to UDP, so a local failure has to be sent to it
// as a disable request. The media never left TCP, hence no channel change is reported.
TEST_F(RuntimeFixture, FailedActivationTellsTheDevice) {
    channel.activateOk = false;
    runtime->start("127.0.0.1", 9000);
    runtime->onUdpEnableAck(ack("\"" + std::to_string(requestSent()) + "\""));
    EXPECT_EQ(runtime->failureCount(), 1);
    EXPECT_EQ(signaling.disables, 1);
    EXPECT_FALSE(runtime->isUdpActive());
    EXPECT_TRUE(changes.empty());
    EXPECT_GT(runtime->backoffUntilMs(), now);
}

TEST_F(RuntimeFixture, FallbackHoldsSixtySecondsThenBacksOff) {
    runtime->start("127.0.0.1", 9000);
    runtime->onUdpEnableAck(ack("\"" + std::to_string(requestSent()) + "\""));
    ASSERT_TRUE(runtime->isUdpActive());
    // The negotiation thread is finished first, so it can neither block the later launches nor
    // touch attempts while they are counted.
    runtime->joinNegotiation();
    now += 10'000;
    runtime->fallbackToTcp("server notify");
    EXPECT_FALSE(runtime->isUdpActive());
    // A fallback stops the channel through stopAsync(), whereas stop() and reset() use
    // deactivate().
    EXPECT_EQ(channel.asyncStops, 1);
    EXPECT_EQ(signaling.disables, 1);
    EXPECT_EQ(fallbacks, std::vector<std::string>{"server notify"});
    EXPECT_EQ(changes, (std::vector<std::int32_t>{1, 0}));
    EXPECT_EQ(pipeline.switches, 2);
    runtime->fallbackToTcp("again");  // on TCP: nothing
    EXPECT_EQ(fallbacks.size(), 1u);

    const auto attempts = signaling.attempts.size();
    // Counted from the fallback, this launch comes at 30 s and is refused, and the next one at 60
    // s goes ahead.
    now += 30'000;  // the 30 s back-off is over, the 60 s hold is not
    runtime->launchNegotiation();
    EXPECT_FALSE(runtime->negotiating());
    now += 30'000;
    // With a failing probe the next negotiation ends without a request, and its wait shows which
    // back-off step the fallback left behind: 60 s instead of 30 s.
    channel.probeOk = false;
    runtime->launchNegotiation();
    // The thread may already have failed by the time this runs, so either state is accepted as
    // long as no request went out.
    EXPECT_TRUE(runtime->negotiating() || signaling.attempts.size() == attempts);
    runtime->joinNegotiation();
    EXPECT_EQ(runtime->backoffUntilMs() - now, 60'000);  // doubled by the fallback
}

TEST_F(RuntimeFixture, ThreadThatCannotStartLeavesNoNegotiation) {
    auto c = config();
    // Throws what std::thread throws when the system has no thread to give. The launch must then
    // clear its negotiating mark, or every later launch would be refused.
    c.startThread = [](std::function<void()>) -> std::thread { throw std::system_error(EAGAIN, std::generic_category()); };
    runtime = std::make_unique<KopSessionRuntime>(c);
    runtime->start("127.0.0.1", 9000);
    EXPECT_FALSE(runtime->negotiating());
    EXPECT_EQ(runtime->backoffUntilMs(), now + 30'000);
    now += 30'000;
    runtime->launchNegotiation();  // tried again after the back-off, not stuck
    // A failed thread start counts like a failed probe, so the second one doubles the wait from 30
    // s to 60 s.
    EXPECT_EQ(runtime->backoffUntilMs(), now + 60'000);
}

TEST_F(RuntimeFixture, AttemptIdsComeFromTheSecureSource) {
    auto c = config();
    // The probe succeeds in this test, so only the zero id can stop the request. An attempt of 0
    // could never be acknowledged, as the table above ignores it.
    c.random32 = [] { return std::optional<std::uint32_t>(0); };  // a source that only gives zeros
    runtime = std::make_unique<KopSessionRuntime>(c);
    runtime->start("127.0.0.1", 9000);
    runtime->joinNegotiation();
    EXPECT_TRUE(signaling.attempts.empty());
    EXPECT_GT(runtime->backoffUntilMs(), now);
}

// The hook calls reset() on the same thread, inside activate(). The runtime therefore must not
// hold a plain mutex that reset() needs across that call, and must check again after a successful
// activation whether its attempt still stands.
TEST_F(RuntimeFixture, AcknowledgementRacingAResetSwitchesNothing) {
    runtime->start("127.0.0.1", 9000);
    const std::string id = "\"" + std::to_string(requestSent()) + "\"";
    // The disconnect worker's reset lands while the channel is being activated.
    channel.duringActivate = [this] { runtime->reset(); };
    runtime->onUdpEnableAck(ack(id));
    EXPECT_EQ(channel.activations, 1);
    EXPECT_EQ(channel.deactivations, 2);  // the reset's, then the runtime's own undo
    EXPECT_FALSE(runtime->isUdpActive());
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(pipeline.switches, 0);
}

TEST_F(RuntimeFixture, RecoveryReports) {
    runtime->start("127.0.0.1", 9000);
    session::ProtocolMessage report{"RECOVERY_STATUS", "{\"requestId\":7,\"state\":\"retry\"}"};
    runtime->onRecoveryStatus(report);
    EXPECT_TRUE(pipeline.reports.empty());  // off until a session agreed to it
    runtime->onUdpEnableAck(ack("\"" + std::to_string(requestSent()) + "\"", kHex, ",\"recoveryStatus\":1"));
    ASSERT_TRUE(runtime->recoveryStatusEnabled());
    struct Row {
        std::string body;
        bool reaches;
    };
    // The request id must lie between 1 and 4294967295. The second row is 2^32, which would wrap
    // to 0 in 32 bits. Unlike the attempt id, this one is taken both as a number and as a string.
    const Row rows[] = {
        {"{\"requestId\":0,\"state\":\"retry\"}", false},
        {"{\"requestId\":4294967296,\"state\":\"retry\"}", false},
        {"{\"requestId\":7}", false},
        {"{\"requestId\":\"7\",\"state\":\"accepted\"}", true},
        {"{\"requestId\":4294967295,\"state\":\"produced\"}", true},
    };
    for (const Row& r : rows) {
        const auto before = pipeline.reports.size();
        runtime->onRecoveryStatus({"RECOVERY_STATUS", r.body});
        EXPECT_EQ(pipeline.reports.size(), before + (r.reaches ? 1 : 0)) << r.body;
    }
    EXPECT_EQ(pipeline.keyFrameRequests, 0);
    // The default verdict led to no key frame request for the accepted rows; with retryNow set,
    // one report leads to exactly one.
    pipeline.verdict.retryNow = true;
    runtime->onRecoveryStatus(report);
    EXPECT_EQ(pipeline.keyFrameRequests, 1);
    pipeline.verdict = {true, true, false};  // stale wins
    runtime->onRecoveryStatus(report);
    EXPECT_EQ(pipeline.keyFrameRequests, 1);
}

// The second stop() does nothing, but reset() deactivates the channel even after a stop.
TEST_F(RuntimeFixture, StopRunsOnceAndResetStillDeactivates) {
    runtime->start("127.0.0.1", 9000);
    runtime->stop();
    runtime->stop();
    EXPECT_EQ(channel.deactivations, 1);
    runtime->reset();
    EXPECT_EQ(channel.deactivations, 2);
    EXPECT_EQ(runtime->backoffSeconds(), 30);
}

TEST(UdpProbe, AgainstTheSimulatedDevice) {
    sim::SimUdpEndpoint device;
    ASSERT_TRUE(device.start());
    // A null counter means that the probe cannot be cancelled; the last argument then has no
    // effect on the outcome.
    const auto ok = probeUdpEndpoint("127.0.0.1", device.port(), nullptr, 0);
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(device.probesAnswered(), 5u);
    EXPECT_LT(ok.rttMs, 100);

    // A device that does not answer: cancelled through the counter, the probe ends at once.
    sim::SimUdpFaults silent;
    silent.answerProbes = false;
    device.setFaults(silent);
    // The probe is given 4 as the value it belongs to, so the step to 5 after 150 ms cancels it.
    // The 600 ms limit leaves room for a slow machine.
    std::atomic<std::uint64_t> generation{4};
    std::thread cancel([&] {
        std::this_thread::sleep_for(150ms);
        ++generation;
    });
    const auto t0 = std::chrono::steady_clock::now();
    const auto none = probeUdpEndpoint("127.0.0.1", device.port(), &generation, 4);
    const auto took = std::chrono::steady_clock::now() - t0;
    // The thread holds generation by reference and must be joined before either is destroyed;
    // destroying a joinable std::thread ends the process.
    cancel.join();
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.rttMs, 0);
    EXPECT_LT(took, 600ms);
}

// The probe follows the media channel's source rule: the device's host, from any port.
struct ProbeSourceCase {
    const char* name;
    const char* replyFrom;  // empty: the device's own socket
    bool ok;
};

class UdpProbeSource : public ::testing::TestWithParam<ProbeSourceCase> {};

TEST_P(UdpProbeSource, AcceptsOnlyRepliesFromTheDevicesHost) {
    sim::SimUdpEndpoint device;
    ASSERT_TRUE(device.start(0, "127.0.0.1"));
    sim::SimUdpFaults faults;
    faults.probeReplyFrom = GetParam().replyFrom;
    device.setFaults(faults);
    const auto result = probeUdpEndpoint("127.0.0.1", device.port(), nullptr, 0);
    // Five answers are expected in the refused case too. This shows that the replies were sent and
    // turned down for their source address, not that the device stayed silent.
    EXPECT_EQ(device.probesAnswered(), 5u);
    EXPECT_EQ(result.ok, GetParam().ok);
}

// The name becomes part of the test's name, where googletest allows only letters, digits and
// underscores, so the cases are named without spaces.
INSTANTIATE_TEST_SUITE_P(Replies, UdpProbeSource,
                         ::testing::Values(ProbeSourceCase{"FromTheDevicesSocket", "", true},
                                           ProbeSourceCase{"FromAnotherPortOfTheDevicesHost", "127.0.0.1", true},
                                           ProbeSourceCase{"FromAnotherAddress", "127.0.0.2", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace koc
