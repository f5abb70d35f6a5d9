#include <gtest/gtest.h>

#include "app/update/installer_updater.h"
#include "opener_environment.h"
#include "platform/shell_open.h"
#include "platform/start_environment.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <optional>

namespace {

using koc::platform::ShellOpenResult;

// PATH holds only a folder of our own for the lifetime of the object; its "xdg-open", when
// made, records its environment and its arguments (one per line, then the count) instead of
// opening anything.
class FakeOpener {
public:
    FakeOpener() : savedPath_(qgetenv("PATH")) { qputenv("PATH", dir_.path().toLocal8Bit()); }
    ~FakeOpener() { qputenv("PATH", savedPath_); }

    void install() {
        QFile script(dir_.filePath("xdg-open"));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\n/usr/bin/env > \"$0.env\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.tmp\"\n"
                     "printf 'count=%d\\n' \"$#\" >> \"$0.tmp\"\nexec /bin/mv \"$0.tmp\" \"$0.args\"\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // The recorded lines, once the opener has run.
    QStringList recorded() const {
        QFile args(dir_.filePath("xdg-open.args"));
        QDeadlineTimer deadline(20000);
        while (!args.exists() && !deadline.hasExpired()) QThread::msleep(10);
        if (!args.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(args.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    // Its environment, "NAME=value" a line; read once recorded() has returned.
    QStringList environment() const {
        QFile env(dir_.filePath("xdg-open.env"));
        if (!env.open(QIODevice::ReadOnly)) return {};
        return QString::fromLocal8Bit(env.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    QString dir() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
    QByteArray savedPath_;
};

struct Outcome {
    ShellOpenResult result;
    QString detail;
};

// Opens `path` and runs the event loop until the opener's end is reported. `answeredAtOnce`
// says whether the report came before shellOpen returned.
std::optional<Outcome> open(const QString& path, bool* answeredAtOnce = nullptr) {
    QObject context;
    std::optional<Outcome> outcome;
    koc::platform::shellOpen(path, &context, [&outcome](ShellOpenResult result, const QString& detail) {
        outcome = Outcome{result, detail};
    });
    if (answeredAtOnce) *answeredAtOnce = outcome.has_value();
    const QDeadlineTimer deadline(20000);
    while (!outcome && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return outcome;
}

TEST(ShellOpen, PassesThePathAsOneUninterpretedArgument) {
    FakeOpener opener;
    opener.install();
    const QString path = opener.dir() + "/a b'c\"$(touch pwned);`touch pwned2`|-x &.deb";
    bool atOnce = true;
    const auto outcome = open(path, &atOnce);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->result, ShellOpenResult::Started) << outcome->detail.toStdString();
    EXPECT_FALSE(atOnce) << "the opener's end is waited for without blocking";
    const QStringList lines = opener.recorded();
    ASSERT_EQ(lines.size(), 2) << lines.join('|').toStdString();
    EXPECT_EQ(lines[1], "count=1");
    EXPECT_TRUE(lines[0].startsWith("file:///"));
    EXPECT_EQ(QUrl(lines[0]).toLocalFile(), path);
    for (const char* name : {"pwned", "pwned2"}) {
        EXPECT_FALSE(QFile::exists(opener.dir() + "/" + name));
        EXPECT_FALSE(QFile::exists(QDir::current().filePath(name)));
    }
}

// Before its application object the client sets variables for its own Qt (the platform it
// asks for, how its scene graph draws) and keeps them: the opener, and whatever it starts,
// gets the environment the client was started with and chooses its platform for itself.
TEST(ShellOpen, TheOpenerGetsTheEnvironmentTheClientWasStartedWith) {
    FakeOpener opener;
    opener.install();
    const bool platformWasSet = qEnvironmentVariableIsSet("QT_QPA_PLATFORM");
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    std::optional<Outcome> outcome;
    {
        const koc::platform::StartEnvironment start;
        qputenv("QT_QPA_PLATFORM", "xcb;wayland");
        qputenv("KOC_SET_AFTER_START", "1");
        outcome = open(opener.dir() + "/kowinclient_1.7.0_amd64.deb");
        qunsetenv("KOC_SET_AFTER_START");
        if (platformWasSet) qputenv("QT_QPA_PLATFORM", platform);
        else qunsetenv("QT_QPA_PLATFORM");
    }
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->result, ShellOpenResult::Started) << outcome->detail.toStdString();
    ASSERT_FALSE(opener.recorded().isEmpty());
    const QStringList env = opener.environment();
    ASSERT_FALSE(env.isEmpty());
    EXPECT_FALSE(env.contains("KOC_SET_AFTER_START=1"));
    const QStringList platformLines = env.filter(QRegularExpression("^QT_QPA_PLATFORM="));
    EXPECT_EQ(platformLines, platformWasSet ? QStringList{"QT_QPA_PLATFORM=" + QString::fromLocal8Bit(platform)}
                                            : QStringList{});
    EXPECT_TRUE(env.contains("PATH=" + opener.dir())) << "the rest is the environment of the start";
}

// The desktop's own opener: it succeeds only when a program takes the package, and its exit
// status, not its start, says so.
TEST(ShellOpen, TheRealOpenerSucceedsOnlyWhenAProgramTakesThePackage) {
    if (QStandardPaths::findExecutable("xdg-open").isEmpty()) GTEST_SKIP() << "xdg-open is not installed";
    struct Case {
        const char* what;
        std::optional<int> installerExit;  // none: no program registered for packages
        ShellOpenResult result;
    };
    for (const Case& c : {Case{"no program for packages", std::nullopt, ShellOpenResult::Failed},
                          Case{"a package installer", 0, ShellOpenResult::Started},
                          Case{"a package installer that fails", 1, ShellOpenResult::Failed}}) {
        SCOPED_TRACE(c.what);
        koc::test::OpenerEnvironment desktop;
        if (c.installerExit) {
            ASSERT_TRUE(desktop.registerPackageInstaller(*c.installerExit));
        }
        const QString package = desktop.packageFile();
        const auto outcome = open(package);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->result, c.result) << outcome->detail.toStdString();
        if (c.installerExit) {
            EXPECT_EQ(desktop.installerArguments(), QStringList{package});
        } else {
            EXPECT_TRUE(outcome->detail.endsWith("exited with status 3")) << outcome->detail.toStdString();
        }
    }
}

TEST(ShellOpen, FailuresReachTheInstallerAsLaunchFailed) {
    FakeOpener opener;  // PATH without any opener
    const auto missing = open("/tmp/x.deb");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->result, ShellOpenResult::Failed);
    EXPECT_FALSE(missing->detail.isEmpty());
    QObject context;
    std::optional<std::pair<bool, QString>> launch;
    launchInstaller("/tmp/x.deb", &context, [&launch](bool started, const QString& error) { launch = {started, error}; });
    ASSERT_TRUE(launch);
    EXPECT_FALSE(launch->first);
    EXPECT_EQ(launch->second, "launchFailed");

    opener.install();
    const auto relative = open("relative/x.deb");
    ASSERT_TRUE(relative);
    EXPECT_EQ(relative->result, ShellOpenResult::Failed);
}

}  // namespace
