// Signal polling of an approved connection: page by page, behind a cursor that only moves
// forward, while the connection status is "approved_connecting".

#include <QPointer>

#include "crossnet/kavoro_account_provider.h"

namespace koc::crossnet {

// Keeps at most one signal request outstanding and schedules the next from its reply.
// pollSignals() records the polling, session, connection and backend generations plus the
// connection id with the request, and onSignalsPolled() acts only while all five still match. A
// tick that comes during a request sends nothing and schedules another only if none is pending.
// New events go to signalEventsCallback, after which the state is checked again because the
// callback may have changed it.
void KavoroAccountProvider::pollSignals() {
    if (connectionId_.isEmpty() || connectionStatus_ != QLatin1String("approved_connecting")) {
        signalPollTimer_.stop();
        return;
    }
    if (signalPollInFlight_) {
        if (signalPollDueMs_ == 0 && !signalPollTimer_.isActive()) {
            schedulePoll(signalPollDelayMs_, signalPollDueMs_, signalPollTimer_, false, false);
        }
        return;
    }
    signalPollInFlight_ = true;
    inFlightSignalPollGeneration_ = signalPollingGeneration_;
    const quint64 polling = signalPollingGeneration_;
    const quint64 session = sessionGeneration_;
    const quint64 connection = connectionGeneration_;
    const quint64 backend = coordinator_.backendGeneration();
    const QString id = connectionId_;
    coordinator_.get(QStringLiteral("v1/connections/") + connectionId_ + QStringLiteral("/signals?deviceId=") +
                         encodedDeviceId() + QStringLiteral("&after=") + QString::number(signalCursor_),
                     [self = QPointer<KavoroAccountProvider>(this), polling, session, connection, backend,
                      id](int status, const QJsonObject& reply) {
                         if (self) self->onSignalsPolled(status, reply, polling, session, connection, backend, id);
                     });
}

void KavoroAccountProvider::onSignalPollTimer() {
    pollTimerStep(signalPollTimer_, signalPollDueMs_, &KavoroAccountProvider::pollSignals);
}

void KavoroAccountProvider::onSignalsPolled(int status, const QJsonObject& reply, quint64 pollingGeneration,
                                            quint64 sessionGeneration, quint64 connectionGeneration,
                                            quint64 backendGeneration, const QString& connectionId) {
    // Done before the staleness test: if polling 7 was stopped meanwhile, its reply is stale but
    // must still free the slot, or pollSignals() would keep waiting for it. A reply from a
    // different polling leaves the flag alone.
    if (pollingGeneration == inFlightSignalPollGeneration_) signalPollInFlight_ = false;
    // Takes the object as a parameter so that the same test can run on the guarded pointer after
    // the callback.
    const auto current = [&](const KavoroAccountProvider* p) {
        return p->signalPollingGeneration_ == pollingGeneration && p->sessionGeneration_ == sessionGeneration &&
               p->connectionGeneration_ == connectionGeneration &&
               p->coordinator_.backendGeneration() == backendGeneration && p->connectionId_ == connectionId;
    };
    if (!current(this)) return;
    if (status < 200 || status > 299) {
        // The connection no longer exists for the service, so polling ends here instead of being
        // scheduled again.
        if (status == 404 || status == 410) {
            signalPollTimer_.stop();
            connectionStatus_ = QStringLiteral("connection_failed");
            stopSignalPolling();
            resetPollDelays();
            emit changed();
        } else if (status == 401 || status == 403) {
            signalPollTimer_.stop();
            expireSession();
        } else {
            const bool slow = status == 429 || reply.value(QLatin1String("error")).toString() == QLatin1String("rate_limited");
            schedulePoll(signalPollDelayMs_, signalPollDueMs_, signalPollTimer_, slow, false);
        }
        return;
    }
    const QJsonValue cursorValue = reply.value(QLatin1String("cursor"));
    const double cursor = cursorValue.isDouble() ? cursorValue.toDouble() : -1;
    // A cursor of 35 after 40 leaves 40, and a missing one (-1) changes nothing. The bound lies
    // below 2^53, so whole values convert exactly.
    if (cursor >= 0 && cursor <= 9e15) signalCursor_ = std::max(signalCursor_, quint64(cursor));
    const QJsonArray events = reply.value(QLatin1String("events")).toArray();
    if (!events.isEmpty() && signalEventsCallback) {
        // The copy keeps the function alive if the callback replaces signalEventsCallback while it
        // runs.
        const auto callback = signalEventsCallback;
        QPointer<KavoroAccountProvider> self(this);
        callback(pollingGeneration, events);
        // The callback may delete this object, so self is tested before any member is read; if it
        // stopped or changed the connection, no further poll is scheduled.
        if (!self || !current(self) || self->connectionStatus_ != QLatin1String("approved_connecting")) return;
    }
    schedulePoll(signalPollDelayMs_, signalPollDueMs_, signalPollTimer_, false, true);
}

// Generation 0 makes a reply to an earlier non-zero polling stale. The in-flight flag is left set
// for that reply to clear, and the cursor is kept.
void KavoroAccountProvider::stopSignalPolling() {
    signalPollTimer_.stop();
    signalPollDelayMs_ = 2000;
    signalPollDueMs_ = 0;
    signalPollingGeneration_ = 0;
}

}  // namespace koc::crossnet
