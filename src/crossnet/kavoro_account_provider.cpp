/*
 * Holds the state shared by the sign-in, device and connection steps of an account session, paces
 * their polls and swaps the backend beneath them. The constructor wires the timers but starts
 * none. After a poll, schedulePoll records a due time and arms a single-shot timer; its timeout
 * goes through pollTimerStep, which either waits longer or runs the poll. applyBackendProfile ends
 * the session at the old service before the coordinator gets the new profile. The free functions
 * check or trim texts exchanged with the service.
 */
#include "crossnet/kavoro_account_provider.h"

#include <QRandomGenerator64>
#include <QUuid>
#include <cmath>

namespace koc::crossnet {

QString stableErrorCode(int httpStatus, const QJsonObject& reply) {
    // A missing or non-string "error" reads as empty and takes the fallback. A 200 reply refused
    // for its content, with no error word, therefore yields "http_error".
    const QString code = reply.value(QLatin1String("error")).toString();
    bool ok = !code.isEmpty() && code.size() <= 64;
    // ASCII only: the word is a key for the interface's texts, not a text to show.
    for (QChar c : code) {
        const char16_t u = c.unicode();
        ok = ok && ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' ||
                    u == '-');
    }
    if (ok) return code;
    return httpStatus != 0 ? QStringLiteral("http_error") : QStringLiteral("network_error");
}

bool isValidOpaqueToken(const QString& text) {
    if (text.size() != 43) return false;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
                        u == '_';
        if (!ok) return false;
    }
    const QByteArray latin1 = text.toLatin1();
    const auto decoded = QByteArray::fromBase64Encoding(
        latin1, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    // 43 characters carry 258 bits, two more than 32 bytes need, so several texts can decode to
    // the same bytes. Encoding again keeps one of them: a final 'E' (000100) passes, a final 'F'
    // (000101) differs only in the spare bits and is refused.
    return decoded && decoded.decoded.size() == 32 &&
           decoded.decoded.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) == latin1;
}

QString cutToUnits(const QString& text, qsizetype units) {
    if (text.size() <= units) return text;
    qsizetype n = units;
    // Reading at(n) is in range because the text is longer than `units` here. With a limit of 80
    // and a pair at indexes 79 and 80, the cut falls back to 79 units.
    if (n > 0 && text.at(n - 1).isHighSurrogate() && text.at(n).isLowSurrogate()) --n;
    return text.left(n);
}

KavoroAccountProvider::KavoroAccountProvider() : QObject(nullptr) {
    // elapsed() means nothing before start(), and every due time is measured on this clock.
    monotonicClock_.start();
    connectionPollTimer_.setObjectName(QStringLiteral("connectionPoll"));
    signalPollTimer_.setObjectName(QStringLiteral("signalPoll"));
    deviceId_ = newDeviceId();
    loginPollTimer_.setSingleShot(true);
    connect(&loginPollTimer_, &QTimer::timeout, this, &KavoroAccountProvider::pollLogin);
    heartbeatTimer_.setInterval(30000);
    connect(&heartbeatTimer_, &QTimer::timeout, this, &KavoroAccountProvider::sendHeartbeat);
    deviceListTimer_.setInterval(10000);
    connect(&deviceListTimer_, &QTimer::timeout, this, &KavoroAccountProvider::refreshDevices);
    // Single-shot, so a new round exists only when a poll or its reply schedules one.
    connectionPollTimer_.setSingleShot(true);
    connectionPollTimer_.setInterval(500);
    connect(&connectionPollTimer_, &QTimer::timeout, this, &KavoroAccountProvider::onConnectionPollTimer);
    signalPollTimer_.setSingleShot(true);
    signalPollTimer_.setInterval(500);
    connect(&signalPollTimer_, &QTimer::timeout, this, &KavoroAccountProvider::onSignalPollTimer);
}

KavoroAccountProvider::~KavoroAccountProvider() = default;

QString KavoroAccountProvider::newDeviceId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

bool KavoroAccountProvider::authenticated() const {
    // The session token alone is not enough: between sign-in and the device registration reply
    // this is still false.
    return coordinator_.hasSessionToken() && coordinator_.hasDeviceToken() && !deviceId_.isEmpty();
}

void KavoroAccountProvider::setStatus(const QString& word) {
    if (word == status_) return;
    status_ = word;
    emit changed();
}

void KavoroAccountProvider::setConnectionStatus(const QString& word) {
    if (word == connectionStatus_) return;
    connectionStatus_ = word;
    emit changed();
}

// Counts from construction, so a change of the system's wall clock cannot move a due time.
qint64 KavoroAccountProvider::nowMs() const { return clockOverride ? clockOverride() : monotonicClock_.elapsed(); }

void KavoroAccountProvider::startPollTimer(QTimer& timer, int ms) {
    if (timerStartOverride) {
        timerStartOverride(&timer, ms);
    } else {
        timer.start(ms);
    }
}

void KavoroAccountProvider::schedulePoll(int& delayMs, qint64& dueMs, QTimer& timer, bool slowDown, bool speedUp) {
    int delay = 500;
    // Other modes poll at a fixed 500 ms and leave `delayMs` untouched.
    if (coordinator_.backendProfile().backendMode == QLatin1String("cloudFunction")) {
        if (slowDown) {
            delayMs = std::min(delayMs * 2, 30000);
        } else if (speedUp) {
            delayMs = std::max(delayMs / 2, 2000);
        }
        double r = randomOverride ? randomOverride()
                                  : double(QRandomGenerator64::global()->generate() >> 11) * 0x1.0p-53;
        // NaN would pass through clamp and make the conversion to int undefined, so a non-finite
        // value becomes the midpoint, which gives no jitter.
        r = std::isfinite(r) ? std::clamp(r, 0.0, 1.0) : 0.5;
        // Jitter of 20 percent either way: a delay of 4000 gives 3200 to 4800 ms. The clamp then
        // holds the limits, so 2000 with r = 0 gives 1600 and waits 2000. Only the wait is
        // jittered; `delayMs` keeps the plain value for the next doubling or halving.
        const double v = (0.8 + 0.4 * r) * double(delayMs);
        delay = std::clamp(int(v + 0.5), 2000, 30000);
    }
    dueMs = nowMs() + delay;
    startPollTimer(timer, delay);
}

void KavoroAccountProvider::pollTimerStep(QTimer& timer, qint64& dueMs, void (KavoroAccountProvider::*poll)()) {
    const qint64 now = nowMs();
    // A coarse QTimer may fire slightly early. With a due time of 10500 and a clock at 10480 it is
    // armed again for 20 ms, and never for less than 1.
    if (dueMs > now) {
        startPollTimer(timer, int(std::max<qint64>(1, std::min<qint64>(dueMs - now, 30000))));
        return;
    }
    // Cleared before the poll runs, because pollConnection takes 0 as "nothing scheduled" when it
    // decides whether to arm the timer.
    dueMs = 0;
    (this->*poll)();
}

void KavoroAccountProvider::resetPollDelays() {
    connectionPollDelayMs_ = 2000;
    signalPollDelayMs_ = 2000;
    connectionPollDueMs_ = 0;
    signalPollDueMs_ = 0;
}

void KavoroAccountProvider::stopSessionTimers() {
    heartbeatTimer_.stop();
    deviceListTimer_.stop();
    connectionPollTimer_.stop();
    signalPollTimer_.stop();
}

bool KavoroAccountProvider::applyBackendProfile(const BackendProfile& profile) {
    const BackendProfile current = coordinator_.backendProfile();
    if (profile.backendMode == current.backendMode && profile.endpoint == current.endpoint &&
        profile.version == current.version) {
        return true;
    }
    // Checked before anything is torn down, so a bad profile leaves the present session running.
    if (!profile.validate(nullptr)) {
        emit errorOccurred(QStringLiteral("invalid_service_url"));
        return false;
    }
    // Must come before setBackendProfile: the cancel and sign-out requests belong to the service
    // that issued the ids and tokens.
    if (coordinator_.hasSessionToken() || !loginId_.isEmpty() || !connectionId_.isEmpty()) logout();
    loginPollTimer_.stop();
    stopSessionTimers();
    signalPollInFlight_ = false;
    connectionPollInFlight_ = false;
    inFlightSignalPollGeneration_ = 0;
    // Connection generations in use start at 1, so 0 matches no outstanding poll, and a late reply
    // from the old backend cannot free the slot of a new poll.
    inFlightConnectionPollGeneration_ = 0;
    resetPollDelays();
    ++loginGeneration_;
    ++sessionGeneration_;
    ++connectionGeneration_;
    loginId_.clear();
    connectionId_.clear();
    deviceId_ = newDeviceId();
    qrUrl_.clear();
    qrImage_ = QImage();
    devices_.clear();
    accountDisplayName_.clear();
    connectionStatus_ = QStringLiteral("idle");
    if (!coordinator_.setBackendProfile(profile, nullptr)) {
        emit errorOccurred(QStringLiteral("invalid_service_url"));
        return false;
    }
    setStatus(QStringLiteral("signed_out"));
    // logout() may have set "signed_out" already, in which case setStatus stays silent, yet the
    // other properties were reset too.
    emit changed();
    return true;
}

bool KavoroAccountProvider::setCoordinatorUrl(const QString& url) {
    BackendProfile profile = coordinator_.backendProfile();
    // Mode and version stay as they are. Trimming comes first so that stray spaces do not count as
    // a change and end the session.
    profile.endpoint = url.trimmed();
    return applyBackendProfile(profile);
}

}  // namespace koc::crossnet
