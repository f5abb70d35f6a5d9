// The real client executable in test mode.
#include <gtest/gtest.h>

#include <QFile>
#include <QSettings>
#include <QTcpServer>

#include "support/child_process.h"
#include "support/temp_home.h"

namespace {

constexpr char kCode[] = "52830719";

const QStringList kHeadless = {"QT_QPA_PLATFORM=offscreen", "QT_QUICK_BACKEND=software", "KO_LOG_VERBOSE"};

QByteArray logOf(const koc::test::ScopedTempHome& home) {
    QFile f(home.dataHome() + "/KoWinClient/KoWinClient/KoWinClientQt.log");
    return f.open(QFile::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(ClientInTestMode, ExitTimerEndsTheRunWithCodeZero) {
    koc::test::ScopedTempHome home;
    // A port that accepts nothing the client could authenticate with: the run ends by its timer.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const QString port = QString::number(closed.serverPort());
    closed.close();
    const auto result = koc::test::runProgram(
        QStringLiteral(KOC_CLIENT_PATH),
        {"--autotest", "127.0.0.1", port, kCode, "--autotest-exit-ms", "1500", "--autotest-screen", "7"},
        kHeadless);
    ASSERT_TRUE(result.finished) << result.output.constData();
    EXPECT_EQ(result.exitCode, 0);
    const QByteArray log = logOf(home);
    EXPECT_TRUE(log.contains("] [AutoTest] connect 127.0.0.1:" + port.toUtf8() + "\n")) << log.constData();
    EXPECT_TRUE(log.contains("] [AutoTestPresent] surfaces=1\n")) << "the main window holds one video surface\n" << log.constData();
    // Offscreen there is no X server: the hook reports that it cannot grab, and the run goes on.
    EXPECT_TRUE(log.contains("] [KeyHook] keyboard grab unavailable: no X server (platform offscreen)\n"))
        << log.constData();
    EXPECT_TRUE(log.contains("] [AutoTest] exit timer\n")) << log.constData();
    EXPECT_TRUE(log.contains("] [AppExit] event loop returned code=0\n")) << log.constData();
    EXPECT_FALSE(log.contains(kCode)) << "the pairing code is never logged";
}

// A port or pairing code the connection form refuses ends the run as a failed script step
// does, instead of leaving it "not connected" without a word.
TEST(ClientInTestMode, RefusedConnectionArgumentsEndTheRunWithCodeFive) {
    koc::test::ScopedTempHome home;
    const auto result = koc::test::runProgram(QStringLiteral(KOC_CLIENT_PATH),
                                              {"--autotest", "127.0.0.1", "70000", "SECRET42"}, kHeadless);
    ASSERT_TRUE(result.finished) << result.output.constData();
    EXPECT_EQ(result.exitCode, 5);
    const QByteArray log = logOf(home);
    EXPECT_TRUE(log.contains("] [AutoTest] error=invalid_port port=70000 (not a number from 1 to 65535)\n"))
        << log.constData();
    EXPECT_TRUE(log.contains("] [AutoTest] error=invalid_pairing_code (not 8 digits)\n")) << log.constData();
    EXPECT_TRUE(log.contains("] [AppExit] event loop returned code=5\n")) << log.constData();
    EXPECT_FALSE(log.contains("[AutoTest] connect")) << "nothing is tried with them";
    EXPECT_FALSE(log.contains("SECRET42")) << "the pairing code is never logged";
}

TEST(ClientInTestMode, H264OptionTurnsTheStoredHevcPreferenceOff) {
    koc::test::ScopedTempHome home;
    const QString config = home.configHome() + "/KoWinClient/config.ini";
    const auto runWith = [](const QStringList& extra) {
        return koc::test::runProgram(QStringLiteral(KOC_CLIENT_PATH),
                                     QStringList{"--autotest", "127.0.0.1", "1", kCode, "--autotest-exit-ms", "300"} + extra,
                                     kHeadless);
    };
    const auto preferHevc = [&] { return QSettings(config, QSettings::IniFormat).value("video/preferHevc"); };
    ASSERT_EQ(runWith({}).exitCode, 0);  // sets up the settings store
    QSettings(config, QSettings::IniFormat).setValue("video/preferHevc", true);

    ASSERT_EQ(runWith({}).exitCode, 0);
    EXPECT_TRUE(preferHevc().toBool()) << "left alone without the option";
    ASSERT_EQ(runWith({"--autotest-h264"}).exitCode, 0);
    ASSERT_TRUE(preferHevc().isValid());
    EXPECT_FALSE(preferHevc().toBool()) << "stored off for later runs too";
}

}  // namespace
