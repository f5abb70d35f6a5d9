// QR sign-in: ask the service for a QR code, show its picture, poll until the sign-in is
// approved (or ends), then hand the session token to device registration.

#include <QDateTime>
#include <QPointer>
#include <cmath>

#include "crossnet/coordinator_ops.h"
#include "crossnet/kavoro_account_provider.h"
#include "crossnet/secret_wipe.h"

namespace koc::crossnet {
namespace {

// Runs one sign-in attempt as a chain of requests, replies and timer starts. beginLogin() asks for
// a code, onQrCreated() checks the reply and starts loginPollTimer_, pollLogin() asks for the
// state, and onLoginPolled() either starts the timer again or ends the attempt. A non-empty
// loginId_ together with the status "waiting_for_scan" marks an attempt that may poll. Replies
// carry the loginGeneration_ they were requested under, and one from an earlier attempt is
// dropped. On approval the session token goes to the coordinator before registerDevice() runs.
constexpr qsizetype kMaxQrDataUrl = 2097152;
constexpr char kQrPrefix[] = "data:image/png;base64,";

bool isWholeInRange(const QJsonValue& v, double low, double high) {
    if (!v.isDouble()) return false;
    const double d = v.toDouble();
    return std::isfinite(d) && d == std::floor(d) && d >= low && d <= high;
}

qint64 wallClockMs() { return QDateTime::currentMSecsSinceEpoch(); }

}  // namespace

// An empty id sends nothing, which lets callers pass whatever they have. The reply is ignored: the
// local state has to be settled by the caller and does not wait for the service.
void KavoroAccountProvider::sendQrCancel(const QString& id) {
    if (id.isEmpty()) return;
    coordinator_.post(QStringLiteral("v1/auth/kavoro/qr/") + id + QStringLiteral("/cancel"), QJsonObject(),
                      [](int, const QJsonObject&) {});
}

// Clears the id, link and picture together, so no picture outlives its login. The timer, deadline
// and status are left to the caller; a tick that still arrives finds loginId_ empty and
// pollLogin() returns.
void KavoroAccountProvider::dropQr() {
    loginId_.clear();
    qrUrl_.clear();
    qrImage_ = QImage();
}

void KavoroAccountProvider::beginLogin() {
    if (authenticated()) return;
    // A token without an authenticated state is a leftover of an unfinished sign-in, so it is
    // dropped before a new one starts.
    if (coordinator_.hasSessionToken()) logout();
    if (!loginId_.isEmpty()) cancelLogin();
    if (!coordinator_.isConfigured()) {
        emit errorOccurred(QStringLiteral("kavoro_credentials_not_configured"));
        return;
    }
    loginPollTimer_.stop();
    // The new number also disowns a create request still in flight, which has no loginId_ yet and
    // so did not pass through cancelLogin() above.
    const int generation = ++loginGeneration_;
    dropQr();
    setStatus(QStringLiteral("creating_qr"));
    coordinator_.postAnonymous(QStringLiteral("v1/auth/kavoro/qr"), QJsonObject(),
                               [self = QPointer<KavoroAccountProvider>(this), generation](int status,
                                                                                         const QJsonObject& reply) {
                                   if (self && self->loginGeneration_ == generation) self->onQrCreated(status, reply);
                               });
}

void KavoroAccountProvider::onQrCreated(int status, const QJsonObject& reply) {
    // A login id that could change the cancel's path counts as none: nothing is sent for it.
    QString id = reply.value(QLatin1String("loginId")).toString();
    if (!isValidServiceId(id)) id.clear();
    const QString dataUrl = reply.value(QLatin1String("qrImageDataUrl")).toString();
    const QString url = reply.value(QLatin1String("qrUrl")).toString();
    // Common exit for a reply that cannot be used. It runs before loginId_ is set, so the cancel
    // needs the local id, and no poll is started.
    const auto refuse = [this, &id](const QString& word) {
        sendQrCancel(id);
        setStatus(QStringLiteral("login_unavailable"));
        emit errorOccurred(word);
    };
    if (status < 200 || status > 299 || id.isEmpty()) {
        refuse(stableErrorCode(status, reply));
        return;
    }
    const QJsonValue expires = reply.value(QLatin1String("expiresInMs"));
    // The upper bound is 24 hours in milliseconds; zero is refused because such a code would
    // already have expired.
    if (!isWholeInRange(expires, 1, 86400000)) {
        refuse(QStringLiteral("invalid_qr_expiry"));
        return;
    }
    // The length is checked before decoding, so an oversized reply costs no base64 or PNG work.
    if (!dataUrl.startsWith(QLatin1String(kQrPrefix)) || dataUrl.size() > kMaxQrDataUrl || url.isEmpty()) {
        refuse(QStringLiteral("invalid_qr_response"));
        return;
    }
    // sizeof counts the terminating zero, so 23 - 1 = 22 characters of prefix are skipped.
    const QByteArray png = QByteArray::fromBase64(dataUrl.mid(int(sizeof(kQrPrefix)) - 1).toLatin1());
    QImage image;
    if (png.isEmpty() || !image.loadFromData(png, "PNG")) {
        refuse(QStringLiteral("invalid_qr_image"));
        return;
    }
    loginId_ = id;
    qrUrl_ = url;
    qrImage_ = image;
    const QJsonValue interval = reply.value(QLatin1String("pollIntervalMs"));
    // The range test comes before the cast because converting a double outside int is undefined. A
    // missing or fractional interval becomes 5000; 200 is then raised to 1000 and 60000 lowered to
    // 30000.
    const int asked = isWholeInRange(interval, INT_MIN, INT_MAX) ? int(interval.toDouble()) : 5000;
    loginPollIntervalMs_ = std::clamp(asked, 1000, 30000);
    // The lifetime is added to the local clock, so the service's clock need not agree with this
    // one.
    qrExpiresAtMs_ = wallClockMs() + qint64(expires.toDouble());
    loginPollBackoffMs_ = loginPollIntervalMs_;
    setStatus(QStringLiteral("waiting_for_scan"));
    loginPollTimer_.start(loginPollIntervalMs_);
}

void KavoroAccountProvider::pollLogin() {
    if (loginId_.isEmpty() || status_ != QLatin1String("waiting_for_scan")) return;
    // Expiry is decided locally, before a request is made: at the deadline itself the code already
    // counts as expired.
    if (wallClockMs() < qrExpiresAtMs_) {
        const int generation = loginGeneration_;
        coordinator_.get(QStringLiteral("v1/auth/kavoro/qr/") + loginId_,
                         [self = QPointer<KavoroAccountProvider>(this), generation](int status, const QJsonObject& reply) {
                             if (self && self->loginGeneration_ == generation) self->onLoginPolled(status, reply);
                         });
        return;
    }
    dropQr();
    setStatus(QStringLiteral("login_expired"));
}

void KavoroAccountProvider::onLoginPolled(int status, const QJsonObject& reply) {
    if (status < 200 || status > 299) {
        // These answers end the attempt; other failures are treated as passing and polled again.
        if (status == 401 || status == 403 || status == 404 || status == 410) {
            dropQr();
            setStatus(QStringLiteral("login_expired"));
            return;
        }
        // Doubles the wait after a failure: from an interval of 5000 the waits are 10000, 20000,
        // then 30000, where the cap holds.
        loginPollBackoffMs_ = std::min(30000, std::max(loginPollIntervalMs_, 2 * loginPollBackoffMs_));
        const qint64 left = qrExpiresAtMs_ - wallClockMs();
        // The wait is cut to the time left, so with 3500 ms remaining a 20000 ms backoff becomes
        // 3500 and the next poll sees the expiry. The floor of 1 keeps a passed deadline from
        // giving a negative interval.
        loginPollTimer_.start(int(std::max<qint64>(1, std::min<qint64>(loginPollBackoffMs_, left))));
        return;
    }
    const QString word = reply.value(QLatin1String("status")).toString();
    if (word == QLatin1String("pending")) {
        loginPollTimer_.start(loginPollIntervalMs_);
        return;
    }
    if (word == QLatin1String("approved")) {
        QString token = reply.value(QLatin1String("sessionToken")).toString();
        // The token's lifetime must also be a whole number, at most 2^53 - 1, the range in which a
        // double holds integers exactly.
        const bool valid = isValidOpaqueToken(token) &&
                           isWholeInRange(reply.value(QLatin1String("expiresInMs")), 1, 9007199254740991.0);
        if (valid) {
            coordinator_.setSessionToken(token.toUtf8());
            koc::wipeSecret(token);
            // Makes signal replies requested under the previous session fail the comparison in
            // onSignalsPolled().
            ++sessionGeneration_;
            deviceId_ = newDeviceId();
            accountDisplayName_ =
                reply.value(QLatin1String("user")).toObject().value(QLatin1String("displayName")).toString();
            dropQr();
            setStatus(QStringLiteral("registering_device"));
            registerDevice();
            return;
        }
        koc::wipeSecret(token);
        // Copied because dropQr() clears loginId_ before the cancel is sent.
        const QString id = loginId_;
        loginPollTimer_.stop();
        dropQr();
        qrExpiresAtMs_ = 0;
        setStatus(QStringLiteral("login_failed"));
        emit errorOccurred(QStringLiteral("invalid_login_response"));
        sendQrCancel(id);
        return;
    }
    loginPollTimer_.stop();
    dropQr();
    qrExpiresAtMs_ = 0;
    if (word == QLatin1String("failed")) {
        const QString code = reply.value(QLatin1String("errorCode")).toString();
        const bool limit = code == QLatin1String("session_limit");
        setStatus(limit ? QStringLiteral("login_failed_session_limit") : QStringLiteral("login_failed"));
        // Only the two known codes are passed on as received; other text from the service is
        // reported as "login_failed".
        emit errorOccurred(limit || code == QLatin1String("provider_error") ? code : QStringLiteral("login_failed"));
    } else if (word == QLatin1String("cancelled")) {
        setStatus(QStringLiteral("login_cancelled"));
    } else {
        // An unknown or missing status word ends the attempt as expired.
        setStatus(QStringLiteral("login_expired"));
    }
}

// The generation moves first so that a reply in flight cannot revive the attempt, and the cancel
// goes out before dropQr() clears the id it needs. An authenticated account keeps its status.
void KavoroAccountProvider::cancelLogin() {
    loginPollTimer_.stop();
    ++loginGeneration_;
    sendQrCancel(loginId_);
    dropQr();
    if (!authenticated()) setStatus(QStringLiteral("login_cancelled"));
}

}  // namespace koc::crossnet
