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
#include "support/child_process.h"
#include "support/private_x_server.h"
#include "support/temp_home.h"
#include "wait_for.h"
#include "x_keyboard_probe.h"

namespace {

using namespace std::chrono_literals;

// Given to both the device and the client's command line; the two must match for the session to
// authenticate.
constexpr char kCode[] = "40718263";

using koc::test::waitFor;

// The device with live video, and the client started against it.
class ClientEndToEnd : public ::testing::Test {
protected:
    // An unset KOC_TEST_DISPLAY skips the test, but a server that was asked for and did not start
    // fails it. GoogleTest calls TearDown after either, so that must cope with a device and a
    // video service that were never created.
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
        // Attached before the device starts, so the video service is in place when the first
        // client connects.
        video_->attach(device_->server());
        ASSERT_TRUE(device_->start());
    }
    void TearDown() override {
        // The client goes first, while the device it talks to still exists. Tests that do not wait
        // for the exit rely on this to end it.
        if (client_.state() != QProcess::NotRunning) {
            client_.kill();
            client_.waitForFinished(10000);
        }
        // The video service is attached to the device's server, so it is released before the
        // device.
        video_.reset();
        device_.reset();
    }

    // environment: extra "NAME=value" entries, or "NAME" alone to remove a variable.
    void startClient(const QStringList& extra, const QStringList& environment = {"QT_QUICK_BACKEND=software"}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", x_.display());
        env.insert("QT_QPA_PLATFORM", "xcb");
        // These are cleared first so that settings of the machine running the tests cannot decide
        // the renderer or the log's detail. The caller's entries are applied afterwards and
        // therefore win.
        env.remove("QT_QUICK_BACKEND");
        env.remove("QSG_RHI_BACKEND");
        env.remove("KO_LOG_VERBOSE");
        koc::test::applyEnvironment(env, environment);
        client_.setProcessEnvironment(env);
        client_.setProcessChannelMode(QProcess::MergedChannels);
        client_.start(QStringLiteral(KOC_CLIENT_PATH),
                      QStringList{"--autotest", "127.0.0.1", QString::number(device_->port()), kCode} + extra);
        ASSERT_TRUE(client_.waitForStarted(20000));
    }
    // Returns the exit code, -1 when the client is still running after 90 s, or -2 when it crashed
    // or was killed. A test expecting 0 or 5 thus fails on either, with a number that tells them
    // apart.
    int waitForExit() {
        if (!client_.waitForFinished(90000)) return -1;
        return client_.exitStatus() == QProcess::NormalExit ? client_.exitCode() : -2;
    }
    // Reads the whole file anew on each call, so a polling test sees it grow. A log that cannot be
    // opened gives an empty array, which fails the contains() checks.
    QByteArray log() const {
        QFile f(home_.dataHome() + "/KoWinClient/KoWinClient/KoWinClientQt.log");
        return f.open(QFile::ReadOnly) ? f.readAll() : QByteArray();
    }
    // The input lines the device received, mouse moves left out (the pointer resting over
    // the window may produce them at any time).
    std::vector<std::string> inputLines() {
        std::vector<std::string> out;
        // With no peer within a second the result is empty, the same as for a peer that sent no
        // input. A test that expects no input has to prove the connection separately.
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
        // Without this the keys and the focus change would go to whatever display the tests were
        // started from.
        env.insert("DISPLAY", x_.display());
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("xdotool"), arguments);
        // The limit also bounds a search with --sync, which blocks until a matching window
        // appears.
        ASSERT_TRUE(p.waitForFinished(30000));
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().constData();
    }

    // Members are destroyed in reverse order, so the client's process object goes first and the
    // temporary home and the X server outlive everything that uses them.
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
        // The inner scope closes the file, so the script is completely written before the client
        // opens it.
        QFile f(script);
        ASSERT_TRUE(f.open(QFile::WriteOnly));
        f.write(R"([{"type":"click","x":100,"y":200,"pauseMs":100},{"type":"keyCombo","keys":[65],"pauseMs":100}])");
    }
    startClient({"--autotest-input", script, "--autotest-exit-ms", "10000"});
    EXPECT_EQ(waitForExit(), 0) << log().constData();
    const QByteArray text = log();
    EXPECT_TRUE(text.contains("] [AutoTestInput] done actions=2 ")) << text.constData();
    EXPECT_TRUE(text.contains("] [AutoTest] exit timer\n"));
    // The click becomes two lines, action 0 and then 1, and the single key 65 becomes a press and
    // a release of 2017. The lines are read after the client has ended, from what the device's
    // peer recorded.
    EXPECT_EQ(inputLines(), (std::vector<std::string>{
                                R"(MCLICK|{"x":100,"y":200,"button":0,"action":0})",
                                R"(MCLICK|{"x":100,"y":200,"button":0,"action":1})",
                                R"(KPRESS|{"keyCode":2017})",
                                R"(KREL|{"keyCode":2017})",
                            }));
}

// The X server's only renderer is Mesa's software rasteriser: unless the user names a scene
// graph, the windows are drawn by Qt Quick's software one, chosen before the first window, and
// the device's pictures reach the screen along either.
TEST_F(ClientEndToEnd, OnASoftwareRasteriserTheSceneGraphIsChosenOnceAndPicturesAreShown) {
    struct Row {
        const char* environment;
        const char* startup;  // the start-up line naming the choice
        const char* video;    // the video surface's line
    };
    // A bare name removes the variable, so the first row leaves the choice to the client. The
    // other two set one variable each, and the start-up line must show the unset one as empty.
    const Row rows[] = {
        {"QT_QUICK_BACKEND", "[App] windows drawn by Qt Quick's software scene graph: the only renderer is a software rasteriser (llvmpipe",
         "[VideoSurface] video drawn as RGB converted on the CPU off the GUI thread, painted one pixel per pixel (renderer: Qt Quick's software scene graph)"},
        {"QSG_RHI_BACKEND=opengl", "[App] windows drawn as QT_QUICK_BACKEND= QSG_RHI_BACKEND=opengl ask",
         "[VideoSurface] video drawn as RGB converted on the CPU, one texel per pixel (renderer: Mesa/X.org llvmpipe"},
        {"QT_QUICK_BACKEND=software", "[App] windows drawn as QT_QUICK_BACKEND=software QSG_RHI_BACKEND= ask",
         "[VideoSurface] video drawn as RGB converted on the CPU off the GUI thread"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.environment);
        startClient({"--autotest-exit-ms", "5000"}, {QString::fromLatin1(r.environment), "KO_LOG_VERBOSE=1"});
        EXPECT_EQ(waitForExit(), 0) << log().constData();
        const QByteArray text = log();
        // Exactly one line: the choice is made once per run, not once per window.
        EXPECT_EQ(text.count("] [App] windows drawn "), 1) << text.constData();
        EXPECT_TRUE(text.contains(r.startup)) << text.constData();
        EXPECT_EQ(text.count("] [VideoSurface] video drawn "), 1) << text.constData();
        EXPECT_TRUE(text.contains(r.video)) << text.constData();
        // A floor that shows pictures kept coming during the 5 s run, not a measure of the frame
        // rate.
        EXPECT_GE(text.count("] [AutoTestPresent] submitted key="), 30) << "pictures shown\n" << text.constData();
        // The log carries over from one run to the next, so without this the second row would
        // count two "windows drawn" lines instead of one.
        QFile::remove(home_.dataHome() + "/KoWinClient/KoWinClient/KoWinClientQt.log");
    }
}

TEST_F(ClientEndToEnd, AScriptThatCannotRunEndsTheRunWithCodeFive) {
    QTemporaryDir dir;
    const QString script = dir.filePath("script.json");
    {
        QFile f(script);
        ASSERT_TRUE(f.open(QFile::WriteOnly));
        // The sleep at index 0 is valid and the combination without keys at index 1 is not, which
        // is why the error below must name index=1.
        f.write(R"([{"type":"sleep","ms":100},{"type":"keyCombo","keys":[]}])");
    }
    // The exit timer is far away: the run ends through the script's failure.
    startClient({"--autotest-input", script, "--autotest-exit-ms", "120000"});
    // waitForExit() gives up after 90 s, before the 120 s exit timer could fire, so a run that
    // ignored the failure would return -1 here.
    EXPECT_EQ(waitForExit(), 5) << log().constData();
    const QByteArray text = log();
    EXPECT_TRUE(text.contains("] [AutoTestInput] error=invalid_action index=1\n")) << text.constData();
    EXPECT_TRUE(text.contains("] [AppExit] event loop returned code=5\n")) << text.constData();
    // Gives the empty list below its meaning, since inputLines() is also empty when no client ever
    // connected.
    EXPECT_TRUE(device_->waitAuthenticated(1s)) << "the script starts only after authentication";
    EXPECT_TRUE(inputLines().empty());
}

TEST_F(ClientEndToEnd, AltTabInTheSessionWindowReachesTheDeviceAsItsKeyCodes) {
    // The timer is only a backstop; the test does not wait for the exit and TearDown ends the
    // client.
    startClient({"--autotest-exit-ms", "60000"});
    ASSERT_TRUE(device_->waitAuthenticated(60s)) << log().constData();
    ASSERT_TRUE(waitFor([&] { return log().contains("[KeyHook] installed"); })) << log().constData();
    xdotool({"search", "--sync", "--onlyvisible", "--pid", QString::number(client_.processId()), "--class", "KoWinClient",
             "windowfocus", "--sync"});
    const QByteArray display = x_.display().toLocal8Bit();
    // Asks the X server itself: the log line above says the hook is installed, not that the
    // keyboard is held. Keys sent earlier might not pass through the client's grab.
    ASSERT_TRUE(waitFor([&] { return !koc::test::keyboardFreeForOthers(display.constData()); }))
        << "the session window holds the keyboard\n" << log().constData();

    // Pressed and released as a person does it: Alt first down, last up.
    xdotool({"keydown", "alt", "keydown", "Tab", "keyup", "Tab", "keyup", "alt"});
    // The lines arrive one by one, so the test waits for four before comparing. The order matters
    // as much as the codes: Alt's 2045 has to enclose Tab's 2049, as it was typed.
    ASSERT_TRUE(waitFor([&] { return inputLines().size() >= 4; })) << log().constData();
    EXPECT_EQ(inputLines(), (std::vector<std::string>{
                                R"(KPRESS|{"keyCode":2045})",
                                R"(KPRESS|{"keyCode":2049})",
                                R"(KREL|{"keyCode":2049})",
                                R"(KREL|{"keyCode":2045})",
                            }));
}

}  // namespace
