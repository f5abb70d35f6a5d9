// End to end: the real client in test mode against the simulated device, on an X server of
// the test's own (the client grabs the keyboard once authenticated).
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <functional>
#include <string>
#include <vector>

#include "device-sim/sim_device.h"
#include "device-sim/video/sim_video_service.h"
#include "support/private_x_server.h"
#include "support/temp_home.h"
#include "wait_for.h"
#include "x_keyboard_probe.h"

namespace {

using namespace std::chrono_literals;

constexpr char kCode[] = "40718263";

using koc::test::waitFor;

// The device with live video, and the client started against it.
class ClientEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("KOC_TEST_DISPLAY")) GTEST_SKIP() << "KOC_TEST_DISPLAY is not set (no Xvfb)";
        ASSERT_FALSE(x_.display().isEmpty()) << "Xvfb did not start";
        koc::sim::SimDeviceConfig config;
        config.link.pairingCode = kCode;
        device_ = std::make_unique<koc::sim::SimDevice>(config);
        koc::sim::LiveVideoSource::Config video;
        video.encoder.width = 640;
        video.encoder.height = 360;
        video_ = std::make_unique<koc::sim::SimVideoService>(video);
        video_->attach(device_->server());
        ASSERT_TRUE(device_->start());
    }
    void TearDown() override {
        if (client_.state() != QProcess::NotRunning) {
            client_.kill();
            client_.waitForFinished(10000);
        }
        video_.reset();
        device_.reset();
    }

    void startClient(const QStringList& extra) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", x_.display());
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("QT_QUICK_BACKEND", "software");
        env.remove("KO_LOG_VERBOSE");
        client_.setProcessEnvironment(env);
        client_.setProcessChannelMode(QProcess::MergedChannels);
        client_.start(QStringLiteral(KOC_CLIENT_PATH),
                      QStringList{"--autotest", "127.0.0.1", QString::number(device_->port()), kCode} + extra);
        ASSERT_TRUE(client_.waitForStarted(20000));
    }
    int waitForExit() {
        if (!client_.waitForFinished(90000)) return -1;
        return client_.exitStatus() == QProcess::NormalExit ? client_.exitCode() : -2;
    }
    QByteArray log() const {
        QFile f(home_.dataHome() + "/KoWinClient/KoWinClient/KoWinClientQt.log");
        return f.open(QFile::ReadOnly) ? f.readAll() : QByteArray();
    }
    // The input lines the device received, mouse moves left out (the pointer resting over
    // the window may produce them at any time).
    std::vector<std::string> inputLines() {
        std::vector<std::string> out;
        auto peer = device_->waitForPeer(1s);
        if (!peer) return out;
        for (const auto& line : peer->lines()) {
            const std::string& type = line.type;
            if (type == "MCLICK" || type == "MSCROLL" || type == "KPRESS" || type == "KREL" || type == "KEYTEXT") {
                out.push_back(type + "|" + line.payload);
            }
        }
        return out;
    }
    void xdotool(const QStringList& arguments) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", x_.display());
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("xdotool"), arguments);
        ASSERT_TRUE(p.waitForFinished(30000));
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().constData();
    }

    koc::test::PrivateXServer x_;
    koc::test::ScopedTempHome home_;
    std::unique_ptr<koc::sim::SimDevice> device_;
    std::unique_ptr<koc::sim::SimVideoService> video_;
    QProcess client_;
};

TEST_F(ClientEndToEnd, ScriptedClickAndKeyReachTheDeviceAndTheExitTimerEndsWithZero) {
    QTemporaryDir dir;
    const QString script = dir.filePath("script.json");
    {
        QFile f(script);
        ASSERT_TRUE(f.open(QFile::WriteOnly));
        f.write(R"([{"type":"click","x":100,"y":200,"pauseMs":100},{"type":"keyCombo","keys":[65],"pauseMs":100}])");
    }
    startClient({"--autotest-input", script, "--autotest-exit-ms", "10000"});
    EXPECT_EQ(waitForExit(), 0) << log().constData();
    const QByteArray text = log();
    EXPECT_TRUE(text.contains("] [AutoTestInput] done actions=2 ")) << text.constData();
    EXPECT_TRUE(text.contains("] [AutoTest] exit timer\n"));
    EXPECT_EQ(inputLines(), (std::vector<std::string>{
                                R"(MCLICK|{"x":100,"y":200,"button":0,"action":0})",
                                R"(MCLICK|{"x":100,"y":200,"button":0,"action":1})",
                                R"(KPRESS|{"keyCode":2017})",
                                R"(KREL|{"keyCode":2017})",
                            }));
}

TEST_F(ClientEndToEnd, AScriptThatCannotRunEndsTheRunWithCodeFive) {
    QTemporaryDir dir;
    const QString script = dir.filePath("script.json");
    {
        QFile f(script);
        ASSERT_TRUE(f.open(QFile::WriteOnly));
        f.write(R"([{"type":"sleep","ms":100},{"type":"keyCombo","keys":[]}])");
    }
    // The exit timer is far away: the run ends through the script's failure.
    startClient({"--autotest-input", script, "--autotest-exit-ms", "120000"});
    EXPECT_EQ(waitForExit(), 5) << log().constData();
    const QByteArray text = log();
    EXPECT_TRUE(text.contains("] [AutoTestInput] error=invalid_action index=1\n")) << text.constData();
    EXPECT_TRUE(text.contains("] [AppExit] event loop returned code=5\n")) << text.constData();
    EXPECT_TRUE(device_->waitAuthenticated(1s)) << "the script starts only after authentication";
    EXPECT_TRUE(inputLines().empty());
}

TEST_F(ClientEndToEnd, AltTabInTheSessionWindowReachesTheDeviceAsItsKeyCodes) {
    startClient({"--autotest-exit-ms", "60000"});
    ASSERT_TRUE(device_->waitAuthenticated(60s)) << log().constData();
    ASSERT_TRUE(waitFor([&] { return log().contains("[KeyHook] installed"); })) << log().constData();
    xdotool({"search", "--sync", "--onlyvisible", "--pid", QString::number(client_.processId()), "--class", "KoWinClient",
             "windowfocus", "--sync"});
    const QByteArray display = x_.display().toLocal8Bit();
    ASSERT_TRUE(waitFor([&] { return !koc::test::keyboardFreeForOthers(display.constData()); }))
        << "the session window holds the keyboard\n" << log().constData();

    // Pressed and released as a person does it: Alt first down, last up.
    xdotool({"keydown", "alt", "keydown", "Tab", "keyup", "Tab", "keyup", "alt"});
    ASSERT_TRUE(waitFor([&] { return inputLines().size() >= 4; })) << log().constData();
    EXPECT_EQ(inputLines(), (std::vector<std::string>{
                                R"(KPRESS|{"keyCode":2045})",
                                R"(KPRESS|{"keyCode":2049})",
                                R"(KREL|{"keyCode":2049})",
                                R"(KREL|{"keyCode":2045})",
                            }));
}

}  // namespace
