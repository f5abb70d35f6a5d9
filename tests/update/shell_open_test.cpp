#include <gtest/gtest.h>

#include "app/update/installer_updater.h"
#include "platform/shell_open.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

namespace {

// PATH holds only a folder of our own for the lifetime of the object; its "xdg-open", when
// made, records its arguments (one per line, then the count) instead of opening anything.
class FakeOpener {
public:
    FakeOpener() : savedPath_(qgetenv("PATH")) { qputenv("PATH", dir_.path().toLocal8Bit()); }
    ~FakeOpener() { qputenv("PATH", savedPath_); }

    void install() {
        QFile script(dir_.filePath("xdg-open"));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.tmp\"\n"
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

    QString dir() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
    QByteArray savedPath_;
};

TEST(ShellOpen, PassesThePathAsOneUninterpretedArgument) {
    FakeOpener opener;
    opener.install();
    const QString path = opener.dir() + "/a b'c\"$(touch pwned);`touch pwned2`|-x &.deb";
    ASSERT_EQ(koc::platform::shellOpen(path), koc::platform::ShellOpenResult::Started);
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

TEST(ShellOpen, FailuresReachTheInstallerAsLaunchFailed) {
    FakeOpener opener;  // PATH without any opener
    QString detail;
    EXPECT_EQ(koc::platform::shellOpen("/tmp/x.deb", &detail), koc::platform::ShellOpenResult::Failed);
    EXPECT_FALSE(detail.isEmpty());
    QString error;
    EXPECT_FALSE(launchInstaller("/tmp/x.deb", &error));
    EXPECT_EQ(error, "launchFailed");

    opener.install();
    EXPECT_EQ(koc::platform::shellOpen("relative/x.deb"), koc::platform::ShellOpenResult::Failed);
}

}  // namespace
