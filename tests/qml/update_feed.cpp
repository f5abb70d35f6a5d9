/*
 * Builds the fixture in a fixed order: feed settings, then the fake host, then the checker and the
 * installer. A release enters through publish(), the checker's installRequested signal passes it
 * to the installer, and the launch callback ends the path by counting. Teardown runs by hand
 * because the order matters there too.
 */
#include "update_feed.h"

#include <algorithm>

#include "app/update/installer_updater.h"
#include "app/update/update_checker.h"
#include "base/settings.h"
#include "support/fake_https_host.h"
#include "update/release_json.h"

UpdateFeedFixture::UpdateFeedFixture(const QString& currentVersion, QObject* parent) : QObject(parent) {
    using koc::test::kTestFeed;
    {
        const auto settings = koc::openAppSettings();
        settings->setValue(QLatin1String(koc::kUpdateFeedHostKey), kTestFeed.feedHost);
        settings->setValue(QLatin1String(koc::kUpdateFeedOwnerKey), kTestFeed.owner);
        settings->setValue(QLatin1String(koc::kUpdateFeedProjectKey), kTestFeed.project);
        settings->setValue(QLatin1String(koc::kUpdateAttachmentHostKey), kTestFeed.attachmentHost);
        // Writes the values out before the block destroys this settings object, so one opened
        // later reads them.
        settings->sync();
    }
    // The host is the application's proxy before either object makes its network manager.
    host_ = std::make_unique<koc::test::FakeHttpsHost>(QStringList{kTestFeed.feedHost, kTestFeed.attachmentHost});
    if (!host_->ready())
        qFatal("the fake release feed did not start: %s", qPrintable(host_->error()));
    checker_ = new UpdateChecker(currentVersion, this);
    installer_ = new InstallerUpdater(this, [this](const QString&, QObject*, const InstallerUpdater::LaunchDone& done) {
        ++launches_;
        emit launchesChanged();
        // Reports a successful launch at once, although no process was started.
        done(true, {});
    });
    connect(checker_, &UpdateChecker::installRequested, installer_, &InstallerUpdater::start);
}

// The checker and the installer go first: their replies must not outlive the host's proxy.
UpdateFeedFixture::~UpdateFeedFixture() {
    // Left to QObject, these children would be deleted after the member host_ is gone. Deleting
    // them here also takes them off the parent's child list, so neither is deleted twice.
    delete installer_;
    delete checker_;
}

void UpdateFeedFixture::publish(const QString& tag, int installerBytes, int chunks, int chunkDelayMs,
                                bool checksumMatches) {
    // The signature takes 8 bytes, so 100 requested bytes get 92 of filler; a request below 8
    // still yields the 8.
    QByteArray installer = "!<arch>\n" + QByteArray(std::max(0, installerBytes - 8), 'i');
    koc::test::FakeResponse response{200, installer};
    // Both max calls matter: the inner one prevents division by zero, the outer one keeps a piece
    // from being empty when there are more chunks than bytes.
    response.chunkBytes = std::max(1, installerBytes / std::max(1, chunks));
    response.chunkDelayMs = chunkDelayMs;
    koc::test::publishRelease(*host_, tag, response, checksumMatches ? installer : installer + "altered");
}
