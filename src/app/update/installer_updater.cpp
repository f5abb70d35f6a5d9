/*
 * Downloads an installer in steps, each begun by the end of the one before: start checks the
 * addresses and makes a folder, the checksum file is fetched, the installer is streamed to a .part
 * file and hashed, and on a match it is renamed and handed to the launcher. phase_ tells which
 * step incoming bytes belong to, and reply_ which reply still counts. Once a download is active,
 * its errors end in fail, which may run deep inside a handler; that is why the handlers test
 * active_ and reply_ before they go on.
 */
#include "app/update/installer_updater.h"

#include "base/app_paths.h"
#include "base/log.h"
#include "app/update/checksum_file.h"
#include "app/update/feed_requests.h"
#include "app/update/release_version.h"
#include "app/update/url_rules.h"
#include "platform/shell_open.h"

#include <QDir>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUuid>

namespace {

// Gives 0 while the reply has no status, as after a failed connection; 0 passes neither the test
// for 200 nor the one for redirects.
int httpStatus(const QNetworkReply* reply) { return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); }

}  // namespace

InstallerUpdater::InstallerUpdater(QObject* parent, Launcher launcher, QString updatesDirectory)
    : QObject(parent),
      feed_(koc::UpdateFeed::fromSettings()),
      launcher_(launcher ? std::move(launcher) : Launcher(&launchInstaller)),
      updatesDirectory_(std::move(updatesDirectory)) {
    // totalTimer_ runs once from start to the launch. idleTimer_ begins again with each arrival of
    // data, so a slow download goes on while a stalled one ends.
    totalTimer_.setSingleShot(true);
    idleTimer_.setSingleShot(true);
    connect(&totalTimer_, &QTimer::timeout, this, [this] { fail(QStringLiteral("totalTimeout")); });
    connect(&idleTimer_, &QTimer::timeout, this, [this] { fail(QStringLiteral("idleTimeout")); });
}

InstallerUpdater::~InstallerUpdater() {
    if (!active_) return;
    active_ = false;  // no signals from here on
    totalTimer_.stop();
    idleTimer_.stop();
    if (reply_) {
        // abort() emits finished at once; without the disconnect, that would call back into an
        // object being destroyed.
        reply_->disconnect(this);
        reply_->abort();
        reply_->deleteLater();
    }
    removePartialFiles();
}

// New limits count from the next start of each timer: a running total keeps its old limit, while
// the idle timer takes the new one with the next data.
void InstallerUpdater::setTimeLimits(const TimeLimits& limits) { limits_ = limits; }

void InstallerUpdater::start(QString installerUrl, QString checksumUrl, QString version, QString rawTag,
                             QString expectedFileName) {
    if (active_) return;
    const QUrl installer(installerUrl, QUrl::TolerantMode);
    const QUrl checksum(checksumUrl, QUrl::TolerantMode);
    // A version triple has only digits and dots, so the names built from it can never leave
    // the download folder.
    const QString expectedName = koc::installerFileName(version);
    // The file name and both asset paths are derived here from the version and the tag, and what
    // the caller passed must agree with them. One mismatch refuses the whole download.
    const bool safe = koc::parseReleaseVersion(version).has_value() && expectedName == expectedFileName &&
                      koc::versionFromTag(rawTag) == version &&
                      koc::isTrustedAssetUrl(installer, feed_, feed_.assetPath(rawTag, expectedName)) &&
                      koc::isTrustedAssetUrl(checksum, feed_, feed_.assetPath(rawTag, koc::checksumFileName(version)));
    if (!safe) {
        koc::appLog(stderr, "[Update] refused the installer addresses of version %s\n", qPrintable(version));
        // active_ is still false, so fail would return without a signal; the folder error below
        // emits directly for the same reason.
        emit failed(QStringLiteral("unsafeUrl"));
        return;
    }

    installerUrl_ = installer;
    checksumUrl_ = checksum;
    version_ = version;
    expectedName_ = expectedName;
    receivedBytes_ = 0;
    // -1 stands for a size not known yet, as opposed to an installer of 0 bytes.
    totalBytes_ = -1;
    redirectCount_ = 0;
    expectedDigest_.clear();
    checksumText_.clear();
    hash_.reset();
    emit progressChanged();  // a retry must not keep showing the last attempt's figures
    // Only the property is cleared; a package kept by an earlier attempt stays on the disk.
    setKeptInstallerPath({});

    const QString base = updatesDirectory_.isEmpty() ? koc::appLocalDataFolder() + QStringLiteral("/updates")
                                                     : updatesDirectory_;
    // A new folder for each attempt keeps its files apart from leftovers and from a package kept
    // earlier.
    const QString folder = base + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (!QDir().mkpath(folder)) {
        koc::appLog(stderr, "[Update] cannot create the download folder below %s\n", qPrintable(base));
        emit failed(QStringLiteral("localStorage"));
        return;
    }
    folder_ = folder;
    finalPath_ = folder + QLatin1Char('/') + expectedName;
    partPath_ = finalPath_ + QStringLiteral(".part");

    active_ = true;
    phase_ = Phase::Checksum;
    emit activeChanged();
    totalTimer_.start(limits_.totalMs);
    idleTimer_.start(limits_.idleMs);
    sendRequest(checksumUrl_, 0);
}

// Does nothing when no download is active. During a launch it gives up the download but leaves the
// renamed installer, since the clean-up takes just the .part file and an empty folder.
void InstallerUpdater::cancel() { fail(QStringLiteral("cancelled")); }

void InstallerUpdater::sendRequest(const QUrl& url, int redirectCount) {
    redirectCount_ = redirectCount;
    // Redirects come back to onReplyFinished, which checks each one before following it.
    QNetworkReply* reply = network_.get(koc::makeFeedRequest(url, QNetworkRequest::ManualRedirectPolicy, 30000,
                                                             QStringLiteral("KoWinClient-UpdateInstaller")));
    // From here the new reply is the one that counts. Each handler below carries its own reply and
    // compares it with reply_, so late signals of an earlier one are dropped.
    reply_ = reply;
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] { onMetaData(reply); });
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] { onReadyRead(reply); });
    connect(reply, &QNetworkReply::downloadProgress, this,
            [this, reply](qint64 received, qint64 total) { onDownloadProgress(reply, received, total); });
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        if (reply != reply_) {  // aborted or replaced: nothing of it counts any more
            reply->deleteLater();
            return;
        }
        onReplyFinished(reply);
    });
}

void InstallerUpdater::onMetaData(QNetworkReply* reply) {
    if (reply != reply_ || !active_ || phase_ != Phase::Installer || httpStatus(reply) != 200) return;
    // The progress signal is rate-limited and may come only with later data; the announced
    // size is refused as soon as the headers are in.
    bool known = false;
    // Without a Content-Length header `known` stays false, and the limits on the bytes received
    // decide instead.
    const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    if (known && announced > kMaxInstallerBytes) fail(QStringLiteral("tooLarge"));
}

void InstallerUpdater::onReadyRead(QNetworkReply* reply) {
    if (reply != reply_ || !active_) return;
    // Any data restarts the idle limit, also the body of a redirect or an error.
    idleTimer_.start(limits_.idleMs);
    const QByteArray bytes = reply->readAll();  // bodies of redirects and errors are dropped
    if (httpStatus(reply) == 200) handleChunk(bytes);
}

// Qt reports a total of -1 while the size is unknown; totalBytes_ then keeps its value and the
// progress is still announced.
void InstallerUpdater::onDownloadProgress(QNetworkReply* reply, qint64 received, qint64 total) {
    if (reply != reply_ || !active_ || phase_ != Phase::Installer) return;
    // Refuses an announced size over the cap before its body arrives.
    if (received > kMaxInstallerBytes || total > kMaxInstallerBytes) {
        fail(QStringLiteral("tooLarge"));
        return;
    }
    // The size of a redirect's body is not the installer's.
    if (total >= 0 && httpStatus(reply) == 200) totalBytes_ = total;
    emit progressChanged();
}

void InstallerUpdater::onReplyFinished(QNetworkReply* reply) {
    // Stopped while no request runs: followRedirect and onChecksumComplete start it again with the
    // next request, and a launch goes without it.
    idleTimer_.stop();
    // Cleared before the outcome is handled, so that fail finds nothing to abort and sendRequest
    // can put the next reply here.
    reply_ = nullptr;
    // The deletion waits for the event loop, so the reply can still be read below.
    reply->deleteLater();
    const int status = httpStatus(reply);
    const QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (status >= 300 && status <= 399 && !target.isEmpty()) {
        // A relative target is resolved against the address just asked: "b" in answer to
        // "/files/a" becomes "/files/b".
        if (!followRedirect(reply, reply->url().resolved(target))) fail(QStringLiteral("unsafeRedirect"));
        return;
    }
    // An error body is never taken for the checksum or the installer.
    if (reply->error() != QNetworkReply::NoError || status != 200) {
        koc::appLog(stderr, "[Update] download failed: error %d, HTTP status %d\n", static_cast<int>(reply->error()),
                    status);
        fail(QStringLiteral("network"));
        return;
    }
    // Takes the bytes left since the last readyRead. They may break a limit or fail to be written,
    // which ends the attempt, so active_ is tested before the step counts as complete.
    handleChunk(reply->readAll());
    if (!active_) return;
    switch (phase_) {
    case Phase::Checksum: onChecksumComplete(); break;
    case Phase::Installer: onInstallerComplete(); break;
    case Phase::Idle:
    case Phase::Launch: fail(QStringLiteral("network")); break;
    }
}

bool InstallerUpdater::followRedirect(QNetworkReply* reply, const QUrl& target) {
    // Five redirects per request at most: the count starts again for the installer request.
    if (redirectCount_ > 4 || !koc::isAllowedRedirect(reply->url(), target, feed_)) {
        koc::appLog(stderr, "[Update] refused redirect %d to %s\n", redirectCount_ + 1,
                    qPrintable(target.toDisplayString()));
        return false;
    }
    sendRequest(target, redirectCount_ + 1);
    idleTimer_.start(limits_.idleMs);
    return true;
}

void InstallerUpdater::onChecksumComplete() {
    const std::optional<QByteArray> digest = koc::parseChecksumFile(checksumText_, expectedName_);
    if (!digest) {
        fail(QStringLiteral("checksumInvalid"));
        return;
    }
    expectedDigest_ = *digest;
    // The phase changes before the request goes out, because handleChunk decides by it whether
    // bytes go to the checksum text or to the file.
    phase_ = Phase::Installer;
    redirectCount_ = 0;
    partFile_.setFileName(partPath_);
    // Opened before the installer is requested, so a folder that cannot be written to costs no
    // download.
    if (!partFile_.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        koc::appLog(stderr, "[Update] cannot open %s\n", qPrintable(partPath_));
        fail(QStringLiteral("localStorage"));
        return;
    }
    sendRequest(installerUrl_, 0);
    idleTimer_.start(limits_.idleMs);
}

void InstallerUpdater::onInstallerComplete() {
    // QFile buffers its writes, so a full disk may show only at this flush.
    if (receivedBytes_ == 0 || !partFile_.flush()) {
        fail(QStringLiteral("emptyDownload"));
        return;
    }
    // Closed before the rename, because some systems refuse to rename an open file.
    partFile_.close();
    // toHex writes lower case and parseChecksumFile returns lower case, so comparing the bytes is
    // enough.
    if (hash_.result().toHex() != expectedDigest_) {
        koc::appLog(stderr, "[Update] installer of version %s does not match its checksum\n", qPrintable(version_));
        fail(QStringLiteral("checksumMismatch"));
        return;
    }
    // QFile::rename does not overwrite, so the final name must be free. It is given only after the
    // hash has matched, so a file ending in .part is one not yet accepted.
    QFile::remove(finalPath_);
    if (!QFile::rename(partPath_, finalPath_)) {
        fail(QStringLiteral("localStorage"));
        return;
    }
    // From here the outcome is the launcher's: no time limit applies to an installer that the
    // user is looking at.
    phase_ = Phase::Launch;
    totalTimer_.stop();
    // The number ties an answer to its launch: if launch 1 is cancelled and a new download reaches
    // launch 2, the late answer to 1 no longer matches.
    const quint64 launch = ++launchSerial_;
    // The answer may come after this object is gone; the QPointer is null by then and the answer
    // is dropped.
    launcher_(finalPath_, this, [self = QPointer<InstallerUpdater>(this), launch](bool started, const QString& error) {
        if (self) self->onLaunchEnded(launch, started, error);
    });
}

void InstallerUpdater::onLaunchEnded(quint64 launch, bool started, const QString& error) {
    // A cancel during the launch ended this download; its launcher's late answer counts no more.
    if (!active_ || phase_ != Phase::Launch || launch != launchSerial_) return;
    if (!started) {
        if (error == QLatin1String("cancelled")) {
            // With the installer gone the folder is empty, so the clean-up inside fail can remove
            // it too.
            QFile::remove(finalPath_);
            fail(QStringLiteral("elevationCancelled"));
            return;
        }
        // Checked and whole: the user can still install it by hand.
        koc::appLog(stderr, "[Update] the installer of version %s did not start; the package stays at %s\n",
                    qPrintable(version_), qPrintable(finalPath_));
        // Set before fail, so that whoever handles failed already finds the path. The clean-up in
        // fail spares the package: its .part name is gone and its folder is not empty.
        setKeptInstallerPath(finalPath_);
        fail(QStringLiteral("launchFailed"));
        return;
    }
    // Success does not go through fail, whose signal and clean-up belong to a lost attempt. The
    // state is idle before the signals go out.
    active_ = false;
    phase_ = Phase::Idle;
    totalTimer_.stop();
    idleTimer_.stop();
    koc::appLog(stderr, "[Update] started the installer of version %s\n", qPrintable(version_));
    emit activeChanged();
    emit installerStarted();
}

void InstallerUpdater::handleChunk(const QByteArray& bytes) {
    if (bytes.isEmpty() || !active_) return;
    if (phase_ == Phase::Checksum) {
        // Tested before the append, so the text never grows past the cap: 4000 bytes held and 100
        // more make 4100, over 4096.
        if (checksumText_.size() + bytes.size() > koc::kMaxChecksumFileBytes) {
            fail(QStringLiteral("checksumInvalid"));
            return;
        }
        checksumText_.append(bytes);
    } else if (phase_ == Phase::Installer) {
        // Counts the bytes that really came, so the cap also holds when the server announced no
        // size or too small a one.
        if (receivedBytes_ + bytes.size() > kMaxInstallerBytes) {
            fail(QStringLiteral("tooLarge"));
            return;
        }
        // Streamed: each chunk goes to the file and the hash at once and is then let go.
        if (partFile_.write(bytes) != bytes.size()) {
            fail(QStringLiteral("writeFailed"));
            return;
        }
        // Hashed only after the whole chunk was written, so the digest covers the same bytes as
        // the file.
        hash_.addData(bytes);
        receivedBytes_ += bytes.size();
        emit progressChanged();
    }
}

// Ends an attempt at most once: active_ falls first, so a call made from within the abort returns
// at once. The signals come last, when the timers are stopped, the reply is gone and the files are
// cleaned up.
void InstallerUpdater::fail(const QString& reason) {
    if (!active_) return;
    active_ = false;
    phase_ = Phase::Idle;
    totalTimer_.stop();
    idleTimer_.stop();
    koc::abortRunningReply(reply_);
    removePartialFiles();
    koc::appLog(stderr, "[Update] installer download ended: %s\n", qPrintable(reason));
    emit activeChanged();
    emit failed(reason);
}

void InstallerUpdater::setKeptInstallerPath(const QString& path) {
    if (path == keptInstallerPath_) return;
    keptInstallerPath_ = path;
    emit keptInstallerPathChanged();
}

void InstallerUpdater::removePartialFiles() {
    // Closed before the removal, because some systems do not delete an open file. Both paths are
    // empty until a first start has made a folder.
    if (partFile_.isOpen()) partFile_.close();
    if (!partPath_.isEmpty()) QFile::remove(partPath_);
    // Only an empty folder goes: the folder of a started installer keeps its file.
    if (!folder_.isEmpty()) QDir().rmdir(folder_);
}

// Turns the platform's result into the words onLaunchEnded compares: "cancelled" makes it delete
// the installer, while with another error the package is kept for the user.
void launchInstaller(const QString& path, QObject* context, InstallerUpdater::LaunchDone done) {
    koc::platform::shellOpen(path, context, [done](koc::platform::ShellOpenResult result, const QString& detail) {
        switch (result) {
        case koc::platform::ShellOpenResult::Started: return done(true, {});
        case koc::platform::ShellOpenResult::Cancelled: return done(false, QStringLiteral("cancelled"));
        case koc::platform::ShellOpenResult::Failed: break;
        }
        koc::appLog(stderr, "[Update] cannot start the installer: %s\n", qPrintable(detail));
        done(false, QStringLiteral("launchFailed"));
    });
}
