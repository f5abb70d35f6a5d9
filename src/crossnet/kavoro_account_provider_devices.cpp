// Device registration, heartbeat and the device list of the signed-in account, the two forced
// ends of an account session (expiry and failed registration) and the sign-out.

#include <QHostInfo>
#include <QPointer>

#include "crossnet/kavoro_account_provider.h"
#include "crossnet/secret_wipe.h"

namespace koc::crossnet {
namespace {

// Applies to the name this PC sends and to the names it receives.
constexpr qsizetype kMaxNameUnits = 80;

bool isSuccess(int status) { return status >= 200 && status <= 299; }

}  // namespace

CoordinatorReplyCallback KavoroAccountProvider::sessionCallback(
    void (KavoroAccountProvider::*handler)(int, const QJsonObject&)) {
    // The session and device id are captured when the wrapper is made, so make one for each
    // request at the moment of sending. One kept across a sign-out would drop every reply.
    return [self = QPointer<KavoroAccountProvider>(this), session = sessionGeneration_, device = deviceId_,
            handler](int status, const QJsonObject& reply) {
        if (self && self->sessionGeneration_ == session && self->deviceId_ == device) (self->*handler)(status, reply);
    };
}

void KavoroAccountProvider::registerDevice() {
    // Only the session token is needed here; the device token comes with the reply.
    if (!coordinator_.hasSessionToken()) return;
    const QJsonObject body{{QStringLiteral("deviceId"), deviceId_},
                           {QStringLiteral("name"), cutToUnits(QHostInfo::localHostName(), kMaxNameUnits)},
                           {QStringLiteral("platform"), QStringLiteral("windows")}};
    coordinator_.post(QStringLiteral("v1/devices"), body, sessionCallback(&KavoroAccountProvider::onDeviceRegistered));
}

void KavoroAccountProvider::onDeviceRegistered(int status, const QJsonObject& reply) {
    // The reply must name the id that was sent, otherwise its token could belong to another
    // device.
    if (!isSuccess(status) || reply.value(QLatin1String("deviceId")).toString() != deviceId_) {
        if (status == 401 || status == 403) {
            expireSession();
        } else {
            failDeviceRegistration(QStringLiteral("device_registration_failed"));
        }
        return;
    }
    QString token = reply.value(QLatin1String("deviceToken")).toString();
    if (!isValidOpaqueToken(token)) {
        koc::wipeSecret(token);
        failDeviceRegistration(QStringLiteral("invalid_device_token"));
        return;
    }
    // Must precede the two calls below, which return without sending while no device token is
    // held.
    coordinator_.setDeviceToken(token.toUtf8());
    koc::wipeSecret(token);
    setStatus(QStringLiteral("signed_in"));
    heartbeatTimer_.start();
    // Set at each registration because the backend mode may have changed since the last one. A
    // cloudFunction backend gets 2 list requests a minute, others 6.
    deviceListTimer_.setInterval(coordinator_.backendProfile().backendMode == QLatin1String("cloudFunction") ? 30000
                                                                                                            : 10000);
    deviceListTimer_.start();
    // The timers first fire after a full interval, so the first heartbeat and the first list are
    // requested directly.
    sendHeartbeat();
    refreshDevices();
}

void KavoroAccountProvider::sendHeartbeat() {
    if (!coordinator_.hasSessionToken() || !coordinator_.hasDeviceToken() || deviceId_.isEmpty()) return;
    coordinator_.post(QStringLiteral("v1/devices/") + deviceId_ + QStringLiteral("/heartbeat"), QJsonObject(),
                      sessionCallback(&KavoroAccountProvider::onHeartbeatReply));
}

void KavoroAccountProvider::onHeartbeatReply(int status, const QJsonObject& reply) {
    if (status == 401 || status == 403) {
        expireSession();
    } else if (!isSuccess(status)) {
        // Other failures are only reported. The timer keeps running and the next beat, 30 seconds
        // later, is the retry.
        emit errorOccurred(stableErrorCode(status, reply));
    }
}

void KavoroAccountProvider::refreshDevices() {
    // Callable from QML at any time, so a call while signed out is simply ignored.
    if (!coordinator_.hasSessionToken() || !coordinator_.hasDeviceToken() || deviceId_.isEmpty()) return;
    coordinator_.get(QStringLiteral("v1/devices"), sessionCallback(&KavoroAccountProvider::onDevicesReply));
}

void KavoroAccountProvider::onDevicesReply(int status, const QJsonObject& reply) {
    const QJsonValue list = reply.value(QLatin1String("devices"));
    // On a failure the previous list stays in place; a success whose "devices" is not an array
    // counts as one.
    if (!isSuccess(status) || !list.isArray()) {
        if (status == 401 || status == 403) {
            expireSession();
        } else {
            emit errorOccurred(stableErrorCode(status, reply));
        }
        return;
    }
    QVariantList fresh;
    for (const QJsonValue& entry : list.toArray()) {
        if (!entry.isObject()) continue;
        const QJsonObject o = entry.toObject();
        const QString id = o.value(QLatin1String("deviceId")).toString();
        const QString name = cutToUnits(o.value(QLatin1String("name")).toString(), kMaxNameUnits);
        const QString platform = o.value(QLatin1String("platform")).toString();
        // A bad entry is skipped and the rest of the list kept. This PC's own entry is not
        // filtered out; requestConnection refuses it as a target.
        if (id.isEmpty() || name.isEmpty() ||
            (platform != QLatin1String("windows") && platform != QLatin1String("vavezoz"))) {
            continue;
        }
        fresh.append(QVariantMap{{QStringLiteral("deviceId"), id},
                                 {QStringLiteral("name"), name},
                                 {QStringLiteral("platform"), platform},
                                 {QStringLiteral("online"), o.value(QLatin1String("online")).toBool(false)}});
    }
    // Replaced in one step after the loop, so readers never see a half-built list.
    devices_ = fresh;
    emit changed();
}

// Emits nothing itself; callers announce the change once their own state is complete.
void KavoroAccountProvider::dropAccountCredentials() {
    coordinator_.clearGatewayAuthorization();
    coordinator_.clearSessionToken();
    coordinator_.clearDeviceToken();
    // The next registration is a device of its own at the service.
    deviceId_ = newDeviceId();
    devices_.clear();
    accountDisplayName_.clear();
}

void KavoroAccountProvider::expireSession() {
    // Moved first: when several requests are refused together, the first reply ends the session
    // and the others are dropped instead of ending it again.
    ++sessionGeneration_;
    stopSessionTimers();
    resetPollDelays();
    // The tokens are still held: the cancel carries them.
    if (!connectionId_.isEmpty()) cancelConnection();
    dropAccountCredentials();
    setStatus(QStringLiteral("session_expired"));
}

void KavoroAccountProvider::failDeviceRegistration(const QString& code) {
    stopSessionTimers();
    resetPollDelays();
    ++sessionGeneration_;
    ++connectionGeneration_;
    if (!connectionId_.isEmpty()) cancelConnection();
    dropAccountCredentials();
    connectionId_.clear();
    // Replaces the "cancelled" that cancelConnection leaves. It is written directly, and setStatus
    // announces it together with the new status.
    connectionStatus_ = QStringLiteral("idle");
    setStatus(QStringLiteral("device_registration_failed"));
    // Emitted last, so a listener reacting to the error finds the session already reset.
    emit errorOccurred(code);
}

void KavoroAccountProvider::logout() {
    loginPollTimer_.stop();
    stopSessionTimers();
    resetPollDelays();
    ++loginGeneration_;
    ++sessionGeneration_;
    // The cancel comes before the sign-out request, and both before the credentials are dropped,
    // because each is sent only while the session token is held.
    if (!connectionId_.isEmpty()) cancelConnection();
    if (coordinator_.hasSessionToken()) {
        // The reply is ignored, so signing out also completes on this PC when the service cannot
        // be reached.
        coordinator_.post(QStringLiteral("v1/auth/logout"), QJsonObject{{QStringLiteral("deviceId"), deviceId_}},
                          [](int, const QJsonObject&) {});
    }
    // A QR login still waiting is withdrawn too; loginId_ is empty when there is none.
    if (!loginId_.isEmpty()) cancelLogin();
    dropAccountCredentials();
    dropQr();
    setStatus(QStringLiteral("signed_out"));
}

}  // namespace koc::crossnet
