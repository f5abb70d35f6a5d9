// A connection from this PC to one of the account's devices: the request, the poll of its
// approval with adaptive timing, the ticket check and the cancel.

#include <QPointer>
#include <QUrl>

#include "crossnet/coordinator_ops.h"
#include "crossnet/kavoro_account_provider.h"
#include "crossnet/secret_wipe.h"

namespace koc::crossnet {
namespace {

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// Uppercase digits are refused as well, so a secret has a single accepted spelling.
bool isLowerHex64(const QString& s) {
    if (s.size() != 64) return false;
    for (QChar c : s) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f'))) return false;
    }
    return true;
}

// Covers the states that end the polling; "pending" and "approved" are handled before this is
// called. An unknown or missing state counts as a failure.
QString connectionWord(const QString& state) {
    if (state == QLatin1String("rejected")) return QStringLiteral("rejected");
    if (state == QLatin1String("cancelled")) return QStringLiteral("cancelled");
    if (state == QLatin1String("expired")) return QStringLiteral("expired");
    if (state == QLatin1String("active")) return QStringLiteral("active_elsewhere");
    if (state == QLatin1String("ended")) return QStringLiteral("ended");
    return QStringLiteral("connection_failed");
}

}  // namespace

QString KavoroAccountProvider::encodedDeviceId() const {
    // The id goes into a query string. The UUID text from newDeviceId consists of hex digits and
    // hyphens and comes through unchanged.
    return QString::fromLatin1(QUrl::toPercentEncoding(deviceId_));
}

void KavoroAccountProvider::requestConnection(const QString& targetDeviceId) {
    if (!coordinator_.hasSessionToken() || !coordinator_.hasDeviceToken() || deviceId_.isEmpty() ||
        !coordinator_.isConfigured()) {
        emit errorOccurred(QStringLiteral("not_signed_in"));
        return;
    }
    bool found = false;
    // Judged by the last device list received, without asking the service, so a target that came
    // online since then is refused until the next refresh.
    for (const QVariant& entry : std::as_const(devices_)) {
        const QVariantMap d = entry.toMap();
        if (d.value(QStringLiteral("deviceId")).toString() == targetDeviceId &&
            d.value(QStringLiteral("platform")).toString() == QLatin1String("vavezoz") &&
            d.value(QStringLiteral("online")).toBool()) {
            found = true;
            break;
        }
    }
    if (!found || targetDeviceId == deviceId_) {
        emit errorOccurred(QStringLiteral("invalid_target_device"));
        return;
    }
    // Ends any earlier connection first, which also clears connectionId_. The new generation is
    // taken afterwards, because cancelConnection moves the counter itself and would otherwise make
    // this request's own reply look stale.
    cancelConnection();
    const quint64 generation = ++connectionGeneration_;
    connectionPollDelayMs_ = 2000;
    connectionPollDueMs_ = 0;
    connectionStatus_ = QStringLiteral("requesting_approval");
    emit changed();
    coordinator_.post(QStringLiteral("v1/connections"),
                      QJsonObject{{QStringLiteral("sourceDeviceId"), deviceId_},
                                  {QStringLiteral("targetDeviceId"), targetDeviceId}},
                      [self = QPointer<KavoroAccountProvider>(this), generation](int status, const QJsonObject& reply) {
                          if (self && self->connectionGeneration_ == generation) self->onConnectionCreated(status, reply);
                      });
}

void KavoroAccountProvider::onConnectionCreated(int status, const QJsonObject& reply) {
    const QString id = reply.value(QLatin1String("connectionId")).toString();
    // An id that could change the poll's path counts as none.
    if (!isSuccess(status) || !isValidServiceId(id)) {
        connectionStatus_ = QStringLiteral("connection_failed");
        emit errorOccurred(stableErrorCode(status, reply));
        emit changed();
        return;
    }
    // Both the id and the waiting status must be set before pollConnection, which returns at once
    // without them.
    connectionId_ = id;
    connectionStatus_ = QStringLiteral("waiting_for_target_approval");
    emit changed();
    connectionPollDelayMs_ = 2000;
    connectionPollDueMs_ = 0;
    // The first poll leaves without a delay, unless a poll of an earlier connection still occupies
    // the slot.
    pollConnection();
}

void KavoroAccountProvider::pollConnection() {
    if (connectionId_.isEmpty() || connectionStatus_ != QLatin1String("waiting_for_target_approval")) return;
    // One poll is out at a time, even across connections. If the slot is held by a cancelled
    // request's poll, a retry is scheduled, but only when none is pending; without it the new
    // connection would never be polled.
    if (connectionPollInFlight_) {
        if (connectionPollDueMs_ == 0 && !connectionPollTimer_.isActive()) {
            schedulePoll(connectionPollDelayMs_, connectionPollDueMs_, connectionPollTimer_, false, false);
        }
        return;
    }
    connectionPollInFlight_ = true;
    inFlightConnectionPollGeneration_ = connectionGeneration_;
    // Copied now, as the members may have moved on by the time the reply arrives.
    const quint64 connection = connectionGeneration_;
    const quint64 session = sessionGeneration_;
    const quint64 backend = coordinator_.backendGeneration();
    const QString id = connectionId_;
    coordinator_.get(QStringLiteral("v1/connections/") + connectionId_ + QStringLiteral("?deviceId=") + encodedDeviceId(),
                     [self = QPointer<KavoroAccountProvider>(this), connection, session, backend,
                      id](int status, const QJsonObject& reply) {
                         if (self) self->onConnectionPolled(status, reply, connection, session, backend, id);
                     });
}

void KavoroAccountProvider::onConnectionPollTimer() {
    pollTimerStep(connectionPollTimer_, connectionPollDueMs_, &KavoroAccountProvider::pollConnection);
}

void KavoroAccountProvider::onConnectionPolled(int status, const QJsonObject& reply, quint64 connectionGeneration,
                                               quint64 sessionGeneration, quint64 backendGeneration,
                                               const QString& connectionId) {
    // The slot is freed before the other guards, so a poll of a cancelled request still frees it.
    if (connectionGeneration == inFlightConnectionPollGeneration_) connectionPollInFlight_ = false;
    if (connectionGeneration_ != connectionGeneration || sessionGeneration_ != sessionGeneration ||
        coordinator_.backendGeneration() != backendGeneration || connectionId_ != connectionId) {
        return;
    }
    if (!isSuccess(status)) {
        // A refused token ends the whole account session, while 404 and 410 end only this
        // connection. Other failures, a lost network included, keep the poll going without a limit
        // on attempts.
        if (status == 401 || status == 403) {
            expireSession();
        } else if (status == 404 || status == 410) {
            connectionPollDueMs_ = 0;
            connectionStatus_ = QStringLiteral("expired");
            resetPollDelays();
            emit changed();
        } else {
            // Only rate limiting lengthens the delay, in cloudFunction mode from 2000 to 4000,
            // 8000 and so on up to 30000. Other errors retry at the current pace.
            const bool slow = status == 429 || reply.value(QLatin1String("error")).toString() == QLatin1String("rate_limited");
            schedulePoll(connectionPollDelayMs_, connectionPollDueMs_, connectionPollTimer_, slow, false);
        }
        return;
    }
    const QString state = reply.value(QLatin1String("status")).toString();
    if (state == QLatin1String("pending")) {
        connectionStatus_ = QStringLiteral("waiting_for_target_approval");
        // Each good answer halves a lengthened delay again, for example 8000 to 4000 to 2000,
        // where it stays.
        schedulePoll(connectionPollDelayMs_, connectionPollDueMs_, connectionPollTimer_, false, true);
        emit changed();
        return;
    }
    if (state == QLatin1String("approved")) {
        connectionPollTimer_.stop();
        connectionPollDueMs_ = 0;
        connectionPollDelayMs_ = 2000;
        const QString sessionId = reply.value(QLatin1String("sessionId")).toString();
        QString secret = reply.value(QLatin1String("sessionSecret")).toString();
        // The ticket is checked before signal polling starts or the owner sees it; a bad one is
        // wiped and reported.
        if (!isLowerHex64(secret) || sessionId.isEmpty() || sessionId.size() > 128) {
            koc::wipeSecret(secret);
            connectionStatus_ = QStringLiteral("connection_failed");
            emit errorOccurred(QStringLiteral("invalid_connection_ticket"));
            emit changed();
            return;
        }
        connectionStatus_ = QStringLiteral("approved_connecting");
        // Ties signal polling to this connection; cancelConnection sets it back to 0. The cursor
        // returns to 0 so that the new connection does not go on from an earlier one's position.
        signalPollingGeneration_ = connectionGeneration;
        signalCursor_ = 0;
        signalPollDelayMs_ = 2000;
        signalPollDueMs_ = 0;
        pollSignals();
        // One byte per character, so 64 bytes. The string is wiped as soon as the byte copy
        // exists.
        QByteArray secretBytes = secret.toLatin1();
        koc::wipeSecret(secret);
        if (sessionTicketCallback) {
            // A local copy keeps the function alive if the owner replaces the member during the
            // call.
            const auto callback = sessionTicketCallback;
            QPointer<KavoroAccountProvider> self(this);
            // The callback owns what it is handed; nothing of ours keeps the secret.
            callback(sessionId, std::move(secretBytes), connectionGeneration);
            // The callback may destroy the provider, cancel the connection or switch the backend.
            // Members may be touched only after this check, and the state is then no longer this
            // reply's to announce.
            if (!self || self->connectionGeneration_ != connectionGeneration ||
                self->sessionGeneration_ != sessionGeneration ||
                self->coordinator_.backendGeneration() != backendGeneration || self->connectionId_ != connectionId) {
                return;
            }
        } else {
            // With no owner to take the ticket, the secret is wiped here instead of being left in
            // freed memory.
            koc::wipeSecret(secretBytes);
        }
        emit changed();
        return;
    }
    connectionPollTimer_.stop();
    resetPollDelays();
    // connectionId_ stays set after a final state, so the next requestConnection still posts a
    // cancel for the old id.
    connectionStatus_ = connectionWord(state);
    emit changed();
}

// Also valid with nothing to cancel: the generation still moves, which drops the reply of a
// request that has no id yet, and the status becomes "cancelled". connectionPollInFlight_ is left
// alone, since the outstanding reply frees it.
void KavoroAccountProvider::cancelConnection() {
    connectionPollTimer_.stop();
    signalPollTimer_.stop();
    resetPollDelays();
    signalPollingGeneration_ = 0;
    const QString id = connectionId_;
    ++connectionGeneration_;
    // The request needs the session token, so callers that drop the credentials must call this
    // first.
    if (!id.isEmpty() && coordinator_.hasSessionToken()) {
        // The reply is ignored because the connection is over on this side whatever the service
        // answers.
        coordinator_.post(QStringLiteral("v1/connections/") + id + QStringLiteral("/cancel"),
                          QJsonObject{{QStringLiteral("deviceId"), deviceId_}}, [](int, const QJsonObject&) {});
    }
    connectionId_.clear();
    connectionStatus_ = QStringLiteral("cancelled");
    emit changed();
}

}  // namespace koc::crossnet
