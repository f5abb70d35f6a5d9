// The gateway authorization of the "cloudFunction" backend, and its fetch from the development
// gateway on this machine. The fetch only happens where the settings allow it: shipped builds
// open nothing and a request without an authorization ends with "gateway_auth_unavailable".

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <cmath>

#include "base/settings.h"
#include "base/settings_keys.h"
#include "crossnet/coordinator_client.h"
#include "crossnet/coordinator_client_parts.h"
#include "crossnet/secret_wipe.h"

namespace koc::crossnet {
namespace {

constexpr qint64 kMaxLifetimeMs = 86400000;
constexpr qint64 kMaxGatewayReplyBytes = 16384;
constexpr int kGatewayTimeLimitMs = 5000;

// The development gateway's address when the settings switch it on: plain http on a loopback
// address with an explicit port, nothing else. Null otherwise.
std::optional<QUrl> devGatewayUrl() {
    const auto settings = koc::openAppSettings();
    if (!settings->value(QLatin1String(koc::settingskey::kCrossnetDevGatewayEnabled), false).toBool()) return {};
    const QUrl url(settings->value(QLatin1String(koc::settingskey::kCrossnetDevGatewayUrl),
                                   QStringLiteral("http://127.0.0.1:18768/_dev/gateway-bearer"))
                       .toString(),
                   QUrl::TolerantMode);
    const QString host = url.host();
    if (!url.isValid() || url.scheme() != QLatin1String("http") ||
        (host != QLatin1String("127.0.0.1") && host != QLatin1String("::1")) || url.port() < 1 ||
        !url.userInfo().isEmpty() || url.hasFragment()) {
        return {};
    }
    return url;
}

// Accepts whole milliseconds from 1 to 86400000: 3600000 passes, while 0, 1.5, 86400001 and the
// text "3600000" give no value. The range is checked before the cast because converting an
// out-of-range double to an integer is undefined.
std::optional<qint64> usableLifetime(const QJsonValue& v) {
    if (!v.isDouble()) return {};
    const double d = v.toDouble();
    if (!std::isfinite(d) || d != std::floor(d) || d < 1 || d > double(kMaxLifetimeMs)) return {};
    return qint64(d);
}

}  // namespace

// Checks everything before it touches a member, so a refused authorization leaves the current one
// working. The binding must equal the fully encoded base URL character for character, which ties
// the bearer to the backend in use now. The age is measured from issuedAt: with a lifetime of
// 60000, an age of 59999 ms passes and 60000 does not. The three identifiers are checked too
// because they are later sent as request headers.
bool CoordinatorClient::applyGatewayAuthorization(const QString& endpointBinding, QByteArray bearer,
                                                  qint64 expiresInMs, const QString& appId,
                                                  const QString& clientId, const QString& productId,
                                                  const QElapsedTimer& issuedAt) {
    bearer = koc::takeOwned(std::move(bearer));
    const QUrl binding(endpointBinding, QUrl::TolerantMode);
    const bool ok = profile_.backendMode == QLatin1String("cloudFunction") && configured_ &&
                    baseUrl_.toString(QUrl::FullyEncoded) == endpointBinding && binding.isValid() &&
                    binding.scheme() == QLatin1String("https") && binding.userInfo().isEmpty() &&
                    !binding.hasQuery() && !binding.hasFragment() && isValidBearerToken(bearer) &&
                    expiresInMs >= 1 && expiresInMs <= kMaxLifetimeMs && issuedAt.isValid() &&
                    issuedAt.elapsed() >= 0 && issuedAt.elapsed() < expiresInMs && isValidGatewayIdentifier(appId) &&
                    isValidGatewayIdentifier(clientId) && isValidGatewayIdentifier(productId);
    if (!ok) {
        koc::wipeSecret(bearer);
        return false;
    }
    // Wipes the old bearer first; a plain move assignment would release its buffer with the secret
    // still in it.
    clearGatewayAuthorization();
    gatewayBearer_ = std::move(bearer);
    gatewayEndpointBinding_ = endpointBinding;
    gatewayAppId_ = appId;
    gatewayClientId_ = clientId;
    gatewayProductId_ = productId;
    gatewayIssuedAt_ = issuedAt;
    gatewayExpiresInMs_ = expiresInMs;
    ++authorizationGeneration_;
    return true;
}

// Brings the authorization back to its unset state, with the timer invalid so that
// hasValidGatewayAuthorization answers false. Moving the generation lets handleReply see that a
// late 401 or 403 belongs to an authorization no longer held, and leave a newer one alone.
void CoordinatorClient::clearGatewayAuthorization() {
    koc::wipeSecret(gatewayBearer_);
    gatewayEndpointBinding_.clear();
    gatewayAppId_.clear();
    gatewayClientId_.clear();
    gatewayProductId_.clear();
    gatewayIssuedAt_.invalidate();
    ++authorizationGeneration_;
    gatewayExpiresInMs_ = 0;
}

// Depends on the clock, so the answer can turn from true to false between two calls without a
// member changing. Callers must ask again right before they use the bearer.
bool CoordinatorClient::hasValidGatewayAuthorization() const {
    return profile_.backendMode == QLatin1String("cloudFunction") && configured_ &&
           isValidBearerToken(gatewayBearer_) && gatewayEndpointBinding_ == baseUrl_.toString(QUrl::FullyEncoded) &&
           gatewayIssuedAt_.isValid() && gatewayIssuedAt_.elapsed() < gatewayExpiresInMs_;
}

// Call only while hasValidGatewayAuthorization is true, since the age of an invalid timer means
// nothing. The copy carries the lifetime still left and a timer started now: with 60000 ms granted
// and 20000 ms gone, it holds 40000 from this moment. It outlives a later clear of the members.
GatewayAuthorizationSnapshot CoordinatorClient::snapshotGatewayAuthorization() const {
    GatewayAuthorizationSnapshot s;
    s.endpointBinding = gatewayEndpointBinding_;
    s.bearer = koc::ownedCopy(gatewayBearer_);
    s.expiresInMs = gatewayExpiresInMs_ - gatewayIssuedAt_.elapsed();
    s.issuedAt.start();
    s.appId = gatewayAppId_;
    s.clientId = gatewayClientId_;
    s.productId = gatewayProductId_;
    return s;
}

// Needs a network manager that exists and lives in this thread; sendRequest checks both before it
// calls. The request waits in the shared record until handleGatewayBearerReply either sends it or
// ends it.
void CoordinatorClient::fetchGatewayAuthorization(std::shared_ptr<WaitingRequest> waiting) {
    const std::optional<QUrl> url = devGatewayUrl();
    if (!url) {
        // Switched off: what the request would get from a gateway that does not answer.
        invokeCallback(waiting->callback, 503, errorObject("gateway_auth_unavailable"));
        return;
    }
    QNetworkRequest request(*url);
    disableHttp2(request);
    // A redirect is not followed but arrives as its own 3xx status, which the handler refuses
    // because it accepts only 200.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json; charset=utf-8"));
    request.setRawHeader("Accept", "application/json");
    request.setRawHeader("Cache-Control", "no-store");
    // Started before the request leaves, so the time spent on the network counts as age of the
    // authorization.
    waiting->fetchTimer.start();
    QNetworkReply* reply = networkManager_->sendCustomRequest(request, "GET");
    const std::shared_ptr<ReadState> read = watchReply(reply, kMaxGatewayReplyBytes, kGatewayTimeLimitMs);
    // With this client as the context the handler does not run once the client is destroyed; the
    // reply is still released, by the connection watchReply made.
    connect(reply, &QNetworkReply::finished, this,
            [this, waiting, reply, read] { handleGatewayBearerReply(waiting, reply, read); });
}

// Judges the gateway's answer, stores the authorization through applyGatewayAuthorization and then
// resumes the waiting request. The backend and credential generations are compared with those
// noted when the request was made, because either may have moved during the fetch.
void CoordinatorClient::handleGatewayBearerReply(const std::shared_ptr<WaitingRequest>& waiting, QNetworkReply* reply,
                                                 const std::shared_ptr<ReadState>& read) {
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Picks up bytes that no readyRead handler has taken yet. A body over the cap is cut short, so
    // it is not parsed at all.
    read->drain(reply, kMaxGatewayReplyBytes);
    QJsonObject object;
    bool isObject = false;
    if (!read->overflow) {
        const QJsonDocument doc = QJsonDocument::fromJson(read->body);
        isObject = doc.isObject();
        object = doc.object();
    }
    // The body holds the bearer.
    koc::wipeSecret(read->body);
    const std::optional<qint64> lifetime = usableLifetime(object.value(QLatin1String("expiresInMs")));
    const qint64 remaining =
        lifetime && waiting->fetchTimer.isValid() ? *lifetime - waiting->fetchTimer.elapsed() : 0;
    static const char* const kMembers[] = {"gatewayBearer", "expiresInMs", "app_id",
                                           "client_id",     "productId",   "endpointBinding"};
    // Six members in total and all six names present means exactly this set: an extra, missing or
    // renamed member makes the answer unusable.
    bool sixMembers = object.size() == 6;
    for (const char* m : kMembers) sixMembers = sixMembers && object.contains(QLatin1String(m));
    const QString binding = object.value(QLatin1String("endpointBinding")).toString();
    const bool sameBackend = backendGeneration_ == waiting->backendGeneration &&
                             profile_.backendMode == waiting->profile.backendMode &&
                             profile_.endpoint == waiting->profile.endpoint &&
                             profile_.version == waiting->profile.version;
    const bool sameCredentials = credentialGeneration_ == waiting->credentialGeneration;
    bool accepted = sameBackend && sameCredentials && status == 200 && !read->overflow && isObject && sixMembers &&
                    lifetime && remaining > 0 && binding == baseUrl_.toString(QUrl::FullyEncoded);
    if (accepted) {
        // The text and its UTF-8 form are two separate buffers, so the text is wiped here and the
        // bytes are handed on for applyGatewayAuthorization to keep or wipe.
        QString bearerText = object.value(QLatin1String("gatewayBearer")).toString();
        QByteArray bearer = bearerText.toUtf8();
        koc::wipeSecret(bearerText);
        accepted = applyGatewayAuthorization(binding, std::move(bearer), remaining,
                                             object.value(QLatin1String("app_id")).toString(),
                                             object.value(QLatin1String("client_id")).toString(),
                                             object.value(QLatin1String("productId")).toString(), waiting->fetchTimer);
    }
    reply->deleteLater();
    if (!sameBackend) return;
    // The tokens changed while the fetch ran. Sending now would put the new tokens into a request
    // made under the old ones, so it ends with status 0 instead.
    if (!sameCredentials) {
        invokeCallback(waiting->callback, 0, errorObject("stale_authorization"));
    } else if (accepted) {
        // Goes through the whole pipeline again from the original path and body, so the envelope
        // is rebuilt with a new request id and now finds the authorization in place.
        sendRequest(waiting->method, waiting->path, waiting->body, std::move(waiting->callback), waiting->anonymous,
                    false);
    } else {
        invokeCallback(waiting->callback, 503, errorObject("gateway_auth_unavailable"));
    }
}

}  // namespace koc::crossnet
