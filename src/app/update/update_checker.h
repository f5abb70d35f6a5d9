#pragma once
// Finds out whether a newer release has been published: reads the feed's release list page by
// page, picks the newest release with an installer and offers it to the user interface.
// Published to QML as "updateChecker". GUI thread only: every slot, timer and reply handler
// runs there, so nothing here is locked.

#include "app/update/release_selection.h"
#include "app/update/update_feed.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class QNetworkReply;

class UpdateChecker : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool checking READ checking NOTIFY checkingChanged)
    Q_PROPERTY(bool manualCheckStarted READ manualCheckStarted NOTIFY manualCheckStartedChanged)
    Q_PROPERTY(bool hasUpdate READ hasUpdate NOTIFY resultChanged)
    Q_PROPERTY(QString currentVersion READ currentVersion CONSTANT)
    Q_PROPERTY(QString latestVersion READ latestVersion NOTIFY resultChanged)
    Q_PROPERTY(QString releaseNotes READ releaseNotes NOTIFY resultChanged)
    Q_PROPERTY(QString releaseUrl READ releaseUrl NOTIFY resultChanged)
    Q_PROPERTY(QString installerUrl READ installerUrl NOTIFY resultChanged)
    Q_PROPERTY(QString checksumUrl READ checksumUrl NOTIFY resultChanged)
    Q_PROPERTY(QString installerFileName READ installerFileName NOTIFY resultChanged)
    Q_PROPERTY(QString releaseTag READ releaseTag NOTIFY resultChanged)
    Q_PROPERTY(bool automaticInstallAvailable READ automaticInstallAvailable NOTIFY resultChanged)
    Q_PROPERTY(QString status READ status NOTIFY resultChanged)
    Q_PROPERTY(bool resultSuccess READ resultSuccess NOTIFY resultChanged)
    Q_PROPERTY(bool resultManual READ resultManual NOTIFY resultChanged)

public:
    // Limits of one check. The defaults are the product's; tests shorten them.
    struct TimeLimits {
        int overallMs = 30000;  // a whole check, however many pages
        int pageMs = 10000;     // one page, from its request to its last byte
    };

    static constexpr int kPageSize = 100;
    static constexpr int kMaxPages = 20;
    static constexpr qsizetype kMaxPageBytes = 2 * 1024 * 1024;

    // Reads the feed from the settings (UpdateFeed::fromSettings); starts nothing.
    UpdateChecker(QString currentVersion, QObject* parent);
    ~UpdateChecker() override;

    // Takes effect at the next page request and the next check.
    void setTimeLimits(const TimeLimits& limits);

    bool checking() const { return checking_; }
    bool manualCheckStarted() const { return manualCheckStarted_; }
    bool hasUpdate() const { return hasUpdate_; }
    QString currentVersion() const { return currentVersion_; }
    QString latestVersion() const { return result_.version; }
    QString releaseNotes() const { return result_.notes; }
    QString releaseUrl() const { return result_.releaseUrl; }
    QString installerUrl() const { return result_.installerUrl; }
    QString checksumUrl() const { return result_.checksumUrl; }
    QString installerFileName() const { return result_.installerFileName; }
    QString releaseTag() const { return result_.rawTag; }
    bool automaticInstallAvailable() const { return !result_.installerUrl.isEmpty() && !result_.checksumUrl.isEmpty(); }
    QString status() const { return status_; }
    bool resultSuccess() const { return resultSuccess_; }
    bool resultManual() const { return resultManual_; }

    // User-started check; during a running check it only turns that check's result manual.
    Q_INVOKABLE void checkManually();
    // Start-up check: at most once per run and never after a manual one.
    Q_INVOKABLE void checkAutomatically();
    // Stores today's local date under "update/lastDismissedDate"; the outcome is not reported.
    Q_INVOKABLE void dismissForToday();
    // installRequested when the installer and checksum addresses are known, else
    // upgradeRequested with the release page when that is known, else nothing.
    Q_INVOKABLE void requestUpgrade();
    // The stored date is today's; false when absent or the settings store is unavailable.
    Q_INVOKABLE bool dismissedToday() const;

signals:
    void checkingChanged();
    void manualCheckStartedChanged();
    void resultChanged();
    // Exactly once per check, after checking became false and resultChanged was emitted.
    void checkFinished(bool manual, bool success, bool hasUpdate);
    void upgradeRequested(QString releaseUrl);
    void installRequested(QString installerUrl, QString checksumUrl, QString version, QString rawTag, QString fileName);

private:
    void startCheck();
    void requestPage(int page);
    void onPageData(QNetworkReply* reply);
    void onPageFinished(int page, QNetworkReply* reply);
    void finishCheck(bool success, const koc::ReleaseInfo& release, const QString& statusWord);
    void onCheckTimeout();

    const QString currentVersion_;
    const koc::UpdateFeed feed_;
    TimeLimits limits_;
    QNetworkAccessManager network_;
    QPointer<QNetworkReply> reply_;  // the running page request; at most one
    QTimer overallTimer_;
    QTimer pageTimer_;

    QByteArray merged_;      // one JSON array text of all pages read so far
    QByteArray pageBuffer_;  // the page being received
    int page_ = 0;

    koc::ReleaseInfo result_;  // the last successful result; empty after a failure
    QString status_;
    bool checking_ = false;
    bool hasUpdate_ = false;
    bool resultSuccess_ = false;
    bool resultManual_ = false;
    bool manualCheckStarted_ = false;
    bool automaticCheckDone_ = false;
};
