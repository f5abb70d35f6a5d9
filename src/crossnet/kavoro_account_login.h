#pragma once
// KavoroAccountLogin: the desktop sign-in with a Kavoro ID, shown to QML as the context
// property "kavoroAccountLogin". It runs the OAuth 2.0 authorization-code flow with PKCE (S256)
// and OpenID Connect in the system browser: the browser comes back to a one-shot HTTP listener
// on 127.0.0.1, the code is exchanged for an ID token, and the token is checked against the
// provider's published keys. The result lasts for this run only: the object keeps no token,
// writes nothing to disk and reports nothing beyond a state word and two flags.
//
// This build ships without a sign-in configuration, so `available` is false, the state starts
// as "not_configured" and login() only announces that word again. Given a configuration that
// passes kavoroLoginConfigProblem, the whole flow runs.
//
// GUI thread only: QML calls, socket and reply signals and timers all arrive there; the object
// takes no lock. Every asynchronous handler carries the flow generation it was started under
// and does nothing once the generation has moved on (each abort moves it).
//
// Sources: kavoro_account_login.cpp (object, state machine, flow start, aborts),
// kavoro_account_login_callback.cpp (the redirect listener),
// kavoro_account_login_exchange.cpp (token, discovery and key-set requests).

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QUrl>
#include <memory>

#include "crossnet/kavoro_login_config.h"

class QNetworkReply;
class QTcpSocket;

class KavoroAccountLogin : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool available READ available CONSTANT)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY stateChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
    Q_PROPERTY(QString state READ state NOTIFY stateChanged)

public:
    // With the shipped configuration (not configured).
    KavoroAccountLogin();
    // With `config`; one that fails kavoroLoginConfigProblem leaves the object not configured
    // and logs one warning naming the field.
    explicit KavoroAccountLogin(const KavoroLoginConfig& config);
    ~KavoroAccountLogin() override;

    bool available() const { return configured_; }
    bool signedIn() const { return signedIn_; }
    bool busy() const { return busy_; }
    QString state() const { return state_; }

    // Not configured: sets "not_configured" again. Busy or signed in: nothing. Otherwise starts
    // a flow: "starting", then "waiting_for_browser" (or "failed").
    Q_INVOKABLE void login();
    // While busy: ends the attempt and sets "cancelled"; otherwise nothing.
    Q_INVOKABLE void cancel();
    // Ends an attempt while busy, then sets "signed_out" in every case.
    Q_INVOKABLE void logout();

signals:
    void stateChanged();

private:
    friend class KavoroAccountLoginProbe;  // tests read the secrets to see them wiped
    struct CallbackConnection;

    // Stores the word, derives busy and signedIn from it and emits stateChanged, also when the
    // word is unchanged.
    void setState(const QString& word);
    // Ends the running flow: moves the generation, closes the listener, drops every served
    // socket but `keep`, aborts the reply in flight and wipes the flow's secrets.
    void abortPendingLogin(QTcpSocket* keep);
    void dropCallbackSockets(QTcpSocket* keep);
    // Logs the stage with the three numbers, ends the flow and sets "failed".
    void failLogin(const char* stage, int httpStatus, int networkError, int serviceCode);
    void onAuthorizationTimeout(quint64 generation);
    static QByteArray randomBytes32();
    static void limitReplyDownload(QNetworkReply* reply, qint64 maxBytes);

    // Redirect listener.
    void onCallbackConnection();
    void onCallbackReadyRead(QTcpSocket* socket, const std::shared_ptr<CallbackConnection>& connection);
    void onCallbackDisconnected(QTcpSocket* socket);
    bool handleCallback(const QByteArray& request, QTcpSocket* socket, quint64 generation);

    // Token exchange, discovery and key download.
    void exchangeCode(QString& code);
    QUrl oauthUrl(const QString& path) const;
    // Sends through the network manager with the settings every step shares; a POST body is
    // wiped once handed over. The reply becomes pendingReply_.
    QNetworkReply* sendRequest(const QUrl& url, QByteArray* postBody, int timeoutMs, qint64 maxBytes);
    void onTokenReply(QNetworkReply* reply, quint64 generation);
    void onDiscoveryReply(QNetworkReply* reply, quint64 generation);
    void downloadJwks(const QUrl& jwksUrl);
    void onJwksReply(QNetworkReply* reply, quint64 generation);
    // Null when `idToken` is valid for this flow, else the failing stage word.
    const char* verifyIdToken(const QByteArray& idToken, const QByteArray& jwksJson) const;
    bool isOnOAuthHost(const QUrl& url) const;

    QNetworkAccessManager networkManager_;
    QTcpServer callbackServer_;
    QPointer<QNetworkReply> pendingReply_;
    QList<QPointer<QTcpSocket>> callbackSockets_;
    QUrl redirectUri_;
    QString clientId_;
    QString oauthHost_;
    QString issuerUrl_;
    int flowLimitMs_ = 0;
    // Secrets of the running flow; overwritten before they are cleared.
    QString expectedState_;
    QString expectedNonce_;
    QByteArray codeVerifier_;
    QByteArray pendingIdToken_;
    bool configured_ = false;
    bool signedIn_ = false;
    bool busy_ = false;
    quint64 flowGeneration_ = 0;
    QString state_;
};
