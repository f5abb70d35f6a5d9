#include <gtest/gtest.h>
#include <signal.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include "support/child_process.h"
#include "support/private_x_server.h"
#include "support/temp_home.h"
#include "support/wayland_compositor.h"

namespace {

QString fixture(const char* name) {
    return QStringLiteral(KOC_SHELL_FIXTURE_DIR "/koc_shell_fixture_") + name;
}

// What every fixture run needs beside the temporary home the test gives it.
const QStringList kHeadless = {"QT_QPA_PLATFORM=offscreen", "QT_QUICK_BACKEND=software", "KO_LOG_VERBOSE"};

class Shell : public ::testing::Test {
protected:
    QString dataFolder() const { return home_.dataHome() + "/KoWinClient/KoWinClient"; }
    QByteArray log() const {
        QFile f(dataFolder() + "/KoWinClientQt.log");
        return f.open(QFile::ReadOnly) ? f.readAll() : QByteArray();
    }
    koc::test::ChildResult run(const char* name, const QStringList& extraEnv = {}) const {
        return koc::test::runProgram(fixture(name), {}, kHeadless + extraEnv);
    }

    koc::test::ScopedTempHome home_;
};

// Lines of `text` that contain `needles`, in this order (other lines may come between).
::testing::AssertionResult inOrder(const QByteArray& text, const QList<QByteArray>& needles) {
    qsizetype at = 0;
    for (const QByteArray& n : needles) {
        const qsizetype found = text.indexOf(n, at);
        if (found < 0) return ::testing::AssertionFailure() << "missing in order: " << n.constData() << "\n" << text.constData();
        at = found + n.size();
    }
    return ::testing::AssertionSuccess();
}

TEST_F(Shell, BrokenMainDocumentEndsWithCodeOne) {
    const auto result = run("broken");
    ASSERT_TRUE(result.finished) << result.output.constData();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(inOrder(log(), {"[App] loading QML\n", "] [App] QML error: ", "NoSuchWindowType",
                                "] [App] QML load failed: no root object\n"}));
    EXPECT_FALSE(log().contains("entering event loop"));
}

TEST_F(Shell, QmlExitDuringCreationEndsTheLoopWithItsCode) {
    const auto result = run("exit3");
    ASSERT_TRUE(result.finished) << result.output.constData();
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_TRUE(inOrder(log(), {"[App] QML loaded, entering event loop\n",
                                "] [AppExit] QQmlEngine::exit received; returnCode=3\n",
                                "] [AppExit] event loop returned code=3\n"}));
}

TEST_F(Shell, ClosingTheWindowEndsTheRunAndTheLogKeepsEveryRun) {
    const std::pair<const char*, bool> runs[] = {{"KO_LOG_VERBOSE", false}, {"KO_LOG_VERBOSE=1", true}};
    for (const auto& [env, verbose] : runs) {
        SCOPED_TRACE(env);
        const auto result = run("closes", {QString::fromLatin1(env)});
        ASSERT_TRUE(result.finished) << result.output.constData();
        EXPECT_EQ(result.exitCode, 0);
    }
    const QByteArray text = log();
    const qsizetype first = text.indexOf("] [App] started\n");
    const qsizetype second = text.indexOf("] [App] started\n", first + 1);
    ASSERT_GT(second, 0) << "the second run appends to the first one's log\n" << text.constData();
    // Each run opens with an empty line, then its first line with its own time.
    const qsizetype split = text.lastIndexOf('\n', second - 1) + 1;
    EXPECT_TRUE(text.mid(split - 2, 2) == "\n\n") << "an empty line before the second run";
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d\\] \\[App\\] started\n"))
                    .match(QString::fromUtf8(text.mid(split)))
                    .hasMatch());
    const QByteArray quiet = text.left(split);
    const QByteArray loud = text.mid(split);
    const QList<QByteArray> startAndEnd = {
        "] [App] started\n", "] [App] build: KoWinClientQt UDP ", "] [App] 诊断日志(debug): ",
        "] [App] application created\n", "] [App] QML loaded, entering event loop\n",
        "] [AppExit] lastWindowClosed\n", "] [AppExit] aboutToQuit\n", "] [AppExit] event loop returned code=0\n"};
    EXPECT_TRUE(inOrder(quiet, startAndEnd));
    EXPECT_TRUE(inOrder(loud, startAndEnd));
    EXPECT_TRUE(quiet.contains("[App] 诊断日志(debug): 关闭(Release 默认)\n"));
    EXPECT_FALSE(quiet.contains("[Perf]"));
    EXPECT_TRUE(loud.contains("[App] 诊断日志(debug): 开启\n"));
    EXPECT_TRUE(inOrder(loud, {"[Perf] phase=\"进程创建 -> main() 入口\"", "[App] application created",
                               "[Perf] phase=\"进入事件循环\"", "[Perf] phase=\"事件循环退出\""}));

    // The settings were set up by the first run's migration.
    QFile config(home_.configHome() + "/KoWinClient/config.ini");
    ASSERT_TRUE(config.open(QFile::ReadOnly));
    EXPECT_TRUE(config.readAll().contains("legacySettingsImported=true"));
}

TEST_F(Shell, LogThatCannotBeOpenedIsReportedOnTheOldStandardError) {
    // A directory where the log file should be: it cannot be opened for appending.
    ASSERT_TRUE(QDir().mkpath(dataFolder() + "/KoWinClientQt.log"));
    const auto result = run("exit3");
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 3) << "the run goes on without its log file";
    EXPECT_TRUE(inOrder(result.output, {"] [App] log open failed: ", "/KoWinClientQt.log\n",
                                        "] [App] application created\n", "returnCode=3\n"}));
}

// An X display that no server answers: no socket of that number exists.
QString displayWithoutServer() {
    for (int n = 4000;; ++n) {
        const QString number = QString::number(n);
        if (!QFile::exists("/tmp/.X11-unix/X" + number) && !QFile::exists("/tmp/.X" + number + "-lock"))
            return ":" + number;
    }
}

// GNOME's session: a Wayland compositor with an X display beside it (Xwayland). There the client
// runs on X, where its file clipboard and its keyboard grab work, unless the user names a
// platform; without an X display Qt's own choice stands, and where the X display cannot be
// reached (Xwayland off or crashed, a DISPLAY left from another session) the client goes on
// to Wayland.
TEST_F(Shell, InAWaylandSessionWithAnXDisplayTheClientRunsOnX) {
    for (const char* tool : {"Xvfb", "xdotool"}) {
        if (QStandardPaths::findExecutable(tool).isEmpty()) GTEST_SKIP() << tool << " is not installed";
    }
    if (!koc::test::WaylandCompositor::available()) GTEST_SKIP() << "weston or qt6-wayland is not installed";
    koc::test::PrivateXServer x;
    ASSERT_FALSE(x.display().isEmpty());
    koc::test::WaylandCompositor wayland;
    ASSERT_FALSE(wayland.socket().isEmpty()) << "weston did not start";

    struct Case {
        const char* what;
        QStringList env;  // "NAME=value" to set, "NAME" to remove
        const char* platform;
    };
    const Case cases[] = {
        {"the session's X display", {}, "xcb"},
        {"the user names Wayland", {"QT_QPA_PLATFORM=wayland"}, "wayland"},
        {"no X display", {"DISPLAY"}, "wayland"},
        {"an X display that is not there", {"DISPLAY=" + displayWithoutServer()}, "wayland"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("QT_QPA_PLATFORM");
        env.remove("KO_LOG_VERBOSE");
        env.insert("QT_QUICK_BACKEND", "software");
        env.insert("XDG_SESSION_TYPE", "wayland");
        env.insert("XDG_RUNTIME_DIR", wayland.runtimeFolder());
        env.insert("WAYLAND_DISPLAY", wayland.socket());
        env.insert("DISPLAY", x.display());
        for (const QString& entry : c.env) {
            if (entry.contains('=')) env.insert(entry.section('=', 0, 0), entry.section('=', 1));
            else env.remove(entry);
        }
        QFile::remove(dataFolder() + "/KoWinClientQt.log");  // each run's lines on their own
        QProcess client;
        client.setProcessEnvironment(env);
        client.start(fixture("stays"), {});
        ASSERT_TRUE(client.waitForStarted(60000));
        const QDeadlineTimer deadline(60000);
        while (!log().contains("entering event loop") && client.state() == QProcess::Running && !deadline.hasExpired())
            QThread::msleep(20);
        const QByteArray lines = log();
        EXPECT_TRUE(lines.contains(QByteArray("] [App] platform: ") + c.platform + "\n"))
            << lines.constData() << client.readAllStandardError().constData();

        // On X, the main window is one of the X server's (the server is the test's own); it is
        // looked for until it shows, or for a second where it is not expected.
        const bool expectedOnX = std::string(c.platform) == "xcb";
        QProcessEnvironment searchEnv = QProcessEnvironment::systemEnvironment();
        searchEnv.insert("DISPLAY", x.display());
        bool onX = false;
        const QDeadlineTimer searchDeadline(expectedOnX ? 20000 : 1000);
        while (!onX && !searchDeadline.hasExpired()) {
            QProcess search;
            search.setProcessEnvironment(searchEnv);
            search.start("xdotool", {"search", "--onlyvisible", "--class", "^KoWinClient$"});
            ASSERT_TRUE(search.waitForFinished(20000));
            onX = !search.readAllStandardOutput().trimmed().isEmpty();
            if (!onX) QThread::msleep(100);
        }
        EXPECT_EQ(onX, expectedOnX);
        client.kill();
        ASSERT_TRUE(client.waitForFinished(30000));
    }
}

// `nohup` starts the client with SIGHUP ignored, a script's background job with SIGINT
// ignored: closing the terminal, or a Ctrl+C meant for the script, leaves it running, and
// SIGTERM still ends it as a window close does.
TEST_F(Shell, QuitSignalsIgnoredAtTheStartLeaveTheClientRunning) {
    struct Case {
        const char* what;
        QStringList launcher;  // execs the fixture, given as its last argument
        int ignored;
    };
    const Case cases[] = {
        {"nohup", {"nohup"}, SIGHUP},
        {"a script's background job", {"sh", "-c", "trap '' INT; exec \"$0\""}, SIGINT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(dataFolder() + "/KoWinClientQt.log");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("QT_QUICK_BACKEND", "software");
        env.remove("KO_LOG_VERBOSE");
        QProcess client;
        client.setProcessEnvironment(env);
        client.start(c.launcher.first(), c.launcher.mid(1) + QStringList{fixture("stays")});
        ASSERT_TRUE(client.waitForStarted(60000));
        const QDeadlineTimer deadline(60000);
        while (!log().contains("entering event loop") && !deadline.hasExpired()) QThread::msleep(20);
        ASSERT_TRUE(log().contains("entering event loop")) << log().constData();

        const auto pid = static_cast<pid_t>(client.processId());
        ASSERT_EQ(::kill(pid, c.ignored), 0);
        EXPECT_FALSE(client.waitForFinished(1000)) << "the ignored signal leaves the client running";
        EXPECT_FALSE(log().contains("received")) << log().constData();
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        ASSERT_TRUE(client.waitForFinished(60000));
        EXPECT_EQ(client.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(client.exitCode(), 0);
        EXPECT_TRUE(inOrder(log(), {"] [AppExit] SIGTERM received; closing the main window\n",
                                    "] [AppExit] event loop returned code=0\n"}));
    }
}

TEST_F(Shell, CrashWhileRunningLeavesACrashDump) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QT_QUICK_BACKEND", "software");
    process.setProcessEnvironment(env);
    process.start(fixture("stays"), {});
    ASSERT_TRUE(process.waitForStarted(60000));
    const QDeadlineTimer deadline(60000);
    while (!log().contains("entering event loop") && !deadline.hasExpired()) QThread::msleep(20);
    ASSERT_TRUE(log().contains("entering event loop")) << log().constData();

    ::kill(static_cast<pid_t>(process.processId()), SIGSEGV);
    ASSERT_TRUE(process.waitForFinished(60000));
    EXPECT_EQ(process.exitStatus(), QProcess::CrashExit);
    QFile dump(dataFolder() + "/crash.dmp");
    ASSERT_TRUE(dump.open(QFile::ReadOnly));
    EXPECT_TRUE(dump.readAll().startsWith("KoWinClient crash dump\nsignal: 11 (SIGSEGV)\n"));
}

}  // namespace
