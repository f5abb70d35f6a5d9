// The package of this build tree, made by cpack into a private folder: it carries the client,
// its desktop entry and icons under the file name that the self-update looks for among a
// release's assets, and names the libraries and QML modules the client needs.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include "app/update/update_feed.h"

namespace {

// Runs `program` to its end; its standard output, or a failure with what it said.
QByteArray run(const QString& program, const QStringList& arguments, const QString& folder = {}) {
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(program, arguments);
    if (!process.waitForFinished(240000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        ADD_FAILURE() << program.toStdString() << " " << arguments.join(' ').toStdString() << ":\n"
                      << process.readAllStandardError().constData() << process.readAllStandardOutput().constData();
        return {};
    }
    return process.readAllStandardOutput();
}

TEST(DebianPackage, CarriesTheClientUnderTheNameTheUpdaterLooksFor) {
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    run(KOC_CPACK, {"--config", KOC_BUILD_DIR "/CPackConfig.cmake", "-G", "DEB", "-B", out.path()}, KOC_BUILD_DIR);
    const QString package = out.filePath(koc::installerFileName(KOC_PROJECT_VERSION));
    ASSERT_TRUE(QFile::exists(package)) << "made: " << QDir(out.path()).entryList(QDir::Files).join(' ').toStdString();

    EXPECT_EQ(run("dpkg-deb", {"--field", package, "Package"}).trimmed(), "kowinclient");
    EXPECT_EQ(run("dpkg-deb", {"--field", package, "Version"}).trimmed(), KOC_PROJECT_VERSION);
    const QByteArray depends = run("dpkg-deb", {"--field", package, "Depends"});
    for (const char* needed : {"libqt6quick6", "libavcodec", "libmbedtls", "libpulse0",  // found by shlibdeps
                               "qml6-module-qtquick-controls", "qml6-module-qtquick-dialogs", "xdg-utils"}) {
        EXPECT_TRUE(depends.contains(needed)) << needed << " missing from: " << depends.constData();
    }

    // What apt would unpack: the desktop entry starts a program the package installs and shows
    // an icon the package carries in every size.
    const QString root = out.filePath("root");
    run("dpkg-deb", {"--extract", package, root});
    const QSettings entry(root + "/usr/share/applications/kowinclient.desktop", QSettings::IniFormat);
    const QString exec = entry.value("Desktop Entry/Exec").toString();
    const QString icon = entry.value("Desktop Entry/Icon").toString();
    ASSERT_FALSE(exec.isEmpty());
    EXPECT_TRUE(QFileInfo(root + "/usr/bin/" + exec.section(' ', 0, 0)).isExecutable()) << exec.toStdString();
    for (const char* size : {"16x16", "24x24", "32x32", "48x48", "64x64", "128x128", "256x256"}) {
        EXPECT_TRUE(QFile::exists(root + "/usr/share/icons/hicolor/" + size + "/apps/" + icon + ".png")) << size;
    }
}

}  // namespace
