/*
 * Plays the coordinator service and the gateway on local hosts, so that client code can be run
 * against scripted answers. In both modes a request reaches serve, becomes a ServiceCall of the
 * same shape, is recorded in calls and is handed to script, whose answer goes back as bare JSON
 * for REST or inside an envelope for the cloud function. The gateway issues numbered bearers tied
 * to one endpoint binding, and setDevGateway writes its address to the application settings.
 */
#include "fake_coordinator.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrlQuery>

#include "base/settings.h"
#include "base/settings_keys.h"

namespace koc::test {
namespace {

QByteArray json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

struct RestRoute {
    const char* method;
    const char* pattern;  // with (...) for the one path id
    const char* op;
    const char* idName;
};

// Patterns are anchored at both ends and an id cannot contain a slash, so a path fits at most one
// pattern and the order of rows does not matter: qr/abc/cancel cannot be taken for a poll of
// "abc/cancel".
const RestRoute kRoutes[] = {
    {"POST", "^/v1/auth/kavoro/qr$", "create_qr", nullptr},
    {"POST", "^/v1/auth/kavoro/qr/([^/]+)/cancel$", "cancel_qr", "loginId"},
    {"GET", "^/v1/auth/kavoro/qr/([^/]+)$", "poll_qr", "loginId"},
    {"POST", "^/v1/auth/logout$", "logout", nullptr},
    {"POST", "^/v1/devices$", "register_device", nullptr},
    {"GET", "^/v1/devices$", "list_devices", nullptr},
    {"POST", "^/v1/devices/([^/]+)/heartbeat$", "heartbeat", "deviceId"},
    {"POST", "^/v1/connections$", "create_connection", nullptr},
    {"POST", "^/v1/connections/([^/]+)/cancel$", "cancel_connection", "connectionId"},
    {"GET", "^/v1/connections/([^/]+)/signals$", "get_signals", "connectionId"},
    {"GET", "^/v1/connections/([^/]+)$", "get_connection", "connectionId"},
};

// The REST request as an operation with the envelope's args, read independently of the client.
ServiceCall restCall(const SeenRequest& r) {
    ServiceCall call;
    call.request = r;
    // The target has no scheme or host, so a dummy pair is put in front to let QUrl split path and
    // query.
    const QUrl url = QUrl::fromEncoded("http://x" + r.target);
    const QString path = url.path(QUrl::FullyDecoded);
    for (const RestRoute& route : kRoutes) {
        if (r.method != route.method) continue;
        const QRegularExpressionMatch m = QRegularExpression(QLatin1String(route.pattern)).match(path);
        if (!m.hasMatch()) continue;
        call.op = QLatin1String(route.op);
        // Args are filled in the order body, path id, query, and insert replaces an existing key,
        // so the later source wins. A body that is not a JSON object counts as empty.
        call.args = QJsonDocument::fromJson(r.body).object();
        if (route.idName != nullptr) call.args.insert(QLatin1String(route.idName), m.captured(1));
        for (const auto& item : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
            if (item.first == QLatin1String("after")) {
                // Stored as a number, as the envelope form has it: after=5 becomes 5, and text
                // that is no number becomes 0.
                call.args.insert(item.first, item.second.toLongLong());
            } else {
                call.args.insert(item.first, item.second);
            }
        }
        break;
    }
    const QByteArray bearer = r.header("authorization");
    if (bearer.startsWith("Bearer ")) call.auth.insert("sessionToken", QString::fromUtf8(bearer.mid(7)));
    // Tests for null and not for empty, so an empty but non-null value is still recorded. Without
    // the header the key is absent.
    if (!r.header("x-device-token").isNull()) call.auth.insert("deviceToken", QString::fromUtf8(r.header("x-device-token")));
    return call;
}

}  // namespace

FakeCoordinator::FakeCoordinator(Mode mode) : mode_(mode) {
    if (mode == Mode::LocalHttp) {
        host_ = std::make_unique<FakeHttpsHost>(FakeHttpsHost::PlainHttp{});
    } else {
        host_ = std::make_unique<FakeHttpsHost>(QStringList{kCloudHost});
    }
    // Every path of the REST table, and the envelope endpoint.
    const QString host = mode == Mode::LocalHttp ? QStringLiteral("127.0.0.1") : QString(kCloudHost);
    // The handler keeps a plain this, so the fake must stay at one address for as long as host_
    // can call it.
    auto handler = [this](const SeenRequest& r) { return serve(r); };
    if (mode == Mode::CloudFunction) {
        host_->handle(host, "/api/fn", handler);
        return;
    }
    // REST paths contain ids that are not known in advance, so everything is caught here and
    // sorted out by restCall; the cloud function has a single fixed path.
    host_->setCatchAll(handler);
}

// In local mode the port is read from the host itself, so the profile fits this instance alone.
koc::crossnet::BackendProfile FakeCoordinator::profile() const {
    koc::crossnet::BackendProfile p;
    if (mode_ == Mode::LocalHttp) {
        p.backendMode = QStringLiteral("localHttp");
        p.endpoint = QStringLiteral("http://127.0.0.1:%1/").arg(host_->serverPort());
    } else {
        p.backendMode = QStringLiteral("cloudFunction");
        p.endpoint = QStringLiteral("https://%1/api/fn").arg(kCloudHost);
    }
    return p;
}

QList<ServiceCall> FakeCoordinator::callsOf(const QString& op) const {
    QList<ServiceCall> out;
    for (const ServiceCall& c : calls) {
        if (c.op == op) out << c;
    }
    return out;
}

// requestId is echoed from the request so that the reply can be matched to it. If the request had
// none, the value is undefined and QJsonObject leaves the key out.
QByteArray FakeCoordinator::envelopeFor(const ServiceCall& call, const ServiceAnswer& answer) {
    QJsonObject e{{"protocolVersion", 1},
                  {"requestId", call.envelope.value("requestId")},
                  {"httpStatus", answer.status}};
    // The error code alone decides ok, not the status: status 500 with an empty code still gives
    // ok true and data.
    if (answer.errorCode.isEmpty()) {
        e.insert("ok", true);
        e.insert("data", answer.data);
    } else {
        e.insert("ok", false);
        e.insert("error", QJsonObject{{"code", answer.errorCode}});
    }
    return json(e);
}

FakeResponse FakeCoordinator::serve(const SeenRequest& r) {
    ServiceCall call;
    if (mode_ == Mode::LocalHttp) {
        call = restCall(r);
    } else {
        call.request = r;
        call.envelope = QJsonDocument::fromJson(r.body).object();
        call.op = call.envelope.value("op").toString();
        call.args = call.envelope.value("args").toObject();
        call.auth = call.envelope.value("auth").toObject();
    }
    // Recorded before script runs, so a script that looks at calls already finds the current
    // request there.
    calls << call;
    const ServiceAnswer answer = script ? script(call) : ServiceAnswer{404, {}, "not_found"};
    // A raw answer skips both the JSON body and the envelope, which lets a test send replies that
    // break the format.
    if (answer.raw) return *answer.raw;
    if (mode_ == Mode::LocalHttp) {
        const QJsonObject body = answer.errorCode.isEmpty() ? answer.data : QJsonObject{{"error", answer.errorCode}};
        return FakeResponse{answer.status, json(body), {{"Content-Type", "application/json"}}};
    }
    // The envelope rides on the same HTTP status as its own, as the service sends it.
    return FakeResponse{answer.status, envelopeFor(call, answer), {{"Content-Type", "application/json"}}};
}

FakeGateway::FakeGateway(const QString& binding) : binding_(binding), host_(FakeHttpsHost::PlainHttp{}) {
    host_.handle("127.0.0.1", "/_dev/gateway-bearer", [this](const SeenRequest& r) {
        // A custom answer returns before the counter, so bearersIssued counts just the standard
        // replies.
        if (answer) return answer(r);
        // Raised before the answer is built, so the first bearer issued ends in .1.
        ++bearersIssued;
        return FakeResponse{200, json(validAnswer())};
    });
}

QString FakeGateway::url() const { return QStringLiteral("http://127.0.0.1:%1/_dev/gateway-bearer").arg(port()); }

// Does not count by itself: called directly, it repeats the number of the last bearer issued, or 0
// before the first. The identifiers use a dot, an underscore and a dash, all allowed in gateway
// identifiers.
QJsonObject FakeGateway::validAnswer(qint64 expiresInMs) const {
    return {{"gatewayBearer", QStringLiteral("gw-bearer.%1").arg(bearersIssued)},
            {"expiresInMs", double(expiresInMs)},
            {"app_id", "app.1"},
            {"client_id", "client_1"},
            {"productId", "product-1"},
            {"endpointBinding", binding_}};
}

// An empty url switches the gateway off but leaves the stored address as it was. sync writes the
// values out at once, so settings objects opened afterwards can read them.
void setDevGateway(const QString& url) {
    const auto settings = koc::openAppSettings();
    settings->setValue(QLatin1String(koc::settingskey::kCrossnetDevGatewayEnabled), !url.isEmpty());
    if (!url.isEmpty()) settings->setValue(QLatin1String(koc::settingskey::kCrossnetDevGatewayUrl), url);
    settings->sync();
}

}  // namespace koc::test
