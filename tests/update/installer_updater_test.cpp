/*
 * Runs InstallerUpdater against a local server, from the checksum request through the installer
 * download to the launch, and checks the result, the signals and the files left on disk. SetUp
 * serves a good release; tests then replace an answer, a time limit or the launcher's reply before
 * they call start. The launcher is a lambda that records the path and content instead of running
 * anything. outcome() turns the event loop until the download ends, and filesLeft() and
 * foldersLeft() show what remains.
 */
#include "app/update/installer_updater.h"

#include "feed_fixture.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QRandomGenerator>

namespace {

using koc::test::FakeResponse;
using koc::test::feedTarget;

// The location may also be relative, as in the case that leaves the project with a bare path.
FakeResponse redirectTo(const QString& location, int status = 302) {
    return FakeResponse{status, "moved", {{"Location", location.toUtf8()}}};
}

class Installer : public koc::test::FeedTest {
protected:
    void SetUp() override {
        // Must come first: the serve calls below need the server it creates.
        FeedTest::SetUp();
        // The fixed seed gives the same 307,200 bytes in each run, enough for tests that stop or
        // slow the transfer midway.
        QRandomGenerator rng(7);
        installer_.resize(300 * 1024);
        for (char& b : installer_) b = char(rng.bounded(256));
        serveChecksum(checksumLine(installer_));
        serveInstaller(FakeResponse{200, installer_});
    }

    // Builds the accepted form: lower-case digest, two spaces, name, line end. An empty name
    // stands for the expected one; another name makes a well-formed line for the wrong file.
    QByteArray checksumLine(const QByteArray& bytes, const QString& name = QString()) const {
        return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex() + "  " +
               (name.isEmpty() ? name_ : name).toUtf8() + "\n";
    }
    void serveChecksum(const FakeResponse& r) { server_->route("feed.invalid", feedTarget(checksumUrl_), r); }
    void serveChecksum(const QByteArray& text) { serveChecksum(FakeResponse{200, text}); }
    void serveInstaller(const FakeResponse& r) { server_->route("feed.invalid", feedTarget(installerUrl_), r); }

    // The lambda captures the fixture and writes its launch fields, so the updater must not
    // outlive the test.
    std::unique_ptr<InstallerUpdater> makeUpdater() {
        auto updater = std::make_unique<InstallerUpdater>(
            nullptr,
            [this](const QString& path, QObject*, InstallerUpdater::LaunchDone done) {
                // The installer must be complete and in its final place when it is started.
                QFile f(path);
                // Read at launch time, because a declined start removes the file afterwards. A
                // file that can't be opened leaves empty content, which then fails the comparison
                // with installer_.
                launchedContent_ = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
                launched_.append(path);
                if (holdLaunch_) {
                    // Without an answer the updater stays active until the test calls heldLaunch_
                    // or cancels.
                    heldLaunch_ = std::move(done);
                    return;
                }
                done(launchOk_, launchError_);
            },
            updatesDir());
        return updater;
    }

    void startDefault(InstallerUpdater& u) { u.start(installerUrl_, checksumUrl_, "1.7.0", "v1.7.0", name_); }

    // Runs `start` and waits for the end of the download: "" after installerStarted, else the
    // failure word.
    QString outcome(InstallerUpdater& u, const std::function<void()>& start) {
        // Both spies exist before start() runs, because a refusal is signalled before start()
        // returns and would otherwise be missed.
        QSignalSpy failed(&u, &InstallerUpdater::failed);
        QSignalSpy started(&u, &InstallerUpdater::installerStarted);
        start();
        // Waits on `failed` in slices of 50 ms, at most 400 of them. A failure ends the slice at
        // once; a successful start is noticed when the current slice is over.
        for (int waited = 0; failed.isEmpty() && started.isEmpty() && waited < kWaitMs; waited += 50) failed.wait(50);
        // Exactly one of the two signals may come. This also catches a wait that ran out, which
        // would otherwise return "" like a success.
        EXPECT_EQ(failed.count() + started.count(), 1);
        EXPECT_FALSE(u.active());
        return failed.isEmpty() ? QString() : failed[0][0].toString();
    }

    QString updatesDir() const { return home_.path() + "/updates"; }
    // Hidden files and subfolders are included, so that a leftover in a download's own folder
    // can't escape the checks. A missing updates folder gives an empty list.
    QStringList filesLeft() const {
        QStringList files;
        QDirIterator it(updatesDir(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) files << it.next();
        return files;
    }
    void removeDownloads() const { QDir(updatesDir()).removeRecursively(); }
    QStringList foldersLeft() const {
        return QDir(updatesDir()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    }

    // The order matters: members are initialised as declared, and installerUrl_ is built from
    // name_.
    const QString name_ = koc::installerFileName("1.7.0");
    const QString installerUrl_ = koc::test::assetUrl("v1.7.0", name_);
    const QString checksumUrl_ = koc::test::assetUrl("v1.7.0", koc::checksumFileName("1.7.0"));
    QByteArray installer_;
    QStringList launched_;
    QByteArray launchedContent_;
    bool launchOk_ = true;
    QString launchError_;
    // With holdLaunch_ the launcher keeps its answer for the test to give.
    bool holdLaunch_ = false;
    InstallerUpdater::LaunchDone heldLaunch_;
};

TEST_F(Installer, DownloadsVerifiesAndStartsTheInstaller) {
    auto updater = makeUpdater();
    QSignalSpy active(updater.get(), &InstallerUpdater::activeChanged);
    QSignalSpy progress(updater.get(), &InstallerUpdater::progressChanged);
    EXPECT_EQ(outcome(*updater, [&] { startDefault(*updater); }), "");
    // One change when the download begins and one when it ends.
    EXPECT_EQ(active.count(), 2);
    EXPECT_GE(progress.count(), 2);

    ASSERT_EQ(launched_.size(), 1);
    const QFileInfo file(launched_[0]);
    EXPECT_EQ(file.fileName(), name_);
    // Its own folder, named by a UUID, directly below the updates folder.
    EXPECT_EQ(file.dir().absolutePath(), updatesDir() + "/" + file.dir().dirName());
    // 36 characters are 32 hex digits and four hyphens, so the UUID is written without braces.
    EXPECT_EQ(file.dir().dirName().size(), 36);
    EXPECT_EQ(launchedContent_, installer_);
    EXPECT_EQ(filesLeft(), QStringList{launched_[0]});  // no ".part" beside it
    EXPECT_EQ(updater->receivedBytes(), installer_.size());
    EXPECT_EQ(updater->totalBytes(), installer_.size());

    // The checksum comes first, and the installer is not asked for before it.
    ASSERT_EQ(server_->requests().size(), 2);
    EXPECT_EQ(server_->requests()[0].target, feedTarget(checksumUrl_));
    EXPECT_EQ(server_->requests()[1].target, feedTarget(installerUrl_));
    EXPECT_EQ(server_->requests()[1].userAgent, "KoWinClient-UpdateInstaller");
}

TEST_F(Installer, FollowsAllowedRedirectsUpToFive) {
    struct Case {
        const char* what;
        int hops;  // redirects before the installer
        QString outcome;
    };
    const Case cases[] = {
        {"one to the attachment host", 1, ""},
        {"five", 5, ""},
        {"a sixth is refused", 6, "unsafeRedirect"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // installer -> feed attachment folder 1..n-1 -> attachment host -> body
        const QString tag = QString::number(c.hops);
        // The chain is built from its end, since each redirect must know the address after it. The
        // query belongs to the route, so the request must carry it along unchanged.
        QString next = "https://files.invalid/attach_file/" + tag + "?token=t";
        server_->route("files.invalid", "/attach_file/" + tag.toLatin1() + "?token=t", FakeResponse{200, installer_});
        // With 5 hops the loop makes steps 4 to 1. The installer leads to step 1, three redirects
        // lead on to step 4, and the fifth leads to the attachment host. With 1 hop the loop
        // doesn't run and the installer points straight there.
        for (int i = c.hops - 1; i >= 1; --i) {
            const QString path = "/acme/remote/attach_files/" + tag + "/" + QString::number(i);
            server_->route("feed.invalid", path.toLatin1(), redirectTo(next, i % 2 ? 302 : 307));
            next = "https://feed.invalid" + path;
        }
        serveInstaller(redirectTo(next, 301));
        // The checksum's own redirects count separately.
        server_->route("feed.invalid", "/acme/remote/attach_files/sum", FakeResponse{200, checksumLine(installer_)});
        // With five installer hops this makes six redirects in one update, which must still pass
        // because the two downloads count apart.
        serveChecksum(redirectTo("https://feed.invalid/acme/remote/attach_files/sum"));

        launched_.clear();
        // Packages from the successful cases stay on disk, so a refused case is compared with this
        // list and not with an empty one.
        const QStringList before = filesLeft();
        auto updater = makeUpdater();
        EXPECT_EQ(outcome(*updater, [&] { startDefault(*updater); }), c.outcome);
        EXPECT_EQ(launched_.size(), c.outcome.isEmpty() ? 1 : 0);
        if (c.outcome.isEmpty()) {
            EXPECT_EQ(launchedContent_, installer_);
        } else {
            EXPECT_EQ(filesLeft(), before);
        }
    }
}

TEST_F(Installer, EveryFailureLeavesNoFileBehind) {
    QByteArray flipped = installer_;
    // One changed bit keeps the size the same, so only the digest can reveal it.
    flipped[1000] = char(flipped[1000] ^ 0x01);
    const QByteArray name = name_.toUtf8();
    const QByteArray digest = QCryptographicHash::hash(installer_, QCryptographicHash::Sha256).toHex();
    struct Case {
        const char* what;
        // An empty answer means the good one is served, so a row spoils just the part it names.
        std::optional<FakeResponse> checksum;
        std::optional<FakeResponse> installer;
        QString reason;
        // The default is longer than the 20 s outcome() waits, so a row that expects the idle
        // limit to strike must set a short one.
        int idleMs = 30000;
    };
    // The truncated row announces 307,210 bytes, sends 307,200 and keeps the connection open, so
    // only the idle limit can end it. The oversized row sends just 1000 bytes, so the refusal has
    // to come from the announced length.
    const Case cases[] = {
        {"checksum missing", FakeResponse{404, "no"}, {}, "network"},
        {"checksum with one space", FakeResponse{200, digest + " " + name}, {}, "checksumInvalid"},
        {"checksum of another version", FakeResponse{200, checksumLine(installer_, koc::installerFileName("1.7.1"))}, {},
         "checksumInvalid"},
        {"checksum with an asterisk", FakeResponse{200, digest + " *" + name}, {}, "checksumInvalid"},
        {"checksum over 4 KiB", FakeResponse{200, digest + "  " + name + QByteArray(4096, ' ')}, {}, "checksumInvalid"},
        {"installer missing", {}, FakeResponse{404, "no"}, "network"},
        {"empty installer", {}, FakeResponse{200, ""}, "emptyDownload"},
        {"one flipped byte", {}, FakeResponse{200, flipped}, "checksumMismatch"},
        {"truncated installer", {}, FakeResponse{200, installer_, {}, installer_.size() + 10, installer_.size()},
         "idleTimeout", 300},
        {"announced size over 512 MiB", {}, FakeResponse{200, installer_, {}, InstallerUpdater::kMaxInstallerBytes + 1, 1000},
         "tooLarge"},
        {"redirect to plain http", {}, redirectTo("http://files.invalid/attach_file/1"), "unsafeRedirect"},
        {"redirect to another host", {}, redirectTo("https://evil.invalid/attach_file/1"), "unsafeRedirect"},
        {"redirect outside the project", {}, redirectTo("/acme/other/releases/download/v1.7.0/x"), "unsafeRedirect"},
        {"redirect from the attachment host back to the feed", {}, redirectTo("https://files.invalid/attach_file/back"),
         "unsafeRedirect"},
        {"checksum redirected to another host", redirectTo("https://evil.invalid/sum"), {}, "unsafeRedirect"},
    };
    // The first hop, from the feed to the attachment host, is allowed; it is the second one, back
    // to the feed, that must be refused.
    server_->route("files.invalid", "/attach_file/back",
                   redirectTo("https://feed.invalid/acme/remote/releases/download/v1.7.0/x"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        serveChecksum(c.checksum.value_or(FakeResponse{200, checksumLine(installer_)}));
        serveInstaller(c.installer.value_or(FakeResponse{200, installer_}));
        launched_.clear();
        auto updater = makeUpdater();
        // Idle limit first, then the limit for the whole download, both in milliseconds.
        updater->setTimeLimits({c.idleMs, 60000});
        EXPECT_EQ(outcome(*updater, [&] { startDefault(*updater); }), c.reason);
        EXPECT_TRUE(launched_.isEmpty());
        EXPECT_TRUE(filesLeft().isEmpty()) << filesLeft().join(' ').toStdString();
        // The folder made for the download must go too, not only the files in it.
        EXPECT_TRUE(foldersLeft().isEmpty()) << foldersLeft().join(' ').toStdString();
    }
}

TEST_F(Installer, AFailedLaunchKeepsTheCheckedPackageForAnInstallByHand) {
    struct Case {
        const char* error;
        const char* reason;
        bool kept;  // a declined start removes it: the user said no
    };
    // The last row gives no error word at all and must be reported like a plain launch failure,
    // with the package kept.
    for (const Case& c : {Case{"cancelled", "elevationCancelled", false}, Case{"launchFailed", "launchFailed", true},
                          Case{"", "launchFailed", true}}) {
        SCOPED_TRACE(c.reason);
        launchOk_ = false;
        launchError_ = c.error;
        launched_.clear();
        auto updater = makeUpdater();
        EXPECT_EQ(outcome(*updater, [&] { startDefault(*updater); }), c.reason);
        // The launcher was reached, so download and checksum had passed and only the start itself
        // went wrong.
        ASSERT_EQ(launched_.size(), 1);
        EXPECT_EQ(launchedContent_, installer_);  // it was verified and complete when started
        if (c.kept) {
            EXPECT_EQ(filesLeft(), QStringList{launched_[0]});
            EXPECT_EQ(updater->keptInstallerPath(), launched_[0]);
            QFile kept(launched_[0]);
            ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
            EXPECT_EQ(kept.readAll(), installer_);
        } else {
            EXPECT_TRUE(filesLeft().isEmpty()) << filesLeft().join(' ').toStdString();
            EXPECT_TRUE(updater->keptInstallerPath().isEmpty());
        }
        // A new attempt forgets the package it kept.
        QSignalSpy kept(updater.get(), &InstallerUpdater::keptInstallerPathChanged);
        // The same updater is used again, which shows that a failed launch leaves it ready for
        // another attempt.
        launchOk_ = true;
        EXPECT_EQ(outcome(*updater, [&] { startDefault(*updater); }), "");
        EXPECT_TRUE(updater->keptInstallerPath().isEmpty());
        // The spy was set up after the first attempt, so it sees only the clearing: one signal if
        // a path was kept, none if it was already empty.
        EXPECT_EQ(kept.count(), c.kept ? 1 : 0);
        // Clears the disk for the next row, whose file list must hold its own package alone.
        removeDownloads();
    }
}

TEST_F(Installer, TheDownloadEndsOnlyWhenTheLauncherKnowsHowTheStartWent) {
    holdLaunch_ = true;
    for (const bool cancelFirst : {false, true}) {
        SCOPED_TRACE(cancelFirst ? "cancelled while the opener runs" : "the opener fails");
        launched_.clear();
        auto updater = makeUpdater();
        QSignalSpy failed(updater.get(), &InstallerUpdater::failed);
        QSignalSpy started(updater.get(), &InstallerUpdater::installerStarted);
        startDefault(*updater);
        // Here `failed` only serves to turn the event loop until the launcher has been called; no
        // failure is expected yet.
        for (int waited = 0; launched_.isEmpty() && waited < kWaitMs; waited += 50) failed.wait(50);
        ASSERT_EQ(launched_.size(), 1);
        failed.wait(300);  // the opener is still at work: nothing is decided yet
        EXPECT_TRUE(updater->active());
        EXPECT_TRUE(failed.isEmpty());
        if (cancelFirst) {
            // cancel() reports before it returns, so the count is checked without waiting.
            updater->cancel();
            ASSERT_EQ(failed.count(), 1);
            EXPECT_EQ(failed[0][0], "cancelled");
            // The opener has the package: it stays, and its late answer counts no more.
            EXPECT_EQ(filesLeft(), QStringList{launched_[0]});
            // A success reported after the cancel must not raise installerStarted, since the
            // download has already ended with "cancelled".
            heldLaunch_(true, {});
            EXPECT_TRUE(started.isEmpty());
        } else {
            // The launcher's answer is handled within this call, so the failure can be checked on
            // the next line.
            heldLaunch_(false, "launchFailed");
            ASSERT_EQ(failed.count(), 1);
            EXPECT_EQ(failed[0][0], "launchFailed");
            EXPECT_EQ(updater->keptInstallerPath(), launched_[0]);
        }
        EXPECT_FALSE(updater->active());
        removeDownloads();
    }
}

TEST_F(Installer, ASlowButSteadyDownloadEndsAtTheTotalLimit) {
    // Pieces of 1024 bytes every 50 ms would need 300 steps, about 15 s, for the whole file. Data
    // keeps coming well within the 5 s idle limit, so the total limit of 1.5 s is what ends it.
    serveInstaller(FakeResponse{200, installer_, {}, -1, -1, 1024, 50});
    auto updater = makeUpdater();
    updater->setTimeLimits({5000, 1500});
    QSignalSpy progress(updater.get(), &InstallerUpdater::progressChanged);
    EXPECT_EQ(outcome(*updater, [&] { startDefault(*updater); }), "totalTimeout");
    EXPECT_GT(updater->receivedBytes(), 0);  // the last figures stay for the user to see
    EXPECT_LT(updater->receivedBytes(), installer_.size());
    EXPECT_EQ(updater->totalBytes(), installer_.size());
    EXPECT_TRUE(filesLeft().isEmpty());
}

TEST_F(Installer, RejectsAddressesThatAreNotTheReleaseDownloads) {
    const QString sum = koc::checksumFileName("1.7.0");
    struct Case {
        const char* what;
        QString installer, checksum, version, tag, fileName;
    };
    const QString i = installerUrl_, s = checksumUrl_;
    // A row such as the one with port 8443 changes a single detail and keeps the rest valid, so
    // that detail alone must cause the refusal. The two-part version is consistent in all its
    // parts and fails for its form.
    const Case cases[] = {
        {"two-part version", koc::test::assetUrl("v1.7", koc::installerFileName("1.7")),
         koc::test::assetUrl("v1.7", koc::checksumFileName("1.7")), "1.7", "v1.7", koc::installerFileName("1.7")},
        {"file name differs from the pattern", i, s, "1.7.0", "v1.7.0", "setup.exe"},
        {"file name with a folder", i, s, "1.7.0", "v1.7.0", "../" + name_},
        {"tag of another version", i, s, "1.7.1", "v1.7.0", koc::installerFileName("1.7.1")},
        {"checksum not named after the installer", i, koc::test::assetUrl("v1.7.0", "SHA256SUMS"), "1.7.0", "v1.7.0", name_},
        {"checksum and installer swapped", s, i, "1.7.0", "v1.7.0", name_},
        {"query", i + "?x=1", s, "1.7.0", "v1.7.0", name_},
        {"port 8443", QString(i).replace(".invalid/", ".invalid:8443/"), s, "1.7.0", "v1.7.0", name_},
        {"plain http", QString(i).replace("https:", "http:"), s, "1.7.0", "v1.7.0", name_},
        {"attachment host", QString(i).replace("feed.invalid", "files.invalid"), s, "1.7.0", "v1.7.0", name_},
        {"user name", QString(i).replace("https://", "https://me@"), s, "1.7.0", "v1.7.0", name_},
        {"empty", "", "", "", "", ""},
    };
    // One updater serves all rows, so a refusal must also leave it fit for the next start.
    auto updater = makeUpdater();
    QSignalSpy active(updater.get(), &InstallerUpdater::activeChanged);
    QSignalSpy failed(updater.get(), &InstallerUpdater::failed);
    for (const Case& c : cases) {
        failed.clear();
        updater->start(c.installer, c.checksum, c.version, c.tag, c.fileName);
        // No event loop runs between start() and this check: the refusal has to be signalled
        // inside the call.
        ASSERT_EQ(failed.count(), 1) << c.what;
        EXPECT_EQ(failed[0][0], "unsafeUrl") << c.what;
        EXPECT_FALSE(updater->active()) << c.what;
    }
    // The addresses are judged before anything else happens, so there is no change of state, no
    // request and no folder.
    EXPECT_EQ(active.count(), 0);
    EXPECT_TRUE(server_->requests().isEmpty());
    EXPECT_TRUE(foldersLeft().isEmpty());

    // An explicit port 443 is the same address.
    EXPECT_EQ(outcome(*updater, [&] {
                  updater->start(QString(i).replace(".invalid/", ".invalid:443/"), s, "1.7.0", "v1.7.0", name_);
              }),
              "");
}

TEST_F(Installer, CancelAndStartWhileActive) {
    // The server announces the full length but stops after 5 bytes, which holds the updater in the
    // checksum step for as long as the test needs.
    serveChecksum(FakeResponse{200, checksumLine(installer_), {}, -1, 5});  // never completes
    auto updater = makeUpdater();
    QSignalSpy failed(updater.get(), &InstallerUpdater::failed);
    QSignalSpy active(updater.get(), &InstallerUpdater::activeChanged);

    updater->cancel();  // idle: nothing happens
    EXPECT_EQ(failed.count() + active.count(), 0);

    startDefault(*updater);
    ASSERT_TRUE(updater->active());
    // The download's folder is made within start(), before any answer from the server.
    EXPECT_EQ(foldersLeft().size(), 1);
    // A second folder or a second activeChanged would show that this call had begun another
    // download.
    startDefault(*updater);  // ignored
    EXPECT_EQ(foldersLeft().size(), 1);
    EXPECT_EQ(active.count(), 1);

    updater->cancel();  // reported before it returns
    EXPECT_FALSE(updater->active());
    ASSERT_EQ(failed.count(), 1);
    EXPECT_EQ(failed[0][0], "cancelled");
    EXPECT_EQ(active.count(), 2);
    // The cancel must clean up before it returns too; no event loop runs in between.
    EXPECT_TRUE(foldersLeft().isEmpty());

    // A new start after a failure is accepted and runs to the end.
    serveChecksum(checksumLine(installer_));
    EXPECT_EQ(outcome(*updater, [&] { startDefault(*updater); }), "");
}

TEST_F(Installer, DestroyingAnActiveDownloadRemovesItsPartialFile) {
    // Stops after 102,400 of 307,200 bytes, so the partial file surely exists when the updater is
    // destroyed.
    serveInstaller(FakeResponse{200, installer_, {}, -1, 100 * 1024});
    auto updater = makeUpdater();
    QSignalSpy progress(updater.get(), &InstallerUpdater::progressChanged);
    startDefault(*updater);
    // Ends when the expected bytes are in or when no progress comes for 20 s; the assertion below
    // tells the two apart.
    while (updater->receivedBytes() < 100 * 1024 && progress.wait(kWaitMs)) {
    }
    ASSERT_EQ(updater->receivedBytes(), 100 * 1024);
    ASSERT_EQ(filesLeft().size(), 1);
    // Until the download is finished the file carries the extra suffix, so it can't be taken for a
    // complete package.
    EXPECT_TRUE(filesLeft()[0].endsWith(".deb.part"));
    // No event loop runs after this, so the removal has to happen during the destruction itself.
    updater.reset();
    EXPECT_TRUE(filesLeft().isEmpty());
}

TEST_F(Installer, AFolderThatCannotBeMadeIsReportedWithoutActivating) {
    // A regular file stands where a parent folder would be needed, so creating the folder fails
    // whatever the user's permissions are.
    QFile blocker(home_.path() + "/blocker");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // Built by hand because makeUpdater() always uses the working updates folder.
    InstallerUpdater updater(
        nullptr, [](const QString&, QObject*, const InstallerUpdater::LaunchDone& done) { done(true, {}); },
        blocker.fileName() + "/updates");
    QSignalSpy failed(&updater, &InstallerUpdater::failed);
    QSignalSpy active(&updater, &InstallerUpdater::activeChanged);
    startDefault(updater);
    ASSERT_EQ(failed.count(), 1);
    EXPECT_EQ(failed[0][0], "localStorage");
    // The folder is tried before the updater becomes active, so neither a state change nor a
    // request may be seen.
    EXPECT_EQ(active.count(), 0);
    EXPECT_TRUE(server_->requests().isEmpty());
}

}  // namespace
