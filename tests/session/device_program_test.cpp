// The simulator program as the demo runs it, driven by a session of our own over loopback TLS:
// its clipboard texts on a timer, the log line of each text it receives, and its end on the
// signals a user or a test sends it.

#include "device-sim/sim_config.h"
#include "session/session_transport.h"
#include "session_fixture.h"
#include "sim_fixture.h"
#include "support/spawned_process.h"

#include "base/json.h"

#include <signal.h>

#include <thread>

namespace koc::session {
namespace {

using namespace koc::test;
using namespace std::chrono_literals;

// The program, its standard error joined to the output the test reads.
class DeviceProgram : public ::testing::Test {
protected:
    void start(const std::vector<std::string>& options) {
        std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" 2>&1", KOC_DEVICE_SIM, "--port", "0", "--code",
                                         kCode, "--video", "off", "--audio", "off", "--no-udp"};
        args.insert(args.end(), options.begin(), options.end());
        ASSERT_TRUE(device_.start("sh", args));
        ASSERT_TRUE(device_.waitForOutput("listening on 127.0.0.1:", kWait));
        ASSERT_TRUE(device_.waitForOutput("\n", kWait));
        const std::string out = device_.output();
        const std::size_t at = out.find("127.0.0.1:") + 10;
        port_ = static_cast<std::uint16_t>(std::stoi(out.substr(at, out.find('\n', at) - at)));
    }

    void connect() {
        log_.attach(session_);
        {
            std::lock_guard lock(transport_.transportLock());
            transport_.setModeLocked(crossnet::kModeTcp);
            transport_.tcp().secret = kCode;
        }
        session_.setPairingCode(kCode);
        ASSERT_EQ(session_.connect("127.0.0.1", port_), 0);
        ASSERT_TRUE(log_.waitFor("AUTH_OK"));
    }

    void TearDown() override { session_.disconnect(); }

    SpawnedProcess device_;
    std::uint16_t port_ = 0;
    crossnet::SessionTransport transport_;
    MessageLog log_;
    RemoteSession session_{transport_};
};

TEST_F(DeviceProgram, SendsClipboardTextOnItsTimerAndLogsWhatItReceivesWithoutTheText) {
    start({"--clip-text-every", "100"});
    connect();
    ASSERT_TRUE(log_.waitFor("CLIPTEXT_COMPLETE", 2));
    // A new text each time: "Device clipboard N", N counting the device's ticks.
    const auto texts = log_.ofType("CLIPTEXT_COMPLETE");
    const std::string first = jsonString(texts[0].payload, "text").value_or("");
    ASSERT_EQ(first.rfind("Device clipboard ", 0), 0u) << first;
    const int n = std::stoi(first.substr(17));
    EXPECT_EQ(jsonString(texts[1].payload, "text"), "Device clipboard " + std::to_string(n + 1));

    const std::string secret = "a password copied by mistake";
    session_.postClipText(secret, "7");
    ASSERT_TRUE(log_.waitFor("CLIPTEXT_RESULT"));
    // The first 64 bits of the text's SHA-256 (made by the openssl command).
    ASSERT_TRUE(device_.waitForOutput("[DeviceSim] clipboard text received: 28 bytes, sha256 ", kWait));
    SpawnedProcess openssl;
    ASSERT_TRUE(openssl.start("openssl", {"dgst", "-sha256", "-r"}));
    ASSERT_TRUE(openssl.write(secret));
    openssl.closeInput();
    ASSERT_TRUE(openssl.waitForFinished(kWait));
    const std::string digest = openssl.output().substr(0, 16);
    EXPECT_TRUE(device_.waitForOutput("sha256 " + digest + "\n", kWait)) << device_.output();
    EXPECT_EQ(device_.output().find(secret), std::string::npos);
}

// A stopped and continued simulator (a test of the client's loss detection does that) still
// ends on one SIGTERM, with clients connected and its threads busy.
TEST_F(DeviceProgram, OneSigtermEndsItAfterAStopAndAContinue) {
    start({"--clip-text-every", "20"});
    connect();
    ASSERT_TRUE(log_.waitFor("CLIPTEXT_COMPLETE"));
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(::kill(device_.pid(), SIGSTOP), 0);
        std::this_thread::sleep_for(200ms);
        ASSERT_EQ(::kill(device_.pid(), SIGCONT), 0);
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(::kill(device_.pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(200ms);
    // The end signal right behind the continue, while the threads wake.
    ASSERT_EQ(::kill(device_.pid(), SIGCONT), 0);
    device_.terminate();
    ASSERT_TRUE(device_.waitForFinished(kWait)) << device_.output();
    EXPECT_EQ(device_.exitCode(), 0);
}

}  // namespace
}  // namespace koc::session
