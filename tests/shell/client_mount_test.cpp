// The real client with a session to the simulated device and an offer in its real file mount,
// on an X server of the test's own (xclip reads the clipboard there): how the process ends on
// the system's quit signals, also when its shutdown hangs, and what an offer's paths name
// after a restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>
#include <QUrl>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "app/shell/quit_deadline.h"
#include "device-sim/sim_device.h"
#include "device-sim/sim_file_service.h"
#include "support/private_x_server.h"
#include "support/read_whole.h"
#include "support/spawned_process.h"
#include "support/temp_home.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;

constexpr char kCode[] = "52830719";

using koc::test::waitFor;

// The mount points below `root` that this process's mount table lists.
QStringList mountsUnder(const QString& root) {
    QStringList points;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, base, point;
        if (fields >> id >> parent >> device >> base >> point && QString::fromStdString(point).startsWith(root + "/"))
            points << QString::fromStdString(point);
    }
    return points;
}

koc::sim::SimPushFile fileOf(const std::string& id, const std::string& name, std::size_t size, unsigned seed) {
    koc::sim::SimPushFile f{id, name, {}, std::vector<std::uint8_t>(size), {}};
    std::mt19937 random(seed);
    for (auto& b : f.content) b = static_cast<std::uint8_t>(random());
    return f;
}

class ClientMountTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("KOC_TEST_DISPLAY") || QStandardPaths::findExecutable("xclip").isEmpty())
            GTEST_SKIP() << "no KOC_TEST_DISPLAY (Xvfb) or no xclip";
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no file mount here";
        ASSERT_FALSE(x_.display().isEmpty()) << "Xvfb did not start";
        ASSERT_TRUE(QDir().mkpath(home_.path() + "/tmp"));
        koc::sim::SimDeviceConfig config;
        config.link.pairingCode = kCode;
        device_ = std::make_unique<koc::sim::SimDevice>(config);
        files_ = std::make_unique<koc::sim::SimFileService>(kCode, koc::sim::SimFileOptions{});
        files_->serveOnControl(device_->server());
        ASSERT_TRUE(device_->start());
        ASSERT_TRUE(files_->start());
    }
    void TearDown() override {
        if (client_.state() != QProcess::NotRunning) {
            client_.kill();
            client_.waitForFinished(10000);
        }
        // A client that died without its clean-up leaves its mount standing, dead.
        for (const QString& point : mountsUnder(home_.path())) ::umount2(point.toLocal8Bit().constData(), MNT_DETACH);
        if (files_) files_->stop();
        if (device_) device_->stop();
    }

    // Starts the client (or `program`, a client built from the same start-up) against the
    // device; once it is authenticated the file service is announced on its session, the
    // `index`-th the device accepted.
    void startSession(std::size_t index, const QString& program = QStringLiteral(KOC_CLIENT_PATH)) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", x_.display());
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("QT_QUICK_BACKEND", "software");
        env.insert("TMPDIR", home_.path() + "/tmp");
        env.remove("KO_LOG_VERBOSE");
        client_.setProcessEnvironment(env);
        client_.setProcessChannelMode(QProcess::MergedChannels);
        client_.start(program, {"--autotest", "127.0.0.1", QString::number(device_->port()), kCode, "--autotest-exit-ms", "300000"});
        ASSERT_TRUE(client_.waitForStarted(20000));
        ASSERT_TRUE(device_->waitAuthenticated(60s, index + 1)) << log().constData();
        peer_ = device_->waitForPeer(5s, index);
        ASSERT_TRUE(peer_);
        files_->announce(peer_);
    }
    // The device's user copies `what`; the paths the clipboard then names, once they are in
    // the client's mount.
    QStringList offer(const koc::sim::SimOffer& what) {
        files_->offer(what);
        QStringList paths;
        waitFor([&] {
            koc::test::SpawnedProcess xclip;
            if (!xclip.start("xclip", {"-o", "-selection", "clipboard", "-t", "text/uri-list"},
                             {"DISPLAY=" + x_.display().toStdString()}) ||
                !xclip.waitForFinished(5s) || xclip.exitCode() != 0)
                return false;
            paths.clear();
            for (const QByteArray& line : QByteArray::fromStdString(xclip.output()).split('\n'))
                if (!line.trimmed().isEmpty()) paths << QUrl::fromEncoded(line.trimmed()).toLocalFile();
            return paths.size() == static_cast<qsizetype>(what.files.size()) && paths.first().startsWith(mountRoot());
        });
        return paths;
    }
    // The device offers a file whose bytes stall after the first 100 kB, and `reader` waits
    // in its read of the file in the mount. The mount point.
    QString startWaitingRead(koc::test::SpawnedProcess& reader) {
        koc::sim::SimPushFaults stall;
        stall.stallAfterBytes = 100'000;
        files_->setPushFaults(stall);
        koc::sim::SimOffer what;
        what.files = {fileOf("1", "waiting.bin", 1'000'000, 7)};
        const QStringList paths = offer(what);
        if (paths.size() != 1) {
            ADD_FAILURE() << log().constData();
            return {};
        }
        const QString point = QFileInfo(QFileInfo(paths[0]).path()).path();
        EXPECT_EQ(mountsUnder(home_.path()), QStringList{point});
        EXPECT_TRUE(reader.start("cat", {paths[0].toStdString()}));
        EXPECT_TRUE(waitFor([&] { return files_->bytesPushed() >= 100'000; })) << log().constData();
        QThread::msleep(200);
        EXPECT_FALSE(reader.waitForFinished(0ms)) << "the read waits for the stalled bytes";
        return point;
    }
    // Sends `sig` to the client: its exit code once it ended by itself, -2 when the signal
    // ended it, -1 when it did not end.
    int endWith(int sig) {
        ::kill(static_cast<pid_t>(client_.processId()), sig);
        if (!client_.waitForFinished(60000)) return -1;
        return client_.exitStatus() == QProcess::NormalExit ? client_.exitCode() : -2;
    }
    QString mountRoot() const { return home_.path() + "/runtime/KoWinClient/"; }
    QByteArray log() const {
        QFile f(home_.dataHome() + "/KoWinClient/KoWinClient/KoWinClientQt.log");
        return f.open(QFile::ReadOnly) ? f.readAll() : QByteArray();
    }

    koc::test::PrivateXServer x_;
    koc::test::ScopedTempHome home_;
    std::unique_ptr<koc::sim::SimDevice> device_;
    std::unique_ptr<koc::sim::SimFileService> files_;
    std::shared_ptr<koc::sim::SimPeer> peer_;
    QProcess client_;
};

class QuitSignalTest : public ClientMountTest, public ::testing::WithParamInterface<int> {};

TEST_P(QuitSignalTest, EndsTheRunAsAWindowCloseWhileAReadOfTheMountWaits) {
    const int sig = GetParam();
    ASSERT_NO_FATAL_FAILURE(startSession(0));
    koc::test::SpawnedProcess reader;
    const QString point = startWaitingRead(reader);
    ASSERT_FALSE(HasFailure());

    EXPECT_EQ(endWith(sig), 0) << log().constData();
    EXPECT_TRUE(peer_->waitClosed(10s)) << "the device sees the session end";
    EXPECT_TRUE(mountsUnder(home_.path()).isEmpty()) << "the mount is detached";
    EXPECT_FALSE(QFileInfo::exists(point));
    ASSERT_TRUE(reader.waitForFinished(10s));
    EXPECT_NE(reader.exitCode(), 0) << "the waiting read fails instead of hanging";
    const QByteArray text = log();
    const qsizetype received = text.indexOf("received; closing the main window");
    const qsizetype closed = text.indexOf("[AppExit] QQmlEngine::quit received");  // Main.qml's onClosing
    const qsizetype loopEnd = text.indexOf("[AppExit] event loop returned code=0");
    const qsizetype sessionEnd = text.indexOf("[Exit] session disconnected");
    EXPECT_TRUE(received >= 0 && received < closed && closed < loopEnd && loopEnd < sessionEnd &&
                sessionEnd < text.indexOf("[Exit] done"))
        << text.constData();
    EXPECT_EQ(QSettings(home_.configHome() + "/KoWinClient/config.ini", QSettings::IniFormat)
                  .value("connection/lastPort")
                  .toString(),
              QString::number(device_->port()))
        << "the settings are written";
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitSignalTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGTERM ? "Term" : info.param == SIGINT ? "Int" : "Hup");
                         });

// The same start-up with a main window whose destruction never ends: the shutdown after the
// event loop hangs, as a join or an unmount that never returns would hang it, and nothing reads
// the quit signals any more. The process still ends a few seconds after the signal, with its
// mount detached first, and says so.
TEST_F(ClientMountTest, AQuitSignalEndsTheProcessWhenItsShutdownHangs) {
    ASSERT_NO_FATAL_FAILURE(startSession(0, QStringLiteral(KOC_HOLDING_CLIENT_PATH)));
    koc::test::SpawnedProcess reader;
    const QString point = startWaitingRead(reader);
    ASSERT_FALSE(HasFailure());

    EXPECT_EQ(endWith(SIGTERM), 128 + SIGTERM) << log().constData();
    EXPECT_TRUE(mountsUnder(home_.path()).isEmpty()) << "no dead mount stays behind";
    ASSERT_TRUE(reader.waitForFinished(10s));
    EXPECT_NE(reader.exitCode(), 0) << "the waiting read fails instead of hanging";
    EXPECT_TRUE(peer_->waitClosed(10s)) << "the device sees the session end";
    const QByteArray text = log();
    const qsizetype loopEnd = text.indexOf("[AppExit] event loop returned code=0\n");
    const qsizetype detached = text.indexOf("[AppExit] file mount detached: " + point.toUtf8() + "\n");
    const qsizetype ending = text.indexOf("[AppExit] shutdown still running " +
                                          QByteArray::number(static_cast<qint64>(koc::kQuitShutdownLimit.count())) +
                                          " s after SIGTERM; ending the process with code 143\n");
    EXPECT_TRUE(loopEnd >= 0 && loopEnd < detached && detached < ending) << text.constData();
    EXPECT_FALSE(text.contains("[Exit] done")) << "the controller's teardown never ran";
}

TEST_F(ClientMountTest, AnOffersPathsFromAnEarlierRunNameNothingAfterARestart) {
    ASSERT_NO_FATAL_FAILURE(startSession(0));
    koc::sim::SimOffer first;
    first.files = {fileOf("1", "report.txt", 3000, 1)};
    const QStringList before = offer(first);
    ASSERT_EQ(before.size(), 1) << log().constData();
    EXPECT_EQ(koc::test::readWholeFile(before[0].toStdString()).bytes,
              std::string(first.files[0].content.begin(), first.files[0].content.end()));
    // Killed: the next run finds the dead mount of this one and takes its place.
    ASSERT_EQ(endWith(SIGKILL), -2);

    ASSERT_NO_FATAL_FAILURE(startSession(1));
    koc::sim::SimOffer second;
    second.files = {fileOf("1", "report.txt", 3000, 2)};
    const QStringList after = offer(second);
    ASSERT_EQ(after.size(), 1) << log().constData();
    EXPECT_NE(after[0].toStdString(), before[0].toStdString());
    EXPECT_EQ(koc::test::readWholeFile(before[0].toStdString()).error, ENOENT)
        << "what a clipboard history kept from the earlier run names no file of this offer";
    EXPECT_EQ(koc::test::readWholeFile(after[0].toStdString()).bytes,
              std::string(second.files[0].content.begin(), second.files[0].content.end()));
    const QString folder = QFileInfo(QFileInfo(after[0]).path()).fileName();
    EXPECT_TRUE(folder.startsWith("offer-")) << folder.toStdString();
    EXPECT_LE(folder.size(), 20) << "short enough to read";
}

}  // namespace
