#pragma once
// KavoroAccountProvider: the cross-network account session of this PC. It signs the user in
// with a QR code, registers the PC as a device of the account, keeps it alive and lists the
// account's devices, asks for a connection to one of them and follows its approval, and polls
// the approved connection's signalling messages. It reaches the coordination service only
// through the CoordinatorClient it embeds.
//
// GUI thread only: its timers, the client's replies and the owner's calls all arrive there,
// and nothing takes a lock. Every reply callback holds a guarded pointer to the provider and
// the generations current when its request left (login, session, connection, backend); a
// reply whose provider is gone or whose generation has moved on does nothing.
//
// Every property is read-only (READ + NOTIFY): the account name, the QR URL, the device list
// and the connection id are only ever what a checked reply produced, so no reader (QML or
// setProperty) can plant a device that skipped the filter or an id the service never sent.
//
// Identifiers the service hands out (the QR login id, the connection id) go into request
// paths, so only 1 to 128 of A-Z, a-z, 0-9, '_' and '-' are taken; anything else counts as
// missing.
//
// Sources: kavoro_account_provider.cpp (object, state, backend switch, poll scheduler),
// _login.cpp (QR sign-in), _devices.cpp (registration, heartbeat, device list, sign-out),
// _connection.cpp (connection request and approval), _signals.cpp (signal polling).

#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <functional>

#include "crossnet/coordinator_client.h"

namespace koc::crossnet {

// The service's error word when it is a plain ASCII word of 1 to 64 letters, digits, '_' and
// '-'; otherwise "http_error" (an HTTP status came) or "network_error".
QString stableErrorCode(int httpStatus, const QJsonObject& reply);
// A session or device token: 43 base64url characters that are the canonical text of 32 bytes.
bool isValidOpaqueToken(const QString& text);
// `text` cut to at most `units` UTF-16 units, never between the halves of a surrogate pair.
QString cutToUnits(const QString& text, qsizetype units);

class KavoroAccountProvider : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(QString accountDisplayName READ accountDisplayName NOTIFY changed)
    Q_PROPERTY(QImage qrImage READ qrImage NOTIFY changed)
    Q_PROPERTY(QString qrUrl READ qrUrl NOTIFY changed)
    Q_PROPERTY(bool coordinatorUrlChangeAllowed READ coordinatorUrlChangeAllowed NOTIFY changed)
    Q_PROPERTY(bool authenticated READ authenticated NOTIFY changed)
    Q_PROPERTY(QVariantList devices READ devices NOTIFY changed)
    Q_PROPERTY(QString connectionStatus READ connectionStatus NOTIFY changed)
    Q_PROPERTY(QString connectionId READ connectionId NOTIFY changed)

public:
    KavoroAccountProvider();
    ~KavoroAccountProvider() override;

    QString status() const { return status_; }
    QString accountDisplayName() const { return accountDisplayName_; }
    QImage qrImage() const { return qrImage_; }
    QString qrUrl() const { return qrUrl_; }
    bool coordinatorUrlChangeAllowed() const { return true; }
    bool authenticated() const;
    QVariantList devices() const { return devices_; }
    QString connectionStatus() const { return connectionStatus_; }
    QString connectionId() const { return connectionId_; }
    QString deviceId() const { return deviceId_; }

    Q_INVOKABLE bool setCoordinatorUrl(const QString& url);
    Q_INVOKABLE void beginLogin();
    Q_INVOKABLE void cancelLogin();
    Q_INVOKABLE void logout();
    Q_INVOKABLE void refreshDevices();
    Q_INVOKABLE void requestConnection(const QString& targetDeviceId);
    Q_INVOKABLE void cancelConnection();

    // Applies a backend; a change ends the account session and resets everything. False (with
    // errorOccurred("invalid_service_url")) for a profile that fails validation.
    bool applyBackendProfile(const BackendProfile& profile);
    void setConnectionStatus(const QString& word);
    void stopSignalPolling();

    // Set by the owner only. The ticket of an approved connection: session id, the 64-byte
    // secret text, the connection generation. Each page of signalling events.
    std::function<void(const QString& sessionId, QByteArray sessionSecret, quint64 generation)> sessionTicketCallback;
    std::function<void(quint64 generation, const QJsonArray& events)> signalEventsCallback;

    // Replace the clock, the jitter's random source and the start of the two poll timers; for
    // tests, which drive time through them. Empty: the real ones.
    std::function<qint64()> clockOverride;
    std::function<double()> randomOverride;
    std::function<void(QTimer*, int)> timerStartOverride;

signals:
    void changed();
    void errorOccurred(const QString& stableCode);

private:
    friend class KavoroAccountProviderProbe;

    void setStatus(const QString& word);
    qint64 nowMs() const;
    void startPollTimer(QTimer& timer, int ms);
    void schedulePoll(int& delayMs, qint64& dueMs, QTimer& timer, bool slowDown, bool speedUp);
    // A poll timer's timeout: restarts it when it fired before `dueMs`, else runs `poll`.
    void pollTimerStep(QTimer& timer, qint64& dueMs, void (KavoroAccountProvider::*poll)());
    void resetPollDelays();
    void stopSessionTimers();  // heartbeat, device list, connection poll, signal poll
    static QString newDeviceId();

    // QR sign-in.
    void pollLogin();
    void onQrCreated(int status, const QJsonObject& reply);
    void onLoginPolled(int status, const QJsonObject& reply);
    void sendQrCancel(const QString& id);
    void dropQr();

    // Device registration, heartbeat, device list.
    void registerDevice();
    void sendHeartbeat();
    void onDeviceRegistered(int status, const QJsonObject& reply);
    void onHeartbeatReply(int status, const QJsonObject& reply);
    void onDevicesReply(int status, const QJsonObject& reply);
    void expireSession();
    void failDeviceRegistration(const QString& code);
    // Drops the gateway authorization and both tokens, gives the PC a new device id and
    // forgets the account's devices and name.
    void dropAccountCredentials();
    // Wraps a handler of a session request: it runs only while the provider, the session
    // generation and the device id are those of the moment of sending.
    CoordinatorReplyCallback sessionCallback(void (KavoroAccountProvider::*handler)(int, const QJsonObject&));

    // Connection request and approval.
    void pollConnection();
    void onConnectionPollTimer();
    void onConnectionCreated(int status, const QJsonObject& reply);
    void onConnectionPolled(int status, const QJsonObject& reply, quint64 connectionGeneration,
                            quint64 sessionGeneration, quint64 backendGeneration, const QString& connectionId);
    QString encodedDeviceId() const;

    // Signal polling.
    void pollSignals();
    void onSignalPollTimer();
    void onSignalsPolled(int status, const QJsonObject& reply, quint64 pollingGeneration, quint64 sessionGeneration,
                         quint64 connectionGeneration, quint64 backendGeneration, const QString& connectionId);

    CoordinatorClient coordinator_;
    QElapsedTimer monotonicClock_;
    QTimer loginPollTimer_;
    QTimer heartbeatTimer_;
    QTimer deviceListTimer_;
    QTimer connectionPollTimer_;
    QTimer signalPollTimer_;
    QString status_ = QStringLiteral("signed_out");
    QString accountDisplayName_;
    QString loginId_;
    QString qrUrl_;
    QString deviceId_;
    QString connectionId_;
    QString connectionStatus_ = QStringLiteral("idle");
    QImage qrImage_;
    QVariantList devices_;
    int loginPollIntervalMs_ = 5000;
    int loginPollBackoffMs_ = 5000;
    qint64 qrExpiresAtMs_ = 0;
    int loginGeneration_ = 0;
    quint64 sessionGeneration_ = 0;
    quint64 connectionGeneration_ = 0;
    quint64 signalCursor_ = 0;
    quint64 signalPollingGeneration_ = 0;
    quint64 inFlightSignalPollGeneration_ = 0;
    bool signalPollInFlight_ = false;
    bool connectionPollInFlight_ = false;
    quint64 inFlightConnectionPollGeneration_ = 0;
    int connectionPollDelayMs_ = 2000;
    int signalPollDelayMs_ = 2000;
    qint64 connectionPollDueMs_ = 0;
    qint64 signalPollDueMs_ = 0;
};

}  // namespace koc::crossnet
