#pragma once
// CoordinatorClient: the account provider's way to the coordination service. The service is
// reached in one of two backend modes (backend_profile.h): "localHttp", a REST API whose
// session and device tokens travel as headers, or "cloudFunction", one https endpoint that
// takes every operation as a JSON envelope and also wants a gateway authorization, fetched
// from a development gateway on this machine when the settings allow it.
//
// Every request ends in exactly one call of its callback (status, JSON object), unless its
// reply became stale (the backend changed while it ran) or the client was destroyed first.
// Failures the client finds itself carry {"error": word}.
//
// One thread: the thread the client belongs to (the GUI thread). Requests from another thread
// are refused with "wrong_thread"; replies, timers and reads arrive on that thread through Qt
// connections, so no lock is taken. Three generation counters tell late results apart: the
// backend generation (profile changes), the credential generation (token changes) and the
// authorization generation (gateway authorization changes).
//
// The session token, the device token and the gateway bearer are secrets: overwritten with
// zeros whenever they are cleared or replaced. So are the copies the pipeline makes of them
// (header values, the serialised envelope, reply bodies). Copies that Qt keeps inside its
// network stack and its JSON containers are out of reach.
//
// Sources: coordinator_client.cpp (profile, tokens), coordinator_client_gateway.cpp (gateway
// authorization and its fetch), coordinator_client_send.cpp (request pipeline),
// coordinator_client_reply.cpp (reply handling).

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "crossnet/backend_profile.h"
#include "crossnet/gateway_authorization.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace koc::crossnet {

using CoordinatorReplyCallback = std::function<void(int status, const QJsonObject& object)>;

class CoordinatorClient : public QObject {
    Q_OBJECT

public:
    // Creates its own network manager as its child.
    CoordinatorClient();
    // Watches `manager` (may be null), which stays the caller's.
    CoordinatorClient(QNetworkAccessManager* manager, QObject* parent);
    ~CoordinatorClient() override;

    // Validates and applies `profile`. A change drops both tokens and the gateway
    // authorization and moves the backend generation. False, with the validation text, when
    // the profile is refused; nothing changes then.
    bool setBackendProfile(const BackendProfile& profile, QString* errorText);
    BackendProfile backendProfile() const { return profile_; }
    bool isConfigured() const { return configured_; }
    quint64 backendGeneration() const { return backendGeneration_; }
    quint64 credentialGeneration() const { return credentialGeneration_; }
    quint64 authorizationGeneration() const { return authorizationGeneration_; }

    void setSessionToken(QByteArray token);
    void setDeviceToken(QByteArray token);
    void clearSessionToken();
    void clearDeviceToken();
    bool hasSessionToken() const { return !sessionToken_.isEmpty(); }
    bool hasDeviceToken() const { return !deviceToken_.isEmpty(); }

    // Stores a gateway authorization for the current "cloudFunction" backend; false (and the
    // bearer overwritten) when any rule fails, keeping the current one.
    bool applyGatewayAuthorization(const QString& endpointBinding, QByteArray bearer, qint64 expiresInMs,
                                   const QString& appId, const QString& clientId, const QString& productId,
                                   const QElapsedTimer& issuedAt);
    void clearGatewayAuthorization();
    bool hasValidGatewayAuthorization() const;

    void get(const QString& path, CoordinatorReplyCallback callback);
    void post(const QString& path, const QJsonObject& body, CoordinatorReplyCallback callback);
    // Carries neither token, and is delivered even after a backend change.
    void postAnonymous(const QString& path, const QJsonObject& body, CoordinatorReplyCallback callback);

    // One anonymous POST through a temporary client bound to `profile` (and, for
    // "cloudFunction", to `snapshot`), released once the request has ended. False when it
    // could not be handed over; the callback then ran with the reason, except for an unusable
    // snapshot, which ends silently.
    static bool postAnonymousAt(const BackendProfile& profile, const QString& path, const QJsonObject& body,
                                GatewayAuthorizationSnapshot snapshot, CoordinatorReplyCallback callback);

private:
    struct ReadState;
    struct WaitingRequest;
    struct ReplyRecord;

    void sendRequest(const QByteArray& method, const QString& path, const std::optional<QJsonObject>& body,
                     CoordinatorReplyCallback callback, bool anonymous, bool deliverWhenStale);
    GatewayAuthorizationSnapshot snapshotGatewayAuthorization() const;
    void fetchGatewayAuthorization(std::shared_ptr<WaitingRequest> waiting);
    void handleGatewayBearerReply(const std::shared_ptr<WaitingRequest>& waiting, QNetworkReply* reply,
                                  const std::shared_ptr<ReadState>& read);
    void handleReply(const std::shared_ptr<ReplyRecord>& record);
    // Read buffer, size cap, time limit and deleteLater of a sent reply; the state it fills.
    static std::shared_ptr<ReadState> watchReply(QNetworkReply* reply, qint64 maxBytes, int timeLimitMs);

    bool configured_ = false;
    BackendProfile profile_;
    quint64 backendGeneration_ = 1;
    quint64 credentialGeneration_ = 1;
    QPointer<QNetworkAccessManager> networkManager_;
    QUrl baseUrl_;
    QByteArray sessionToken_;
    QByteArray deviceToken_;
    QByteArray gatewayBearer_;
    QString gatewayEndpointBinding_;
    QString gatewayAppId_;
    QString gatewayClientId_;
    QString gatewayProductId_;
    QElapsedTimer gatewayIssuedAt_;
    qint64 gatewayExpiresInMs_ = 0;
    quint64 authorizationGeneration_ = 1;
};

}  // namespace koc::crossnet
