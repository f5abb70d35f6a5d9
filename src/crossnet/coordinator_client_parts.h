#pragma once
// Private pieces shared by the sources of CoordinatorClient. Not for other users.

#include <QNetworkReply>
#include <QNetworkRequest>

#include "crossnet/coordinator_client.h"
#include "crossnet/secret_wipe.h"

namespace koc::crossnet {

// What a reply's reading handler and its finished handler share: the bytes so far (never more
// than the limit plus one) and whether the limit was passed.
struct CoordinatorClient::ReadState {
    QByteArray body;
    bool overflow = false;

    // Appends what the reply has, holding at most maxBytes + 1; true when that passes maxBytes.
    bool drain(QNetworkReply* reply, qint64 maxBytes) {
        if (overflow) return true;
        const qint64 room = std::max<qint64>(0, maxBytes + 1 - body.size());
        const qint64 n = std::min(reply->bytesAvailable(), room);
        if (n > 0) {
            QByteArray chunk = koc::takeOwned(reply->read(n));
            body.append(chunk.constData(), chunk.size());
            koc::wipeSecret(chunk);
        }
        overflow = body.size() > maxBytes;
        return overflow;
    }
};

// A "cloudFunction" request held back while its gateway authorization is fetched.
struct CoordinatorClient::WaitingRequest {
    QByteArray method;
    QString path;
    std::optional<QJsonObject> body;
    CoordinatorReplyCallback callback;
    bool anonymous = false;
    BackendProfile profile;
    quint64 backendGeneration = 0;
    quint64 credentialGeneration = 0;
    QElapsedTimer fetchTimer;
};

// What the finished handler of a sent request needs.
struct CoordinatorClient::ReplyRecord {
    QNetworkReply* reply = nullptr;
    std::shared_ptr<ReadState> read;
    CoordinatorReplyCallback callback;
    bool cloud = false;
    quint64 backendGeneration = 0;
    BackendProfile profile;
    QString requestId;
    bool deliverWhenStale = false;
    bool anonymous = false;
    QByteArray method;
    QString path;
    GatewayAuthorizationSnapshot snapshot;
    quint64 authorizationGeneration = 0;
};

inline QJsonObject errorObject(const char* word) { return {{QStringLiteral("error"), QLatin1String(word)}}; }

inline void invokeCallback(const CoordinatorReplyCallback& callback, int status, const QJsonObject& object) {
    if (callback) callback(status, object);
}

// HTTP/2 is never used with the service.
inline void disableHttp2(QNetworkRequest& request) {
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
}

}  // namespace koc::crossnet
