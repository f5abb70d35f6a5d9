/*
 * One check is a chain of network replies: each finished page is validated, spliced into merged_,
 * and then either triggers the request for the next page or sends the merged list to
 * selectLatestRelease. Success, error and timeout all end in finishCheck, which stores the outcome
 * before it emits the signals. reply_ identifies the running request, and the reply handlers
 * compare their own reply with it so that late signals from an earlier one are dropped. Upgrade
 * requests work from the last stored result, while the dismissal date lives in the settings.
 */
#include "app/update/update_checker.h"

#include "base/log.h"
#include "base/settings.h"
#include "base/settings_keys.h"
#include "app/update/feed_requests.h"
#include "app/update/release_version.h"

#include <QDate>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkReply>
#include <QNetworkRequest>

UpdateChecker::UpdateChecker(QString currentVersion, QObject* parent)
    : QObject(parent), currentVersion_(std::move(currentVersion)), feed_(koc::UpdateFeed::fromSettings()) {
    overallTimer_.setSingleShot(true);
    pageTimer_.setSingleShot(true);
    connect(&overallTimer_, &QTimer::timeout, this, &UpdateChecker::onCheckTimeout);
    connect(&pageTimer_, &QTimer::timeout, this, &UpdateChecker::onCheckTimeout);
}

UpdateChecker::~UpdateChecker() {
    // The reply belongs to the manager, which goes down with us; only its handlers must not
    // run into a half-destroyed checker.
    if (reply_) {
        // abort() emits finished() synchronously, so the lambdas, connected with this object as
        // their context, have to be detached first.
        reply_->disconnect(this);
        reply_->abort();
    }
}

void UpdateChecker::setTimeLimits(const TimeLimits& limits) { limits_ = limits; }

void UpdateChecker::checkManually() {
    if (!manualCheckStarted_) {
        manualCheckStarted_ = true;
        emit manualCheckStartedChanged();
    }
    resultManual_ = true;
    if (checking_) return;  // the running check now finishes as manual
    startCheck();
}

void UpdateChecker::checkAutomatically() {
    if (automaticCheckDone_ || manualCheckStarted_) return;
    automaticCheckDone_ = true;
    if (checking_) return;
    resultManual_ = false;
    startCheck();
}

void UpdateChecker::startCheck() {
    checking_ = true;
    page_ = 1;
    merged_.clear();
    hasUpdate_ = false;  // the other results stay until the check ends
    emit checkingChanged();
    // Started once per check, whereas requestPage restarts pageTimer_ for each page. With the
    // defaults, three pages of 9 s each pass both limits, but a fourth such page is cut off at 30
    // s.
    overallTimer_.start(limits_.overallMs);
    requestPage(1);
}

void UpdateChecker::requestPage(int page) {
    // Under this policy a redirect to another scheme, host or port is an error, which ends the
    // check as "network".
    QNetworkRequest request = koc::makeFeedRequest(feed_.releaseListUrl(page), QNetworkRequest::SameOriginRedirectPolicy,
                                                   10000, QStringLiteral("KoWinClient-UpdateChecker"));
    request.setMaximumRedirectsAllowed(5);

    QNetworkReply* reply = network_.get(request);
    reply_ = reply;
    pageBuffer_.clear();
    pageTimer_.start(limits_.pageMs);
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] { onPageData(reply); });
    connect(reply, &QNetworkReply::finished, this, [this, page, reply] { onPageFinished(page, reply); });
}

void UpdateChecker::onPageData(QNetworkReply* reply) {
    if (reply != reply_ || !checking_) return;
    // Draining each chunk as it arrives lets the size limit stop an oversized page before it has
    // been received in full.
    pageBuffer_.append(reply->readAll());
    if (pageBuffer_.size() > kMaxPageBytes) {
        koc::abortRunningReply(reply_);
        finishCheck(false, {}, QStringLiteral("large"));
    }
}

void UpdateChecker::onPageFinished(int page, QNetworkReply* reply) {
    if (reply != reply_) {  // aborted or replaced
        reply->deleteLater();
        return;
    }
    pageTimer_.stop();
    // Cleared before requestPage below can store the next page's reply here.
    reply_ = nullptr;
    if (!checking_) {
        reply->deleteLater();
        return;
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Picks up bytes not yet taken by onPageData, which is why the size is tested again below.
    pageBuffer_.append(reply->readAll());
    const QByteArray body = std::exchange(pageBuffer_, QByteArray());
    const QNetworkReply::NetworkError error = reply->error();
    reply->deleteLater();

    // A reply without an HTTP status reads as 0 and so fails here too.
    if (error != QNetworkReply::NoError || status != 200 || body.size() > kMaxPageBytes) {
        koc::appLog(stderr, "[Update] release list page %d failed: error %d, HTTP status %d, %lld bytes\n", page,
                    static_cast<int>(error), status, static_cast<long long>(body.size()));
        finishCheck(false, {}, QStringLiteral("network"));
        return;
    }
    QJsonParseError parseError{};
    // The page must be proved an array on its own first, because the merge only cuts off its outer
    // characters and splices text: "[1,2]" and "[3]" become "[1,2,3]".
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isArray()) {
        finishCheck(false, {}, QStringLiteral("invalid"));
        return;
    }
    switch (koc::mergeReleasePage(merged_, body, page)) {
    case koc::MergeResult::Merged: break;
    case koc::MergeResult::Invalid: finishCheck(false, {}, QStringLiteral("invalid")); return;
    case koc::MergeResult::TooLarge: finishCheck(false, {}, QStringLiteral("large")); return;
    }
    // A full page may have a successor, so 200 releases take three requests, the last returning an
    // empty array. A full page 20 ends as "pageLimit" even if nothing follows, so at most 1999
    // entries can be read.
    if (doc.array().size() == kPageSize) {
        if (page < kMaxPages) {
            page_ = page + 1;
            requestPage(page_);
        } else {
            finishCheck(false, {}, QStringLiteral("pageLimit"));
        }
        return;
    }
    koc::ReleaseInfo release;
    QString statusWord;
    if (koc::selectLatestRelease(merged_, feed_, &release, &statusWord))
        finishCheck(true, release, QString());
    else
        finishCheck(false, {}, statusWord);
}

void UpdateChecker::finishCheck(bool success, const koc::ReleaseInfo& release, const QString& statusWord) {
    // The first outcome wins; a later call for the same check changes nothing and emits nothing.
    if (!checking_) return;
    overallTimer_.stop();
    pageTimer_.stop();
    checking_ = false;
    resultSuccess_ = success;
    result_ = success ? release : koc::ReleaseInfo{};
    status_ = success ? QString() : statusWord;
    const auto current = koc::parseReleaseVersion(currentVersion_);
    const auto latest = koc::parseReleaseVersion(result_.version);
    // Both versions must parse, so an unreadable current version gives no update even when the
    // check succeeded, as does an equal one.
    hasUpdate_ = current && latest && *current < *latest;
    if (!success) koc::appLog(stderr, "[Update] check failed: %s\n", qPrintable(status_));
    emit checkingChanged();
    emit resultChanged();
    emit checkFinished(resultManual_, success, hasUpdate_);
}

// Serves both timers, so a stalled page and an overlong check report the same status.
void UpdateChecker::onCheckTimeout() {
    koc::abortRunningReply(reply_);
    finishCheck(false, {}, QStringLiteral("timeout"));
}

void UpdateChecker::requestUpgrade() {
    // Both addresses are required, since the installer cannot be verified without its checksum
    // file.
    if (!result_.installerUrl.isEmpty() && !result_.checksumUrl.isEmpty()) {
        emit installRequested(result_.installerUrl, result_.checksumUrl, result_.version, result_.rawTag,
                              result_.installerFileName);
    } else if (!result_.releaseUrl.isEmpty()) {
        emit upgradeRequested(result_.releaseUrl);
    }
}

void UpdateChecker::dismissForToday() {
    const auto settings = koc::openAppSettings();
    settings->setValue(QLatin1String(koc::settingskey::kUpdateLastDismissedDate),
                       QDate::currentDate().toString(Qt::ISODate));
    settings->sync();
}

bool UpdateChecker::dismissedToday() const {
    const auto settings = koc::openAppSettings();
    const QString stored = settings->value(QLatin1String(koc::settingskey::kUpdateLastDismissedDate)).toString();
    // Both sides use the locale-independent ISO form, so a dismissal lapses at local midnight.
    return stored == QDate::currentDate().toString(Qt::ISODate);
}
