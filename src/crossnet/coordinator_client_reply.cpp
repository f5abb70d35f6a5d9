// The finished handler of a coordinator request: one status and one JSON object per reply,
// by the rules of the mode the request was sent in. Around that it drops a gateway
// authorization the gateway refused, cancels a QR login started at a backend the client has
// left, and drops replies that became stale.

#include <QJsonDocument>
#include <cmath>

#include "crossnet/coordinator_client.h"
#include "crossnet/coordinator_client_parts.h"
#include "crossnet/coordinator_ops.h"

namespace koc::crossnet {
namespace {

constexpr qint64 kMaxReplyBytes = 1048576;

bool isWholeNumber(const QJsonValue& v) {
    if (!v.isDouble()) return false;
    const double d = v.toDouble();
    return std::isfinite(d) && d == std::floor(d);
}

bool isErrorCodeText(const QString& code) {
    if (code.isEmpty() || code.size() > 64) return false;
    for (QChar c : code) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || u == '_')) return false;
    }
    return true;
}

struct Outcome {
    int status = 0;
    QJsonObject object;
};

// A cloud-function reply: valid only as a complete envelope answering this very request, and
// with a transport status of 4xx or 5xx only beside an error envelope naming that status.
Outcome judgeEnvelope(const QJsonDocument& doc, int httpStatus, const QString& requestId) {
    const QJsonObject obj = doc.isObject() ? doc.object() : QJsonObject();
    static const QStringList kKeys{"protocolVersion", "requestId", "ok", "httpStatus", "data", "error"};
    bool keysOk = true;
    for (const QString& key : obj.keys()) keysOk = keysOk && kKeys.contains(key);
    const QJsonValue hsValue = obj.value(QLatin1String("httpStatus"));
    const bool hsOk = isWholeNumber(hsValue) && hsValue.toDouble() >= 100 && hsValue.toDouble() <= 599;
    const double hs = hsValue.isDouble() ? hsValue.toDouble() : -1;
    const bool okFlag = obj.value(QLatin1String("ok")).toBool(false);
    const QJsonValue errorValue = obj.value(QLatin1String("error"));
    const QJsonObject error = errorValue.toObject();
    const QString code = error.value(QLatin1String("code")).toString();
    const bool errOk = errorValue.isObject() && error.size() == 1 && error.value(QLatin1String("code")).isString() &&
                       isErrorCodeText(code);
    const QJsonValue pv = obj.value(QLatin1String("protocolVersion"));
    const bool pvOk = pv.isDouble() && pv.toDouble() == 1.0;
    const QJsonValue rid = obj.value(QLatin1String("requestId"));

    bool valid = doc.isObject() && keysOk && pvOk && rid.isString() && rid.toString() == requestId &&
                 obj.value(QLatin1String("ok")).isBool() && hsOk;
    if (valid) {
        valid = okFlag ? obj.value(QLatin1String("data")).isObject() && !obj.contains(QLatin1String("error"))
                       : errOk && !obj.contains(QLatin1String("data")) && hs >= 400 && hs <= 599;
    }
    const int envStatus = hsOk ? int(hs) : 0;
    const bool conflict = httpStatus >= 400 && httpStatus <= 599 && !(valid && !okFlag && envStatus == httpStatus);
    if (valid && httpStatus != 0 && !conflict) {
        if (okFlag) {
            if (envStatus >= 200 && envStatus <= 299) return {envStatus, obj.value(QLatin1String("data")).toObject()};
            return {502, errorObject("malformed_response")};
        }
        return {envStatus, isKnownErrorCode(code) ? QJsonObject{{QStringLiteral("error"), code}}
                                                  : errorObject("server_error_other")};
    }
    if (httpStatus != 0) return {502, errorObject("malformed_response")};
    return {0, errorObject("network_error")};
}

}  // namespace

void CoordinatorClient::handleReply(const std::shared_ptr<ReplyRecord>& record) {
    QNetworkReply* reply = record->reply;
    record->read->drain(reply, kMaxReplyBytes);
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QJsonDocument doc;
    if (!record->read->overflow) doc = QJsonDocument::fromJson(record->read->body);
    // The body may carry tokens and secrets; what the caller gets lives in Qt's JSON from here.
    koc::wipeSecret(record->read->body);

    Outcome out;
    if (record->read->overflow) {
        out = {413, errorObject("response_too_large")};
    } else if (!record->cloud) {
        out.status = httpStatus;
        if (reply->error() == QNetworkReply::NoError || doc.isObject()) {
            out.object = doc.isObject() ? doc.object() : QJsonObject();
        } else {
            out.object = errorObject("network_error");
        }
    } else if (httpStatus >= 300 && httpStatus <= 399) {
        out = {502, errorObject("redirect_rejected")};
    } else {
        out = judgeEnvelope(doc, httpStatus, record->requestId);
    }
    reply->deleteLater();

    if (record->cloud && (httpStatus == 401 || httpStatus == 403) &&
        record->authorizationGeneration == authorizationGeneration_) {
        clearGatewayAuthorization();
    }

    const bool stale = backendGeneration_ != record->backendGeneration;
    if (stale && record->deliverWhenStale && record->anonymous && record->method == "POST" &&
        record->path == QLatin1String("v1/auth/kavoro/qr") && out.status >= 200 && out.status <= 299) {
        // The service started a QR login for a backend the client has left: cancel it there.
        const QString loginId = out.object.value(QLatin1String("loginId")).toString();
        if (isValidServiceId(loginId)) {
            postAnonymousAt(record->profile, QStringLiteral("v1/auth/kavoro/qr/") + loginId + QStringLiteral("/cancel"),
                            QJsonObject(), record->snapshot, {});
        }
    }
    if (!stale || record->deliverWhenStale) invokeCallback(record->callback, out.status, out.object);
}

}  // namespace koc::crossnet
