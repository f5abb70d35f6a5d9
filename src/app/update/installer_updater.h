#pragma once
// Downloads the installer of a release the checker found, proves it against the release's
// SHA-256 checksum file and starts it. It trusts nothing it is handed: the addresses, the
// file name and the version are checked again against the project's release download paths,
// every redirect is checked before it is followed, and only a file whose digest matches is
// moved to its final name inside its own download folder and handed to the launcher. The
// download counts as done only once the launcher reports that the installer runs: when no
// program takes the package, the checked package stays where it is for an install by hand,
// and keptInstallerPath says where.
// Published to QML as "installerUpdater". GUI thread only; nothing here is locked.

#include "app/update/update_feed.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <functional>

class QNetworkReply;

class InstallerUpdater : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool active READ active NOTIFY activeChanged)
    Q_PROPERTY(qlonglong receivedBytes READ receivedBytes NOTIFY progressChanged)
    Q_PROPERTY(qlonglong totalBytes READ totalBytes NOTIFY progressChanged)
    Q_PROPERTY(QString keptInstallerPath READ keptInstallerPath NOTIFY keptInstallerPathChanged)

public:
    // How a launch ended: `started` once the installer runs; otherwise `error` may say
    // "cancelled" (the user declined to let it start).
    using LaunchDone = std::function<void(bool started, const QString& error)>;
    // Starts the verified installer at `path` and calls `done` once, on the GUI thread, when
    // it knows how that went (before it returns, or later from the event loop). Whatever it
    // leaves running is a child of `context` (the updater), so that it goes with it. Called on
    // the GUI thread; must not block it.
    using Launcher = std::function<void(const QString& path, QObject* context, LaunchDone done)>;

    struct TimeLimits {
        int idleMs = 30000;    // without data on the running request
        int totalMs = 900000;  // from start() to the end
    };

    static constexpr qint64 kMaxInstallerBytes = 512LL * 1024 * 1024;

    // An empty launcher means launchInstaller; an empty folder means the "updates" folder of
    // the application's local data. Reads the feed from the settings.
    InstallerUpdater(QObject* parent, Launcher launcher = {}, QString updatesDirectory = {});
    ~InstallerUpdater() override;

    // Takes effect at the next start().
    void setTimeLimits(const TimeLimits& limits);

    bool active() const { return active_; }
    qlonglong receivedBytes() const { return receivedBytes_; }
    qlonglong totalBytes() const { return totalBytes_; }
    // The checked package of the last download whose installer could not be started, left for
    // an install by hand; empty otherwise (a new start() empties it).
    QString keptInstallerPath() const { return keptInstallerPath_; }

    // Begins a download; ignored while active. Rejected input reports failed("unsafeUrl"),
    // a download folder that cannot be made failed("localStorage"), both without activating.
    Q_INVOKABLE void start(QString installerUrl, QString checksumUrl, QString version, QString rawTag,
                           QString expectedFileName);
    // While active: stops, removes the partial file and reports failed("cancelled") before it
    // returns; an installer already handed to the launcher is left to it. Otherwise nothing.
    Q_INVOKABLE void cancel();

signals:
    void activeChanged();
    void progressChanged();
    void failed(QString reason);
    void keptInstallerPathChanged();
    // The verified installer runs; emitted after active became false.
    void installerStarted();

private:
    enum class Phase { Idle, Checksum, Installer, Launch };

    void sendRequest(const QUrl& url, int redirectCount);
    void onMetaData(QNetworkReply* reply);
    void onReadyRead(QNetworkReply* reply);
    void onDownloadProgress(QNetworkReply* reply, qint64 received, qint64 total);
    void onReplyFinished(QNetworkReply* reply);
    bool followRedirect(QNetworkReply* reply, const QUrl& target);
    void onChecksumComplete();
    void onInstallerComplete();
    void onLaunchEnded(quint64 launch, bool started, const QString& error);
    void setKeptInstallerPath(const QString& path);
    void handleChunk(const QByteArray& bytes);
    void fail(const QString& reason);
    void removePartialFiles();

    const koc::UpdateFeed feed_;
    const Launcher launcher_;
    const QString updatesDirectory_;
    TimeLimits limits_;
    QNetworkAccessManager network_;
    QPointer<QNetworkReply> reply_;  // the running request; at most one
    QTimer totalTimer_;
    QTimer idleTimer_;
    QFile partFile_;
    QCryptographicHash hash_{QCryptographicHash::Sha256};

    QUrl installerUrl_;
    QUrl checksumUrl_;
    QString version_;
    QString expectedName_;
    QByteArray expectedDigest_;  // 64 lower-case hexadecimal digits
    QString folder_;             // this download's own folder
    QString finalPath_;
    QString partPath_;
    QByteArray checksumText_;    // at most koc::kMaxChecksumFileBytes
    QString keptInstallerPath_;
    quint64 launchSerial_ = 0;   // tells the running launch from one a cancel left behind
    Phase phase_ = Phase::Idle;
    qint64 receivedBytes_ = 0;
    qint64 totalBytes_ = -1;
    int redirectCount_ = 0;
    bool active_ = false;
};

// The launcher used when none is given: opens the file through the platform's shell-open
// facility, which hands a package to the desktop's package installer, and reports once the
// opener has ended; a failure's error is "cancelled" or "launchFailed".
void launchInstaller(const QString& path, QObject* context, InstallerUpdater::LaunchDone done);
