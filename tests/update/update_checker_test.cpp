/*
 * Runs UpdateChecker against a fake release feed, checking what a check reports and what it offers
 * the user afterwards. The tests route prepared replies by page address, start a check through
 * finish(), which waits for its checkFinished signal, and then compare the signal's arguments, the
 * getters and the requests the server saw. The three arguments are, in order: manual, success,
 * update available. Server state lives as long as the test, so tests with a table of cases depend
 * on a new route replacing the earlier one for the same page.
 */
#include "app/update/update_checker.h"

#include "base/settings.h"
#include "base/settings_keys.h"
#include "feed_fixture.h"
#include "support/captured_stderr.h"

#include <QDate>

namespace {

using koc::test::FakeResponse;
using koc::test::release;

// The text has to equal what the checker requests, parameter order included; the feed's
// releaseListUrl(3) ends in the same form, "?page=3&per_page=100".
QByteArray pageTarget(int page) {
    return "/api/v5/repos/acme/remote/releases?page=" + QByteArray::number(page) + "&per_page=100";
}

// `count` elements that are valid JSON but never a usable release.
QJsonArray filler(int count) {
    // Such elements still count towards the 100 that make a page full, so 99 of them plus one real
    // release give a full page with a known best version.
    QJsonArray a;
    for (int i = 0; i < count; ++i) a.append(QJsonObject{{"tag_name", "x"}});
    return a;
}

class Checker : public koc::test::FeedTest {
protected:
    void servePage(int page, const QJsonArray& list) { servePage(page, FakeResponse{200, koc::test::toText(list)}); }
    void servePage(int page, const FakeResponse& r) { server_->route("feed.invalid", pageTarget(page), r); }

    // Runs `start` and waits for the one checkFinished; returns its arguments.
    QList<QVariant> finish(UpdateChecker& checker, const std::function<void()>& start) {
        // The spy exists before the check starts, so a checkFinished emitted from inside start()
        // is counted too; the event loop is entered only when that has not happened.
        QSignalSpy finished(&checker, &UpdateChecker::checkFinished);
        start();
        EXPECT_TRUE(finished.count() == 1 || finished.wait(kWaitMs));
        EXPECT_EQ(finished.count(), 1);
        EXPECT_FALSE(checker.checking());
        // value(0) yields an empty list when no signal came, and value(n) on that an invalid
        // QVariant, so a caller's comparison fails instead of the test crashing.
        return finished.value(0);
    }
};

TEST_F(Checker, FindsANewerReleaseAndRequestsItsInstall) {
    // The newest release stands in the middle and has notes of its own, so picking the first or
    // the last entry would show up in the version, the notes and the tag.
    servePage(1, {release("v1.6.0"), release("v1.7.0", "what is new"), release("v1.6.9")});
    UpdateChecker checker("1.6.1", nullptr);
    QSignalSpy results(&checker, &UpdateChecker::resultChanged);
    const QList<QVariant> args = finish(checker, [&] { checker.checkManually(); });
    EXPECT_EQ(args, (QList<QVariant>{true, true, true}));
    EXPECT_TRUE(checker.resultSuccess());
    EXPECT_TRUE(checker.hasUpdate());
    EXPECT_EQ(checker.status(), "");
    EXPECT_EQ(checker.latestVersion(), "1.7.0");
    EXPECT_EQ(checker.releaseNotes(), "what is new");
    EXPECT_EQ(checker.releaseTag(), "v1.7.0");
    EXPECT_EQ(checker.releaseUrl(), "https://feed.invalid/acme/remote/releases/tag/v1.7.0");
    EXPECT_TRUE(checker.automaticInstallAvailable());
    // One resultChanged covers the whole result; a listener is not woken once per property.
    EXPECT_EQ(results.count(), 1);
    // Three releases are far fewer than 100, so the list ends with page 1 and no second request
    // follows. ASSERT stops the test here because the next line indexes the list.
    ASSERT_EQ(server_->requests().size(), 1);
    EXPECT_EQ(server_->requests()[0].userAgent, "KoWinClient-UpdateChecker");

    QSignalSpy install(&checker, &UpdateChecker::installRequested);
    QSignalSpy page(&checker, &UpdateChecker::upgradeRequested);
    checker.requestUpgrade();
    ASSERT_EQ(install.count(), 1);
    EXPECT_EQ(page.count(), 0);
    const QString name = koc::installerFileName("1.7.0");
    // The arguments run: installer address, checksum address, version without the "v", tag as
    // published, installer file name.
    EXPECT_EQ(install[0], (QList<QVariant>{koc::test::assetUrl("v1.7.0", name),
                                          koc::test::assetUrl("v1.7.0", koc::checksumFileName("1.7.0")), "1.7.0",
                                          "v1.7.0", name}));
}

TEST_F(Checker, WithoutATrustedInstallerTheUserIsSentToTheReleasePage) {
    QJsonObject r = release("v1.7.0");
    QJsonArray assets = r["assets"].toArray();
    // The entry keeps the expected installer name but its address breaks the rules twice: port
    // 8443 instead of 443, and a path that is not the release's download path. The check itself
    // still succeeds; just the automatic install is withdrawn, so requestUpgrade() emits
    // upgradeRequested with the release page instead of installRequested.
    assets[0] = koc::test::asset(koc::installerFileName("1.7.0"), "https://feed.invalid:8443/x.deb");
    r["assets"] = assets;
    servePage(1, {r});
    UpdateChecker checker("1.6.1", nullptr);
    finish(checker, [&] { checker.checkManually(); });
    EXPECT_TRUE(checker.resultSuccess());
    EXPECT_FALSE(checker.automaticInstallAvailable());
    QSignalSpy install(&checker, &UpdateChecker::installRequested);
    QSignalSpy page(&checker, &UpdateChecker::upgradeRequested);
    checker.requestUpgrade();
    EXPECT_EQ(install.count(), 0);
    ASSERT_EQ(page.count(), 1);
    EXPECT_EQ(page[0][0], "https://feed.invalid/acme/remote/releases/tag/v1.7.0");
}

TEST_F(Checker, HasUpdateComparesVersionsNumerically) {
    struct Case {
        const char* current;
        const char* latest;
        bool hasUpdate;
    };
    // As text "1.10.0" sorts before "1.9.0", so a string comparison would get both middle rows
    // wrong. Equal versions are no update, and neither is anything when the running version cannot
    // be parsed. The tags here have no leading "v"; the second row shows that such a tag is
    // accepted as well.
    const Case cases[] = {{"1.6.1", "1.6.1", false}, {"1.9.0", "1.10.0", true}, {"1.10.0", "1.9.0", false},
                          {"not a version", "1.7.0", false}};
    for (const Case& c : cases) {
        servePage(1, {release(c.latest)});
        UpdateChecker checker(c.current, nullptr);
        const QList<QVariant> args = finish(checker, [&] { checker.checkManually(); });
        EXPECT_EQ(args.value(2).toBool(), c.hasUpdate) << c.current << " vs " << c.latest;
        EXPECT_EQ(checker.hasUpdate(), c.hasUpdate) << c.current << " vs " << c.latest;
    }
}

TEST_F(Checker, ReadsFurtherPagesOnlyAfterAFullOne) {
    struct Case {
        const char* what;
        QList<QJsonArray> pages;
        const char* version;
        int requests;
    };
    // 99 fillers and one release make exactly 100 elements, the size at which the checker has to
    // ask for another page.
    QJsonArray fullWithBest = filler(99);
    fullWithBest.append(release("v1.8.0"));
    QJsonArray fullOther = filler(99);
    fullOther.append(release("v1.7.0"));
    // In the first row page 1 is full, so page 2 must be fetched although it turns out empty: 2
    // requests. In the second the best release comes after two full pages and is not the last
    // element. In the third page 2 is routed but must stay unread; were it fetched, the version
    // would be 9.0.0 rather than 1.7.0.
    const Case cases[] = {
        {"exactly 100 releases, then an empty page", {fullWithBest, {}}, "1.8.0", 2},
        {"best release on the last page", {fullOther, fullOther, {release("v2.0.0"), release("v1.0.0")}}, "2.0.0", 3},
        {"a short page ends the list", {{release("v1.7.0")}, {release("v9.0.0")}}, "1.7.0", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < c.pages.size(); ++i) servePage(i + 1, c.pages[i]);
        // The server keeps its request log across the cases, so each one is measured as a
        // difference.
        const qsizetype before = server_->requests().size();
        UpdateChecker checker("1.6.1", nullptr);
        finish(checker, [&] { checker.checkManually(); });
        EXPECT_TRUE(checker.resultSuccess()) << checker.status().toStdString();
        EXPECT_EQ(checker.latestVersion(), c.version);
        EXPECT_EQ(server_->requests().size() - before, c.requests);
    }
}

TEST_F(Checker, StopsAtTheTwentiethFullPage) {
    // Page 21 is served too, so the stop comes from the checker's own limit and not from a missing
    // page. A list cut off after 20 * 100 entries is reported as a failure, "pageLimit", and not
    // as "noRelease", since later pages might hold one.
    for (int page = 1; page <= 21; ++page) servePage(page, filler(100));
    UpdateChecker checker("1.6.1", nullptr);
    const QList<QVariant> args = finish(checker, [&] { checker.checkManually(); });
    EXPECT_EQ(args.value(1).toBool(), false);
    EXPECT_EQ(checker.status(), "pageLimit");
    EXPECT_EQ(server_->requests().size(), 20);
    EXPECT_EQ(server_->requestCount(pageTarget(21)), 0);
}

TEST_F(Checker, FailuresLeaveNoResultAndNameTheirCause) {
    // Each page is full of releases padded to about 1.9 MiB, so five of them pass 8 MiB.
    QJsonArray padded;
    // Exactly 100 releases make each page full, so the checker goes on to the next. The notes
    // alone are 100 * 19000 = 1,900,000 bytes per page, 9,500,000 for five, against 8,388,608 in 8
    // MiB.
    for (int i = 0; i < 100; ++i) padded.append(release("v1.0." + QString::number(i), QString(19000, 'n')));
    const FakeResponse paddedPage{200, koc::test::toText(padded)};
    // If a page went over its own limit, the last case would report "large" for the wrong reason,
    // without the merged size ever being reached.
    ASSERT_LT(paddedPage.body.size(), UpdateChecker::kMaxPageBytes);
    // A newer release that carries only another platform's installer offers nothing here.
    QJsonObject otherPlatform = release("v1.8.0");
    // The name follows another platform's pattern, and its checksum is listed as well, so the
    // release is complete in itself and is passed over because of the installer's name.
    const QString windowsName = QString::fromUtf8("萨维远程桌面客户端-Setup-1.8.0.exe");
    otherPlatform["assets"] = QJsonArray{
        koc::test::asset(windowsName, koc::test::assetUrl("v1.8.0", windowsName)),
        koc::test::asset(windowsName + ".sha256", koc::test::assetUrl("v1.8.0", windowsName + ".sha256"))};
    struct Case {
        const char* what;
        QList<FakeResponse> pages;
        const char* status;
    };
    // HTTP errors count as "network" even when the body would parse: the 404 carries a valid empty
    // list. The 3 MiB page is also valid JSON, an empty list full of spaces, so without the size
    // limit it would end as "noRelease" instead of "large".
    const Case cases[] = {
        {"server error", {{500, "oops"}}, "network"},
        {"page not found", {{404, "[]"}}, "network"},
        {"redirect to another host", {{302, "", {{"Location", "https://files.invalid/list"}}}}, "network"},
        {"not JSON", {{200, "<html>"}}, "invalid"},
        {"an object instead of a list", {{200, "{\"releases\":[]}"}}, "invalid"},
        {"empty list", {{200, "[]"}}, "noRelease"},
        {"only another platform's installer", {{200, koc::test::toText({otherPlatform})}}, "noRelease"},
        {"a page over 2 MiB", {{200, "[" + QByteArray(3 * 1024 * 1024, ' ') + "]"}}, "large"},
        {"merged pages over 8 MiB", {paddedPage, paddedPage, paddedPage, paddedPage, paddedPage}, "large"},
    };
    // A success first, so that a failure visibly clears the result.
    servePage(1, {release("v1.7.0")});
    // One checker serves all the cases, which also shows that a failed check does not block the
    // next manual one.
    UpdateChecker checker("1.6.1", nullptr);
    finish(checker, [&] { checker.checkManually(); });
    ASSERT_TRUE(checker.hasUpdate());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < c.pages.size(); ++i) servePage(i + 1, c.pages[i]);
        // Created anew for each case before the check starts, so a line logged by an earlier case
        // cannot satisfy the next expectation. The newline in the expected text makes sure the
        // status ends the line.
        koc::test::CapturedStderr log;
        const QList<QVariant> args = finish(checker, [&] { checker.checkManually(); });
        EXPECT_TRUE(log.text().contains(QByteArray("[Update] check failed: ") + c.status + "\n")) << log.text().constData();
        EXPECT_EQ(args, (QList<QVariant>{true, false, false}));
        EXPECT_EQ(checker.status(), c.status);
        EXPECT_FALSE(checker.resultSuccess());
        EXPECT_FALSE(checker.hasUpdate());
        EXPECT_EQ(checker.latestVersion(), "");
        EXPECT_EQ(checker.releaseUrl(), "");
        EXPECT_EQ(checker.installerUrl(), "");
        EXPECT_FALSE(checker.automaticInstallAvailable());
        // Nothing is left to offer.
        QSignalSpy install(&checker, &UpdateChecker::installRequested);
        // Both counts must be zero: a failed check leaves neither an installer nor a release page,
        // so requestUpgrade() has to stay silent.
        QSignalSpy page(&checker, &UpdateChecker::upgradeRequested);
        checker.requestUpgrade();
        EXPECT_EQ(install.count() + page.count(), 0);
    }
}

TEST_F(Checker, FollowsARedirectOnTheSameHost) {
    // The Location has no host, so it resolves against the feed's own. The same kind of reply
    // pointing to files.invalid is a "network" failure in the test above.
    servePage(1, FakeResponse{301, "", {{"Location", "/moved?page=1"}}});
    server_->route("feed.invalid", "/moved?page=1", FakeResponse{200, koc::test::toText({release("v1.7.0")})});
    UpdateChecker checker("1.6.1", nullptr);
    finish(checker, [&] { checker.checkManually(); });
    EXPECT_TRUE(checker.resultSuccess()) << checker.status().toStdString();
}

TEST_F(Checker, TimersBoundEachPageAndTheWholeCheck) {
    QJsonArray full = filler(100);
    const QByteArray fullText = koc::test::toText(full);
    struct Case {
        const char* what;
        UpdateChecker::TimeLimits limits;
        FakeResponse page;
    };
    // The limits are the whole check first, then a single page. In the first two rows 300 runs out
    // long before 20000, so the page limit must fire. In the last row 10000 is out of reach for
    // one page, and the 400 for the whole check runs out while full pages keep leading to further
    // ones.
    const Case cases[] = {
        // Data keeps coming, so the transfer never idles, but the page takes too long.
        {"a page that trickles in", {20000, 300}, {200, fullText, {}, -1, -1, 16, 40}},
        {"a server that stops sending", {20000, 300}, {200, fullText, {}, -1, 10}},
        // Every page finishes within its own limit; together they exceed the overall one.
        {"many pages, each in time", {400, 10000}, {200, fullText, {}, -1, -1, int(fullText.size() / 4 + 1), 60}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every page is full, so the checker keeps asking; all 20 it may read are routed, and a
        // missing page cannot end the check before the timer does.
        for (int page = 1; page <= 20; ++page) servePage(page, c.page);
        UpdateChecker checker("1.6.1", nullptr);
        checker.setTimeLimits(c.limits);
        const QList<QVariant> args = finish(checker, [&] { checker.checkManually(); });
        EXPECT_EQ(args.value(1).toBool(), false);
        EXPECT_EQ(checker.status(), "timeout");
    }
}

TEST_F(Checker, ManualRequestTurnsTheRunningAutomaticCheckManual) {
    servePage(1, {release("v1.7.0")});
    UpdateChecker checker("1.6.1", nullptr);
    QSignalSpy manualStarted(&checker, &UpdateChecker::manualCheckStartedChanged);
    // The calls inside run while the automatic check is still under way. Whether a check is manual
    // is therefore settled when it finishes, not when it starts: the first argument is true
    // although checkAutomatically() began it, and there is still just one request.
    const QList<QVariant> args = finish(checker, [&] {
        checker.checkAutomatically();
        EXPECT_TRUE(checker.checking());
        EXPECT_FALSE(checker.resultManual());
        checker.checkManually();  // joins the running check
        checker.checkManually();
    });
    EXPECT_EQ(args.value(0).toBool(), true);
    EXPECT_EQ(server_->requests().size(), 1);
    // Two manual calls were made, but the property changes once, so the signal comes once.
    EXPECT_EQ(manualStarted.count(), 1);
    EXPECT_TRUE(checker.manualCheckStarted());

    // After a manual check the automatic one never runs.
    checker.checkAutomatically();
    // checking() turns true within the call that starts a check, as seen above, so false right
    // after the call means none was started.
    EXPECT_FALSE(checker.checking());
}

TEST_F(Checker, AutomaticCheckRunsOncePerRun) {
    servePage(1, {release("v1.7.0")});
    UpdateChecker checker("1.6.1", nullptr);
    const QList<QVariant> args = finish(checker, [&] { checker.checkAutomatically(); });
    EXPECT_EQ(args.value(0).toBool(), false);
    EXPECT_FALSE(checker.resultManual());
    checker.checkAutomatically();
    EXPECT_FALSE(checker.checking());
    // The second automatic call added no request to the one from the first.
    EXPECT_EQ(server_->requests().size(), 1);
    // A manual check is still possible and counts as manual.
    const QList<QVariant> again = finish(checker, [&] { checker.checkManually(); });
    EXPECT_EQ(again.value(0).toBool(), true);
}

TEST_F(Checker, DismissalLastsForTheLocalDay) {
    UpdateChecker checker("1.6.1", nullptr);
    EXPECT_FALSE(checker.dismissedToday());
    checker.dismissForToday();
    EXPECT_TRUE(checker.dismissedToday());
    const auto settings = koc::openAppSettings();
    // The day is stored as text such as "2030-01-31", in local time, and not as a time stamp, so
    // the dismissal ends at local midnight rather than 24 hours later.
    EXPECT_EQ(settings->value(koc::settingskey::kUpdateLastDismissedDate).toString(),
              QDate::currentDate().toString("yyyy-MM-dd"));
    // Moving the stored date back a day stands in for the passing of midnight. For a QDate,
    // Qt::ISODate gives the same yyyy-MM-dd form the checker writes.
    settings->setValue(koc::settingskey::kUpdateLastDismissedDate, QDate::currentDate().addDays(-1).toString(Qt::ISODate));
    // Writes the change out before the checker is asked again. The expectation below holds only if
    // dismissedToday() goes back to the stored date instead of remembering the earlier dismissal.
    settings->sync();
    EXPECT_FALSE(checker.dismissedToday());
}

}  // namespace
