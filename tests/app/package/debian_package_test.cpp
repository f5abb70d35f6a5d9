// The package of this build tree, made by cpack into a private folder: it carries the client,
// its desktop entry and icons under the file name that the self-update looks for among a
// release's assets, names the libraries and QML modules the client needs, and passes
// Debian's own package checker without an error or a warning.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "app/update/update_feed.h"
#include "support/private_x_server.h"

namespace {

// Runs `program` to its end; its standard output, or a failure with what it said. With
// `anyExit` a non-zero exit code is no failure (tools that report findings through it).
QByteArray run(const QString& program, const QStringList& arguments, const QString& folder = {},
               bool anyExit = false) {
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(program, arguments);
    if (!process.waitForFinished(240000) || process.exitStatus() != QProcess::NormalExit ||
        (!anyExit && process.exitCode() != 0)) {
        ADD_FAILURE() << program.toStdString() << " " << arguments.join(' ').toStdString() << ":\n"
                      << process.readAllStandardError().constData() << process.readAllStandardOutput().constData();
        return {};
    }
    return process.readAllStandardOutput();
}

// The keys of the [Desktop Entry] group, as the desktop reads them (UTF-8, localised keys
// such as Name[zh_CN] as they stand).
QMap<QString, QString> desktopEntry(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QMap<QString, QString> keys;
    for (const QString& line : QString::fromUtf8(file.readAll()).split('\n')) {
        const qsizetype eq = line.indexOf('=');
        if (eq > 0 && !line.startsWith('#')) keys.insert(line.left(eq), line.mid(eq + 1));
    }
    return keys;
}

class DebianPackage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        out_ = new QTemporaryDir;
        ASSERT_TRUE(out_->isValid());
        run(KOC_CPACK, {"--config", KOC_BUILD_DIR "/CPackConfig.cmake", "-G", "DEB", "-B", out_->path()},
            KOC_BUILD_DIR);
    }
    static void TearDownTestSuite() {
        delete out_;
        out_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(QFile::exists(package()))
            << "made: " << QDir(out_->path()).entryList(QDir::Files).join(' ').toStdString();
    }
    static QString package() { return out_->filePath(koc::installerFileName(KOC_PROJECT_VERSION)); }
    // What apt would unpack, once per suite.
    static QString unpacked() {
        const QString root = out_->filePath("root");
        if (!QDir(root).exists()) run("dpkg-deb", {"--extract", package(), root});
        return root;
    }

    static QTemporaryDir* out_;
};
QTemporaryDir* DebianPackage::out_ = nullptr;

TEST_F(DebianPackage, CarriesTheClientUnderTheNameTheUpdaterLooksFor) {
    const QString package = DebianPackage::package();

    EXPECT_EQ(run("dpkg-deb", {"--field", package, "Package"}).trimmed(), "kowinclient");
    EXPECT_EQ(run("dpkg-deb", {"--field", package, "Version"}).trimmed(), KOC_PROJECT_VERSION);
    const QByteArray depends = run("dpkg-deb", {"--field", package, "Depends"});
    for (const char* needed : {"libqt6quick6", "libavcodec", "libmbedtls", "libpulse0",  // found by shlibdeps
                               "qml6-module-qtquick-controls", "qml6-module-qtquick-dialogs", "xdg-utils"}) {
        EXPECT_TRUE(depends.contains(needed)) << needed << " missing from: " << depends.constData();
    }

    // The desktop entry starts a program the package installs and shows an icon the package
    // carries in every size.
    const QString root = unpacked();
    const auto entry = desktopEntry(root + "/usr/share/applications/kowinclient.desktop");
    const QString exec = entry.value("Exec");
    const QString icon = entry.value("Icon");
    ASSERT_FALSE(exec.isEmpty());
    EXPECT_TRUE(QFileInfo(root + "/usr/bin/" + exec.section(' ', 0, 0)).isExecutable()) << exec.toStdString();
    for (const char* size : {"16x16", "24x24", "32x32", "48x48", "64x64", "128x128", "256x256"}) {
        EXPECT_TRUE(QFile::exists(root + "/usr/share/icons/hicolor/" + size + "/apps/" + icon + ".png")) << size;
    }
    // The command users type is the package's name, and it is the same program.
    const QFileInfo command(root + "/usr/bin/kowinclient");
    EXPECT_TRUE(command.isSymLink());
    EXPECT_EQ(command.canonicalFilePath(), QFileInfo(root + "/usr/bin/KoWinClient").canonicalFilePath());
}

TEST_F(DebianPackage, DebiansPackageCheckerFindsNoErrorOrWarning) {
    if (QStandardPaths::findExecutable("lintian").isEmpty()) GTEST_SKIP() << "lintian is not installed";
    // Every finding on its own line, "E: " for an error and "W: " for a warning; the exit code
    // only says there were errors.
    const QByteArray findings = run("lintian", {"--no-tag-display-limit", package()}, {}, true);
    for (const QByteArray& line : findings.split('\n'))
        EXPECT_FALSE(line.startsWith("E: ") || line.startsWith("W: ")) << line.constData();
    QProcess unpack;
    unpack.start("dpkg-deb", {"--contents", package()});
    ASSERT_TRUE(unpack.waitForFinished(60000));
    const QByteArray contents = unpack.readAllStandardOutput();
    EXPECT_TRUE(contents.contains("./usr/share/doc/kowinclient/copyright\n")) << contents.constData();
    EXPECT_TRUE(contents.contains("./usr/share/doc/kowinclient/changelog.gz\n")) << contents.constData();
    EXPECT_TRUE(contents.contains("./usr/share/man/man1/kowinclient.1.gz\n")) << contents.constData();
}

// The build tree's client on an X server of its own: the menu entry carries the name its window
// shows, and every package that holds a library it maps to show that window is installed by
// the package's dependencies alone, without the recommended packages.
TEST_F(DebianPackage, AnInstallWithoutRecommendsHasWhatTheWindowNeedsAndTheMenuNamesIt) {
    for (const char* tool : {"Xvfb", "xdotool", "apt-cache"}) {
        if (QStandardPaths::findExecutable(tool).isEmpty()) GTEST_SKIP() << tool << " is not installed";
    }
    koc::test::PrivateXServer server;
    ASSERT_FALSE(server.display().isEmpty());
    QProcess client;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "QT_QUICK_BACKEND"})
        env.remove(name);
    env.insert("DISPLAY", server.display());
    client.setProcessEnvironment(env);
    client.start(KOC_BUILD_DIR "/src/app/shell/KoWinClient", {});
    ASSERT_TRUE(client.waitForStarted(30000));
    const QString pid = QString::number(client.processId());
    QProcess search;
    QProcessEnvironment searchEnv = QProcessEnvironment::systemEnvironment();
    searchEnv.insert("DISPLAY", server.display());
    search.setProcessEnvironment(searchEnv);
    // The server is the test's own: the client's main window is the one window of its class.
    search.start("xdotool", {"search", "--sync", "--onlyvisible", "--class", "^KoWinClient$", "getwindowname", "%@"});
    ASSERT_TRUE(search.waitForFinished(60000));
    const QString title = QString::fromUtf8(search.readAllStandardOutput()).section('\n', 0, 0).trimmed();
    QFile maps("/proc/" + pid + "/maps");
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    QSet<QString> libraries;
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const qsizetype slash = line.indexOf(" /");
        if (slash > 0 && line.contains(".so")) libraries.insert(QString::fromUtf8(line.mid(slash + 1)));
    }
    client.terminate();
    ASSERT_TRUE(client.waitForFinished(30000));

    const auto entry = desktopEntry(unpacked() + "/usr/share/applications/kowinclient.desktop");
    ASSERT_FALSE(title.isEmpty()) << "no window of the client on " << server.display().toStdString();
    EXPECT_EQ(entry.value("Name[zh_CN]"), title.section(QStringLiteral(" · "), 0, 0)) << title.toStdString();
    EXPECT_EQ(entry.value("Name"), "Sarveth Remote Desktop");

    // dpkg knows a library by the path its package ships, with or without the /usr prefix.
    QStringList queried;
    for (const QString& path : libraries) {
        const QString canonical = QFileInfo(path).canonicalFilePath();
        queried << canonical;
        if (canonical.startsWith("/usr/")) queried << canonical.mid(4);
    }
    QSet<QString> owners;
    for (const QByteArray& line : run("dpkg", QStringList{"-S"} + queried, {}, true).split('\n')) {
        const qsizetype colon = line.indexOf(": /");
        if (colon <= 0) continue;
        for (const QByteArray& owner : line.left(colon).split(','))
            owners.insert(QString::fromUtf8(owner.trimmed()).section(':', 0, 0));
    }
    ASSERT_GT(owners.size(), 20) << "dpkg named no owners";

    QStringList direct;
    for (const QString& dependency : QString::fromUtf8(run("dpkg-deb", {"--field", package(), "Depends"})).split(',')) {
        for (const QString& alternative : dependency.split('|'))
            direct << alternative.section('(', 0, 0).trimmed();
    }
    QSet<QString> installed;
    const QByteArray closure = run("apt-cache", QStringList{"depends", "--recurse", "--no-recommends", "--no-suggests",
                                                             "--no-conflicts", "--no-breaks", "--no-replaces",
                                                             "--no-enhances"} + direct);
    for (const QByteArray& line : closure.split('\n')) {
        if (!line.isEmpty() && !line.startsWith(' ')) installed.insert(QString::fromUtf8(line).section(':', 0, 0));
    }
    for (const QString& owner : owners) EXPECT_TRUE(installed.contains(owner)) << owner.toStdString() << " is no dependency";
}

}  // namespace
