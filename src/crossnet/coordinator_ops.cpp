/*
 * Translates a REST method, path and body into an operation name and a JSON object of args.
 * opForRestPath parses the path as a URL, compares its decoded path with the fixed ones, and hands
 * what follows a known prefix to the matcher for QR logins, devices or connections. The matchers
 * write into its local results, which reach the caller only after a match. The remaining functions
 * check query keys, error codes and identifiers, or put a connection id into a body. No state is
 * kept between calls apart from constant lookup tables.
 */
#include "crossnet/coordinator_ops.h"

#include <QUrl>

namespace koc::crossnet {
namespace {

constexpr quint64 kMaxSafeInteger = 9007199254740991ULL;  // 2^53 - 1: exact in a JSON number

// A bare trailing "?" carries no items, so "/healthz?" passes just like "/healthz".
bool hasNoItems(const QUrlQuery& q) { return q.isEmpty(); }

// Rows 3 and 4: the QR login's poll and cancel.
bool matchQr(const QByteArray& method, const QString& rest, const QUrlQuery& q, QString& op, QJsonObject& args) {
    const bool cancel = rest.endsWith(QLatin1String("/cancel"));
    // "/cancel" is 7 characters, so "abc/cancel" leaves "abc". A rest of "cancel" has no slash and
    // is therefore a login id of that name.
    const QString loginId = cancel ? rest.left(rest.size() - 7) : rest;
    // The id must be a single segment: "a/b" is refused here, and so is "/cancel", which leaves an
    // empty id.
    if (loginId.isEmpty() || loginId.contains(QLatin1Char('/')) || !hasNoItems(q)) return false;
    if (cancel && method == "POST") {
        op = QStringLiteral("cancel_qr");
    } else if (!cancel && method == "GET") {
        op = QStringLiteral("poll_qr");
    } else {
        return false;
    }
    args = QJsonObject{{QStringLiteral("loginId"), loginId}};
    return true;
}

// Rows 10 and 11: a device's heartbeat and its removal. The device id must be one segment.
bool matchDevice(const QByteArray& method, const QString& rest, const QUrlQuery& q, QString& op, QJsonObject& args) {
    if (!hasNoItems(q)) return false;
    QString deviceId;
    if (method == "POST" && rest.endsWith(QLatin1String("/heartbeat"))) {
        // "/heartbeat" is 10 characters, so "dev1/heartbeat" leaves "dev1".
        deviceId = rest.left(rest.size() - 10);
        op = QStringLiteral("heartbeat");
    } else if (method == "DELETE") {
        deviceId = rest;
        op = QStringLiteral("delete_device");
    } else {
        return false;
    }
    // Runs after both branches, so a DELETE of "dev1/heartbeat" is refused for its slash. `op` is
    // already set by then, which is harmless because the caller discards it on false.
    if (deviceId.isEmpty() || deviceId.contains(QLatin1Char('/'))) return false;
    args = QJsonObject{{QStringLiteral("deviceId"), deviceId}};
    return true;
}

// Rows 13 to 19: the connections below /v1/connections/.
bool matchConnection(const QByteArray& method, const QString& rest, const QUrlQuery& q, const QJsonObject& b,
                     QString& op, QJsonObject& args) {
    // "incoming" takes the place of a connection id here. A GET that fails this test because of
    // its query falls through, but the last check below demands the same single deviceId, so it
    // cannot end up as get_connection.
    if (rest == QLatin1String("incoming") && method == "GET" &&
        hasOnlyAllowedQueryKeys(q, {QStringLiteral("deviceId")}) && q.hasQueryItem(QStringLiteral("deviceId"))) {
        const QString deviceId = q.queryItemValue(QStringLiteral("deviceId"));
        if (deviceId.isEmpty()) return false;
        op = QStringLiteral("incoming");
        args = QJsonObject{{QStringLiteral("deviceId"), deviceId}};
        return true;
    }
    const qsizetype slash = rest.indexOf(QLatin1Char('/'));
    const QString connectionId = slash < 0 ? rest : rest.left(slash);
    // The suffix keeps its slash: "c1/signals" gives "c1" and "/signals", while "c1" gives an
    // empty suffix. Deeper paths such as "c1/signals/x" keep "/signals/x", which equals no known
    // suffix.
    const QString suffix = slash < 0 ? QString() : rest.mid(slash);
    if (connectionId.isEmpty()) return false;
    if (method == "POST" && hasNoItems(q)) {
        static const QHash<QString, QString> kPosts{{QStringLiteral("/decision"), QStringLiteral("decide")},
                                                    {QStringLiteral("/established"), QStringLiteral("established")},
                                                    {QStringLiteral("/cancel"), QStringLiteral("cancel_connection")},
                                                    {QStringLiteral("/signals"), QStringLiteral("post_signal")}};
        // The whole suffix must equal a key, so a POST to the bare connection (empty suffix) finds
        // nothing and is refused.
        const auto it = kPosts.constFind(suffix);
        if (it == kPosts.cend()) return false;
        op = it.value();
        // The id from the path replaces any "connectionId" in the body, so the two cannot
        // disagree.
        args = withConnectionId(b, connectionId);
        return true;
    }
    // Also refuses a POST that carried query items, since it skipped the block above.
    if (method != "GET") return false;
    const QString deviceId = q.queryItemValue(QStringLiteral("deviceId"));
    if (suffix == QLatin1String("/signals")) {
        if (!hasOnlyAllowedQueryKeys(q, {QStringLiteral("deviceId"), QStringLiteral("after")}) || deviceId.isEmpty()) {
            return false;
        }
        QString afterText = q.queryItemValue(QStringLiteral("after"), QUrl::FullyDecoded);
        // A missing or empty "after" means 0, so a first read needs no cursor.
        if (afterText.isEmpty()) afterText = QStringLiteral("0");
        bool ok = false;
        const quint64 after = afterText.toULongLong(&ok, 10);
        // `ok` is false for text that is no decimal number or exceeds 64 bits. 9007199254740991
        // passes and 9007199254740992 is refused, which also keeps the qint64 conversion below
        // from changing the value.
        if (!ok || after > kMaxSafeInteger) return false;
        op = QStringLiteral("get_signals");
        args = QJsonObject{{QStringLiteral("connectionId"), connectionId},
                           {QStringLiteral("deviceId"), deviceId},
                           {QStringLiteral("after"), qint64(after)}};
        return true;
    }
    // Only a GET of the bare connection is left. "c1/" is refused because its suffix is "/", not
    // empty.
    if (!suffix.isEmpty() || !hasOnlyAllowedQueryKeys(q, {QStringLiteral("deviceId")}) || deviceId.isEmpty()) {
        return false;
    }
    op = QStringLiteral("get_connection");
    args = QJsonObject{{QStringLiteral("connectionId"), connectionId}, {QStringLiteral("deviceId"), deviceId}};
    return true;
}

}  // namespace

// For example, GET "v1/connections/c1/signals?deviceId=d1&after=5" gives get_signals with
// connectionId "c1", deviceId "d1" and after 5.
bool opForRestPath(const QByteArray& method, const QString& path, const QJsonObject* body, QString& op,
                   QJsonObject& args) {
    const QString p = path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path;
    const QUrl url(p, QUrl::TolerantMode);
    if (!url.isValid() || !url.scheme().isEmpty() || !url.userInfo().isEmpty() || url.hasFragment()) return false;
    // Full decoding turns "%2F" into "/", so an encoded slash inside an id counts as a separator
    // and the matchers' segment checks see it.
    const QString P = url.path(QUrl::FullyDecoded);
    const QUrlQuery q(url);
    const QJsonObject b = body != nullptr ? *body : QJsonObject();
    // Several branches set a name before or without a match, so the results are gathered in
    // locals. Writing to `op` and `args` directly would break the promise to leave them alone on
    // false.
    QString o;
    QJsonObject a;
    bool matched = false;

    // The closing slash keeps "/v1/devicesx" from matching. "/v1/devices/" does match but leaves
    // an empty rest, which the matcher refuses.
    const QLatin1String qrPrefix("/v1/auth/kavoro/qr/");
    const QLatin1String devicePrefix("/v1/devices/");
    const QLatin1String connectionPrefix("/v1/connections/");
    if (P == QLatin1String("/healthz")) {
        matched = method == "GET" && hasNoItems(q);
        o = QStringLiteral("health");
    } else if (P == QLatin1String("/v1/auth/kavoro/qr")) {
        matched = method == "POST" && hasNoItems(q);
        o = QStringLiteral("create_qr");
    } else if (P.startsWith(qrPrefix)) {
        matched = matchQr(method, P.mid(qrPrefix.size()), q, o, a);
    } else if (P == QLatin1String("/v1/auth/kavoro/native/start")) {
        matched = method == "POST" && hasNoItems(q);
        // `a` stays empty here, as for health and create_qr, so a body passed with these
        // operations is dropped.
        o = QStringLiteral("start_native");
    } else if (P == QLatin1String("/v1/auth/kavoro/native/complete") || P == QLatin1String("/v1/auth/logout") ||
               P == QLatin1String("/v1/connections")) {
        matched = method == "POST" && hasNoItems(q);
        // Each of the three paths has its own ending and create_connection is the fallback. A
        // fourth path added to the condition needs its own case here, or it would get that name.
        o = P.endsWith(QLatin1String("complete"))  ? QStringLiteral("complete_native")
            : P.endsWith(QLatin1String("logout")) ? QStringLiteral("logout")
                                                   : QStringLiteral("create_connection");
        a = b;
    } else if (P == QLatin1String("/v1/devices")) {
        matched = hasNoItems(q) && (method == "POST" || method == "GET");
        o = method == "POST" ? QStringLiteral("register_device") : QStringLiteral("list_devices");
        // Only registration forwards the body; list_devices has empty args even when a body is
        // given.
        if (method == "POST") a = b;
    } else if (P.startsWith(devicePrefix)) {
        matched = matchDevice(method, P.mid(devicePrefix.size()), q, o, a);
    } else if (P.startsWith(connectionPrefix)) {
        matched = matchConnection(method, P.mid(connectionPrefix.size()), q, b, o, a);
    }
    if (!matched) return false;
    op = o;
    args = a;
    return true;
}

// An empty query passes, so a caller that needs a key must test for it separately. With "deviceId"
// allowed, "deviceId=a&deviceId=b" fails on the second item.
bool hasOnlyAllowedQueryKeys(const QUrlQuery& query, const QSet<QString>& allowed) {
    QSet<QString> seen;
    for (const auto& item : query.queryItems()) {
        if (!allowed.contains(item.first) || seen.contains(item.first)) return false;
        seen.insert(item.first);
    }
    return true;
}

// `body` is taken by value, so the insert leaves the caller's object unchanged.
QJsonObject withConnectionId(QJsonObject body, const QString& connectionId) {
    body.insert(QStringLiteral("connectionId"), connectionId);
    return body;
}

bool isKnownErrorCode(const QString& code) {
    // Built once, on first use; a function-local static is safe when first uses race.
    static const QSet<QString> kCodes{
        "authentication_required", "session_expired", "device_authentication_required", "device_not_found",
        "device_offline", "device_ownership_mismatch", "target_device_required", "vavezoz_target_required",
        "invalid_request", "invalid_device", "invalid_name", "invalid_decision", "invalid_signal",
        "invalid_candidate", "invalid_cursor", "connection_not_found", "connection_not_approved",
        "connection_not_pending", "invalid_answer", "invalid_offer_generation", "stale_generation",
        "signal_too_large", "candidate_limit", "signal_limit", "connection_capacity_reached", "session_limit",
        "request_too_large", "invalid_mid", "invalid_login_response", "login_expired", "login_cancelled",
        "rate_limited", "idempotency_conflict", "internal_error", "not_found", "server_busy", "provider_error",
        "unsupported_operation", "redirect_rejected"};
    return kCodes.contains(code);
}

bool isValidServiceId(const QString& id) {
    if (id.isEmpty() || id.size() > 128) return false;
    for (QChar c : id) {
        // Explicit ASCII ranges are used because Qt's own letter and digit tests also accept other
        // scripts. '/', '?', '%' and '.' all fail.
        const char16_t u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' ||
                        u == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace koc::crossnet
