// The checker and the installer together, wired as start-up wires them.
#include "app/update/installer_updater.h"
#include "app/update/update_checker.h"

#include "feed_fixture.h"
#include "opener_environment.h"

#include <QFile>
#include <QStandardPaths>

namespace {

using koc::test::FakeHttpsHost;
using koc::test::FakeResponse;

class SelfUpdate : public koc::test::FeedTest {
protected:
    // Publishes `tag` with an installer and its checksum on the feed.
    void publish(const QString& tag, const QByteArray& installer) {
        koc::test::publishRelease(*server_, tag, FakeResponse{200, installer}, installer);
    }

    struct Run {
        UpdateChecker checker{"1.6.1", nullptr};
        QStringList launched;
        QByteArray launchedContent;
        InstallerUpdater updater;

        explicit Run(const QString& updatesDir)
            : updater(nullptr,
                      [this](const QString& path, QObject*, InstallerUpdater::LaunchDone done) {
                          QFile f(path);
                          launchedContent = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
                          launched << path;
                          done(true, {});
                      },
                      updatesDir) {
            QObject::connect(&checker, &UpdateChecker::installRequested, &updater, &InstallerUpdater::start);
        }
    };
};

TEST_F(SelfUpdate, ACheckFindsDownloadsVerifiesAndStartsTheInstaller) {
    // Tags with and without "v": the addresses the checker builds must pass the installer's
    // own checks either way.
    for (const QString tag : {"v1.7.0", "2.0.3"}) {
        SCOPED_TRACE(tag.toStdString());
        const QByteArray installer = QByteArray("!<arch>\ndebian-binary package of ") + tag.toLatin1() + QByteArray(64 * 1024, 'x');
        publish(tag, installer);
        Run run(home_.path() + "/updates");
        QSignalSpy finished(&run.checker, &UpdateChecker::checkFinished);
        run.checker.checkManually();
        ASSERT_TRUE(finished.wait(kWaitMs));
        ASSERT_TRUE(run.checker.automaticInstallAvailable());

        QSignalSpy started(&run.updater, &InstallerUpdater::installerStarted);
        QSignalSpy failed(&run.updater, &InstallerUpdater::failed);
        run.checker.requestUpgrade();
        EXPECT_TRUE(run.updater.active());  // the direct connection started the download
        ASSERT_TRUE(started.wait(kWaitMs)) << failed.value(0).value(0).toString().toStdString();
        ASSERT_EQ(run.launched.size(), 1);
        EXPECT_TRUE(run.launched[0].endsWith("/" + koc::installerFileName(koc::versionFromTag(tag))));
        EXPECT_EQ(run.launchedContent, installer);
    }
}

TEST_F(SelfUpdate, AnUntrustedServerIsANetworkFailure) {
    startServer(FakeHttpsHost::Trust::Untrusted);
    publish("v1.7.0", "installer");
    Run run(home_.path() + "/updates");

    QSignalSpy finished(&run.checker, &UpdateChecker::checkFinished);
    run.checker.checkManually();
    ASSERT_TRUE(finished.wait(kWaitMs));
    EXPECT_EQ(run.checker.status(), "network");

    QSignalSpy failed(&run.updater, &InstallerUpdater::failed);
    const QString name = koc::installerFileName("1.7.0");
    run.updater.start(koc::test::assetUrl("v1.7.0", name), koc::test::assetUrl("v1.7.0", koc::checksumFileName("1.7.0")),
                      "1.7.0", "v1.7.0", name);
    ASSERT_TRUE(failed.wait(kWaitMs));
    EXPECT_EQ(failed[0][0], "network");
    EXPECT_TRUE(run.launched.isEmpty());
}

// The built-in launcher on a desktop where no program opens packages: the real xdg-open exits
// with status 3, so the client does not end; it reports the launch failure and keeps the
// checked package where the user can install it by hand.
TEST_F(SelfUpdate, WhereNoProgramOpensPackagesThePackageStaysAndTheClientGoesOn) {
    if (QStandardPaths::findExecutable("xdg-open").isEmpty()) GTEST_SKIP() << "xdg-open is not installed";
    const QByteArray installer = QByteArray("!<arch>\ndebian-binary   1342177280  0     0     100644  4         `\n2.0\n") +
                                 QByteArray(32 * 1024, 'x');
    publish("v1.7.0", installer);
    InstallerUpdater updater(nullptr, {}, home_.path() + "/updates");  // reads the feed before the desktop changes
    koc::test::OpenerEnvironment desktop;
    QSignalSpy started(&updater, &InstallerUpdater::installerStarted);
    QSignalSpy failed(&updater, &InstallerUpdater::failed);
    const QString name = koc::installerFileName("1.7.0");
    updater.start(koc::test::assetUrl("v1.7.0", name), koc::test::assetUrl("v1.7.0", koc::checksumFileName("1.7.0")),
                  "1.7.0", "v1.7.0", name);
    ASSERT_TRUE(failed.wait(kWaitMs));
    EXPECT_EQ(failed[0][0], "launchFailed");
    EXPECT_TRUE(started.isEmpty());
    EXPECT_FALSE(updater.active());
    const QString kept = updater.keptInstallerPath();
    EXPECT_TRUE(kept.startsWith(home_.path() + "/updates/")) << kept.toStdString();
    EXPECT_TRUE(kept.endsWith("/" + name)) << kept.toStdString();
    QFile file(kept);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), installer);

    // Once a package installer is there, the same download ends with the installer started.
    ASSERT_TRUE(desktop.registerPackageInstaller(0));
    updater.start(koc::test::assetUrl("v1.7.0", name), koc::test::assetUrl("v1.7.0", koc::checksumFileName("1.7.0")),
                  "1.7.0", "v1.7.0", name);
    ASSERT_TRUE(started.wait(kWaitMs)) << failed.value(1).value(0).toString().toStdString();
    EXPECT_TRUE(updater.keptInstallerPath().isEmpty());
    const QStringList opened = desktop.installerArguments();
    ASSERT_EQ(opened.size(), 1);
    EXPECT_TRUE(opened[0].endsWith("/" + name));
}

}  // namespace
