// The request pipeline: checks in a fixed order, then a REST request ("localHttp") or an
// envelope ("cloudFunction") with its gateway authorization, sent with a size cap and a time
// limit on its reply.

#include <QCoreApplication>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QRandomGenerator64>
#include <QThread>
#include <QTimer>
#include <cstring>

#include "crossnet/coordinator_client.h"
#include "crossnet/coordinator_client_parts.h"
#include "crossnet/coordinator_ops.h"

namespace koc::crossnet {
namespace {

// Counted on the compact JSON of the whole envelope, tokens included: 32768 bytes still go out,
// 32769 end with 413. REST bodies are not measured against it.
constexpr qsizetype kMaxEnvelopeBytes = 32768;
// handleReply drains the last bytes against a constant of its own with the same value; change both
// together, or the two steps disagree on what is too large.
constexpr qint64 kMaxReplyBytes = 1048576;
constexpr int kReplyTimeLimitMs = 15000;

// 16 bytes of the system's secure generator as 22 base64url characters.
QString newRequestId() {
    // The bytes start uninitialised, so the loop must cover all of them: four rounds of 4 bytes
    // fill the 16. Their 128 bits need 22 characters of 6 bits once the padding is left off.
    QByteArray bytes(16, Qt::Uninitialized);
    QRandomGenerator64* random = QRandomGenerator64::system();
    for (int i = 0; i < 4; ++i) {
        const quint32 word = random->generate();
        std::memcpy(bytes.data() + i * 4, &word, 4);
    }
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// The decoded REST path of `path`, with its query; empty when it is refused.
bool restTarget(const QString& path, QString* decodedPath, QString* query, bool* hasQuery) {
    // Only the path and the query are taken from the parsed text, so scheme, host and port come
    // from baseUrl_. The checks run on the decoded path so that escapes cannot hide a step
    // upwards: "v1/%2e%2e/x" decodes to "/v1/../x" and is refused. On refusal the output
    // parameters are left untouched.
    const QString p = path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path;
    const QUrl parsed(p, QUrl::TolerantMode);
    const QString decoded = parsed.path(QUrl::FullyDecoded);
    if (!parsed.isValid() || decoded.startsWith(QLatin1String("//")) || decoded.contains(QLatin1String("..")) ||
        decoded.contains(QLatin1Char('#')) || decoded.contains(QLatin1Char('@'))) {
        return false;
    }
    *decodedPath = decoded;
    *hasQuery = parsed.hasQuery();
    *query = parsed.query(QUrl::FullyEncoded);
    return true;
}

// A header value holding a secret: the request gets a copy of its own, ours is wiped.
void setSecretHeader(QNetworkRequest& request, const QByteArray& name, QByteArray value) {
    request.setRawHeader(name, koc::ownedCopy(value));
    koc::wipeSecret(value);
}

}  // namespace

void CoordinatorClient::get(const QString& path, CoordinatorReplyCallback callback) {
    sendRequest("GET", path, std::nullopt, std::move(callback), false, false);
}

void CoordinatorClient::post(const QString& path, const QJsonObject& body, CoordinatorReplyCallback callback) {
    sendRequest("POST", path, body, std::move(callback), false, false);
}

void CoordinatorClient::postAnonymous(const QString& path, const QJsonObject& body, CoordinatorReplyCallback callback) {
    sendRequest("POST", path, body, std::move(callback), true, true);
}

// Shared by service requests and the gateway fetch. The buffer holds one byte more than the limit,
// which is what tells a body of exactly maxBytes, which passes, from a longer one. An abort for
// size or time still emits finished, so the handler connected by the caller runs and ends the
// request.
std::shared_ptr<CoordinatorClient::ReadState> CoordinatorClient::watchReply(QNetworkReply* reply, qint64 maxBytes,
                                                                             int timeLimitMs) {
    reply->setReadBufferSize(maxBytes + 1);
    auto read = std::make_shared<ReadState>();
    connect(reply, &QNetworkReply::readyRead, reply, [reply, read, maxBytes] {
        if (read->overflow) return;
        if (read->drain(reply, maxBytes)) reply->abort();
    });
    // The reply is the context, so the timer lapses with it and cannot touch a deleted reply.
    QTimer::singleShot(timeLimitMs, reply, [reply] {
        if (reply->isRunning()) reply->abort();
    });
    // deleteLater waits for the event loop, so handlers connected to finished after this one can
    // still read the reply.
    connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    return read;
}

// Checks the thread, the profile, the operation or path, the envelope size, the gateway
// authorization and the network manager. The first failure runs the callback before this method
// returns, so callers must be ready for a callback during their own call. A "cloudFunction"
// request without a usable authorization is parked for a fetch and enters here a second time
// afterwards.
void CoordinatorClient::sendRequest(const QByteArray& method, const QString& path,
                                    const std::optional<QJsonObject>& body, CoordinatorReplyCallback callback,
                                    bool anonymous, bool deliverWhenStale) {
    // Comes before any other member is read, since they are used without a lock. The callback for
    // this refusal runs on the calling thread, not on the client's.
    if (QThread::currentThread() != thread()) {
        invokeCallback(callback, 0, errorObject("wrong_thread"));
        return;
    }
    const BackendProfile profile = profile_;
    if (!configured_ || profile.endpoint.trimmed().isEmpty() || !profile.validate(nullptr)) {
        invokeCallback(callback, 0, errorObject("invalid_request"));
        return;
    }
    const quint64 backendGeneration = backendGeneration_;
    const quint64 credentialGeneration = credentialGeneration_;
    const bool cloud = profile.backendMode == QLatin1String("cloudFunction");

    QUrl url = baseUrl_;
    QByteArray payload;  // the envelope or the REST body; may hold tokens, wiped once sent
    QString requestId;
    if (cloud) {
        QString op;
        QJsonObject args;
        // The envelope names an operation instead of a path, so a method and path without a
        // matching operation cannot be sent in this mode.
        if (!opForRestPath(method, path, body ? &*body : nullptr, op, args)) {
            invokeCallback(callback, 0, errorObject("unsupported_operation"));
            return;
        }
        QJsonObject auth;
        if (!anonymous) {
            // The JSON object keeps its own copy of each token, out of reach; ours are wiped.
            QString session = QString::fromUtf8(sessionToken_);
            QString device = QString::fromUtf8(deviceToken_);
            if (!session.isEmpty()) auth.insert(QStringLiteral("sessionToken"), session);
            if (!device.isEmpty()) auth.insert(QStringLiteral("deviceToken"), device);
            koc::wipeSecret(session);
            koc::wipeSecret(device);
        }
        // The reply must repeat this id; judgeEnvelope refuses an envelope that carries another
        // one.
        requestId = newRequestId();
        const QJsonObject envelope{{QStringLiteral("protocolVersion"), 1},
                                   {QStringLiteral("requestId"), requestId},
                                   {QStringLiteral("op"), op},
                                   {QStringLiteral("auth"), auth},
                                   {QStringLiteral("args"), args}};
        payload = QJsonDocument(envelope).toJson(QJsonDocument::Compact);
        if (payload.size() > kMaxEnvelopeBytes) {
            koc::wipeSecret(payload);
            invokeCallback(callback, 413, errorObject("request_too_large"));
            return;
        }
    } else {
        QString decodedPath;
        QString query;
        bool hasQuery = false;
        if (!restTarget(path, &decodedPath, &query, &hasQuery)) {
            invokeCallback(callback, 0, errorObject("invalid_request"));
            return;
        }
        // The base path ends in a slash and the decoded path begins with one, so one is dropped:
        // "/api/" and "/v1/x" give "/api/v1/x". Both parts are decoded, and DecodedMode makes QUrl
        // encode them once, not twice.
        url.setPath(baseUrl_.path(QUrl::FullyDecoded) + decodedPath.mid(1), QUrl::DecodedMode);
        if (hasQuery) url.setQuery(query, QUrl::TolerantMode);
        if (body) payload = QJsonDocument(*body).toJson(QJsonDocument::Compact);
    }

    if (cloud && !hasValidGatewayAuthorization()) {
        // The envelope is not kept for later: it holds tokens, and the resumed request builds its
        // own.
        koc::wipeSecret(payload);
        if (networkManager_ && networkManager_->thread() == QThread::currentThread()) {
            // Also moves the authorization generation, so a late refusal of the old bearer does
            // not drop the one about to be fetched.
            clearGatewayAuthorization();
            auto waiting = std::make_shared<WaitingRequest>();
            waiting->method = method;
            waiting->path = path;
            waiting->body = body;
            waiting->callback = std::move(callback);
            waiting->anonymous = anonymous;
            waiting->profile = profile;
            waiting->backendGeneration = backendGeneration;
            waiting->credentialGeneration = credentialGeneration;
            fetchGatewayAuthorization(std::move(waiting));
        } else {
            invokeCallback(callback, 0, errorObject("network_unavailable"));
        }
        return;
    }

    QNetworkRequest request(url);
    disableHttp2(request);
    auto record = std::make_shared<ReplyRecord>();
    // Kept with the record because a backend change wipes the members, while handleReply may still
    // have to cancel a login at the backend this request went to.
    if (cloud && hasValidGatewayAuthorization()) record->snapshot = snapshotGatewayAuthorization();
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json; charset=utf-8"));
    request.setRawHeader("Accept", "application/json");
    request.setRawHeader("Cache-Control", "no-store");
    if (!cloud && !anonymous) {
        if (!sessionToken_.isEmpty()) setSecretHeader(request, "Authorization", "Bearer " + sessionToken_);
        // Hands over a copy because setSecretHeader wipes its argument, while the member is needed
        // for later requests.
        if (!deviceToken_.isEmpty()) setSecretHeader(request, "X-Device-Token", koc::ownedCopy(deviceToken_));
    }
    // Noted at sending time; a 401 or 403 drops the stored authorization only if this generation
    // is still current.
    record->authorizationGeneration = authorizationGeneration_;
    if (cloud) {
        // Asked again because the lifetime runs on the clock and may have ended since the check
        // above.
        if (!hasValidGatewayAuthorization()) {
            koc::wipeSecret(payload);
            invokeCallback(callback, 503, errorObject("gateway_auth_unavailable"));
            return;
        }
        setSecretHeader(request, "Authorization", "Bearer " + gatewayBearer_);
        request.setRawHeader("app_id", gatewayAppId_.toUtf8());
        request.setRawHeader("client_id", gatewayClientId_.toUtf8());
        request.setRawHeader("productId", gatewayProductId_.toUtf8());
    }
    // networkManager_ turns null when its owner destroys the manager, and a QNetworkAccessManager
    // may only be used from the thread it lives in.
    if (!networkManager_ || networkManager_->thread() != QThread::currentThread()) {
        koc::wipeSecret(payload);
        invokeCallback(callback, 0, errorObject("network_unavailable"));
        return;
    }

    QNetworkReply* reply = nullptr;
    // An envelope is posted whatever the REST method was. In REST mode GET and DELETE go out
    // without the payload, and other methods are sent as POST.
    if (!cloud && method == "GET") {
        reply = networkManager_->get(request);
    } else if (!cloud && method == "DELETE") {
        reply = networkManager_->deleteResource(request);
    } else {
        // Qt keeps the copy it is handed until the upload is done; ours is wiped at once.
        reply = networkManager_->post(request, koc::ownedCopy(payload));
    }
    koc::wipeSecret(payload);

    record->reply = reply;
    record->read = watchReply(reply, kMaxReplyBytes, kReplyTimeLimitMs);
    record->callback = std::move(callback);
    record->cloud = cloud;
    record->backendGeneration = backendGeneration;
    record->profile = profile;
    record->requestId = requestId;
    record->deliverWhenStale = deliverWhenStale;
    record->anonymous = anonymous;
    record->method = method;
    record->path = path;
    // The record keeps the mode, profile and generations of the moment of sending, so the reply is
    // judged by them even if the client's own have changed by then.
    connect(reply, &QNetworkReply::finished, this, [this, record] { handleReply(record); });
}

bool CoordinatorClient::postAnonymousAt(const BackendProfile& profile, const QString& path, const QJsonObject& body,
                                        GatewayAuthorizationSnapshot snapshot, CoordinatorReplyCallback callback) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        invokeCallback(callback, 0, errorObject("network_unavailable"));
        return false;
    }
    // The manager and the client are children of the holder, so releasing the holder frees both;
    // the application as parent frees it at exit if the request has not ended.
    auto* holder = new QObject(app);
    auto* manager = new QNetworkAccessManager(holder);
    auto* client = new CoordinatorClient(manager, holder);
    if (!client->setBackendProfile(profile, nullptr)) {
        invokeCallback(callback, 0, errorObject("invalid_request"));
        holder->deleteLater();
        return false;
    }
    if (profile.backendMode == QLatin1String("cloudFunction")) {
        // The snapshot has aged since it was taken, so the rest is computed anew: 40000 ms left
        // then and 15000 ms gone since give 25000, counted from the fresh timer below.
        const qint64 remaining =
            snapshot.issuedAt.isValid() ? snapshot.expiresInMs - snapshot.issuedAt.elapsed() : 0;
        QElapsedTimer issued;
        issued.start();
        if (remaining < 1 || snapshot.endpointBinding != client->baseUrl_.toString(QUrl::FullyEncoded) ||
            !client->applyGatewayAuthorization(snapshot.endpointBinding, koc::ownedCopy(snapshot.bearer), remaining,
                                               snapshot.appId, snapshot.clientId, snapshot.productId, issued)) {
            holder->deleteLater();
            return false;
        }
    }
    client->postAnonymous(path, body, [holder, callback = std::move(callback)](int status, const QJsonObject& object) {
        // Released through the event loop because this callback runs inside a method of the client
        // the holder owns; deleting it here would destroy the client during its own call.
        holder->deleteLater();
        invokeCallback(callback, status, object);
    });
    return true;
}

}  // namespace koc::crossnet
