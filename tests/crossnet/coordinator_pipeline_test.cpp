#include <QJsonArray>
#include <thread>

#include "coordinator_fixture.h"
#include "fake_oidc_provider.h"

namespace {

using namespace koc::test;
using koc::crossnet::BackendProfile;
using Mode = FakeCoordinator::Mode;

const QByteArray kSession = QByteArray(42, 'S') + 'A';
const QByteArray kDevice = QByteArray(42, 'D') + 'A';

class LocalPipeline : public CoordinatorFixture {
protected:
    void SetUp() override { start(Mode::LocalHttp); }
};

class CloudPipeline : public CoordinatorFixture {
protected:
    void SetUp() override { start(Mode::CloudFunction); }
};

TEST_F(LocalPipeline, TokensTravelAsHeadersExceptForAnonymousRequests) {
    service_->script = [](const ServiceCall&) { return ServiceAnswer{200, {{"ok", 1}}}; };
    client_->setSessionToken(kSession);
    client_->setDeviceToken(kDevice);
    CallResult a, b, c;
    client_->get("v1/devices", capture(a));
    client_->post("v1/connections", {{"targetDeviceId", "t"}}, capture(b));
    client_->postAnonymous("v1/auth/kavoro/qr", {}, capture(c));
    ASSERT_TRUE(wait(a) && wait(b) && wait(c));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(compact(a.object), R"({"ok":1})");
    ASSERT_EQ(service_->calls.size(), 3);
    for (const ServiceCall& call : service_->calls) {
        const SeenRequest& r = call.request;
        EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
        EXPECT_EQ(r.header("accept"), "application/json");
        EXPECT_EQ(r.header("cache-control"), "no-store");
        const bool anonymous = call.op == "create_qr";
        EXPECT_EQ(r.header("authorization"), anonymous ? QByteArray() : "Bearer " + kSession) << call.op.toStdString();
        EXPECT_EQ(r.header("x-device-token"), anonymous ? QByteArray() : kDevice) << call.op.toStdString();
    }
    EXPECT_EQ(service_->calls[0].request.method, "GET");
    EXPECT_EQ(service_->calls[1].request.method, "POST");
    EXPECT_EQ(service_->calls[1].request.body, R"({"targetDeviceId":"t"})");
    EXPECT_EQ(service_->calls[2].request.body, "{}");
}

TEST_F(LocalPipeline, PathsBelowTheBaseAndRefusedOnes) {
    service_->script = [](const ServiceCall&) { return ServiceAnswer{200, {}}; };
    // Below a base path, with and without the leading slash, with a query.
    BackendProfile p = service_->profile();
    p.endpoint += "api";
    ASSERT_TRUE(client_->setBackendProfile(p, nullptr));
    CallResult a, b;
    client_->get("v1/connections?cursor=7", capture(a));
    client_->get("/v1/connections?cursor=7", capture(b));
    ASSERT_TRUE(wait(a) && wait(b));
    ASSERT_EQ(service_->calls.size(), 2);
    EXPECT_EQ(service_->calls[0].request.target, "/api/v1/connections?cursor=7");
    EXPECT_EQ(service_->calls[1].request.target, "/api/v1/connections?cursor=7");

    for (const char* path : {"v1/../admin", "v1/%2E%2E/admin", "v1/a%23b", "v1/a%40b", "v1/a@b",
                             "/%2Felsewhere", "v1/..%2Fx"}) {
        CallResult r;
        client_->get(path, capture(r));
        EXPECT_EQ(r.calls, 1) << path;  // refused before anything is sent
        EXPECT_EQ(r.status, 0) << path;
        EXPECT_EQ(compact(r.object), R"({"error":"invalid_request"})") << path;
    }
    QTest::qWait(50);
    EXPECT_EQ(service_->calls.size(), 2);
}

TEST_F(LocalPipeline, RepliesArePassedOnNearlyUnchanged) {
    const QByteArray exact = "{\"p\":\"" + QByteArray(1048576 - 8, 'x') + "\"}";
    ASSERT_EQ(exact.size(), 1048576);
    struct Row {
        const char* name;
        FakeResponse answer;
        int status;
        std::string object;
    } rows[] = {
        {"204 without a body", {204, {}}, 204, "{}"},
        {"a JSON array", {200, "[1,2]"}, 200, "{}"},
        {"404 with the service's word", {404, R"({"error":"device_not_found"})"}, 404, R"({"error":"device_not_found"})"},
        {"502 with an HTML page", {502, "<html><body>Bad gateway</body></html>"}, 502, R"({"error":"network_error"})"},
        {"exactly 1 MiB", {200, exact}, 200, ""},
        {"1 MiB and one byte", {200, exact + ' '}, 413, R"({"error":"response_too_large"})"},
        {"a truncated body", {200, R"({"a":)", {}, 100, -1, 0, 0, true}, 200, R"({"error":"network_error"})"},
        {"a truncated body that is whole JSON", {200, R"({"a":1})", {}, 100, -1, 0, 0, true}, 200, R"({"a":1})"},
        {"a slow drip", {200, R"({"dripped":true})", {}, -1, -1, 3, 20}, 200, R"({"dripped":true})"},
    };
    for (const Row& row : rows) {
        service_->script = [&row](const ServiceCall&) { return ServiceAnswer{0, {}, {}, row.answer}; };
        CallResult r;
        client_->get("v1/devices", capture(r));
        ASSERT_TRUE(wait(r)) << row.name;
        EXPECT_EQ(r.status, row.status) << row.name;
        if (row.object.empty()) {
            EXPECT_EQ(r.object.value("p").toString().size(), 1048576 - 8) << row.name;
        } else {
            EXPECT_EQ(compact(r.object), row.object) << row.name;
        }
    }
    // Nothing listens.
    BackendProfile closed = service_->profile();
    closed.endpoint = QStringLiteral("http://127.0.0.1:%1/").arg(freeLoopbackPort());
    ASSERT_TRUE(client_->setBackendProfile(closed, nullptr));
    CallResult refused;
    client_->get("v1/devices", capture(refused));
    ASSERT_TRUE(wait(refused));
    EXPECT_EQ(refused.status, 0);
    EXPECT_EQ(compact(refused.object), R"({"error":"network_error"})");
}

TEST_F(LocalPipeline, StallIsAbortedAtTheTimeLimit) {
    // Headers, then silence: the reply is cut off 15 s after it was sent.
    service_->script = [](const ServiceCall&) { return ServiceAnswer{0, {}, {}, FakeResponse{200, "{}", {}, -1, 0}}; };
    CallResult r;
    client_->get("v1/devices", capture(r));
    QTest::qWait(1000);
    EXPECT_EQ(r.calls, 0);  // still waiting for the body
    ASSERT_TRUE(wait(r, 18000));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(compact(r.object), R"({"error":"network_error"})");
}

TEST_F(LocalPipeline, WrongThreadAndStaleReplies) {
    service_->script = [](const ServiceCall&) {
        return ServiceAnswer{0, {}, {}, FakeResponse{200, R"({"late":true})", {}, -1, -1, 4, 50}};
    };
    CallResult other;
    std::thread t([&] { client_->get("v1/devices", capture(other)); });
    t.join();
    EXPECT_EQ(other.calls, 1);
    EXPECT_EQ(compact(other.object), R"({"error":"wrong_thread"})");

    // A reply that arrives after another backend was applied is dropped.
    CallResult stale;
    client_->get("v1/devices", capture(stale));
    ASSERT_TRUE(QTest::qWaitFor([this] { return !service_->calls.isEmpty(); }, 3000));
    BackendProfile moved = service_->profile();
    moved.endpoint += "v2/";
    ASSERT_TRUE(client_->setBackendProfile(moved, nullptr));
    QTest::qWait(600);
    EXPECT_EQ(stale.calls, 0);
    EXPECT_EQ(service_->calls.size(), 1);
}

// The envelope of a request as sent, and the gateway headers beside it.
TEST_F(CloudPipeline, EnvelopeCarriesTheTokensAndHeadersTheGateway) {
    service_->script = [](const ServiceCall&) { return ServiceAnswer{200, {{"connectionId", "c1"}}}; };
    client_->setSessionToken(kSession);
    client_->setDeviceToken(kDevice);
    CallResult a, b;
    client_->post("v1/connections", {{"targetDeviceId", "t"}}, capture(a));
    ASSERT_TRUE(wait(a));
    client_->postAnonymous("v1/auth/kavoro/qr", {}, capture(b));
    ASSERT_TRUE(wait(b));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(compact(a.object), R"({"connectionId":"c1"})");
    ASSERT_EQ(service_->calls.size(), 2);
    ASSERT_EQ(gateway_->requests().size(), 1);  // the second request used the stored authorization
    const SeenRequest& fetch = gateway_->requests()[0];
    EXPECT_EQ(fetch.method, "GET");
    EXPECT_EQ(fetch.header("accept"), "application/json");
    EXPECT_EQ(fetch.header("cache-control"), "no-store");
    EXPECT_TRUE(fetch.header("authorization").isNull());

    const ServiceCall& first = service_->calls[0];
    EXPECT_EQ(first.request.method, "POST");
    EXPECT_EQ(first.request.target, "/api/fn");
    EXPECT_EQ(first.op, "create_connection");
    EXPECT_EQ(compact(first.args), R"({"targetDeviceId":"t"})");
    EXPECT_EQ(compact(first.auth), "{\"deviceToken\":\"" + kDevice.toStdString() + "\",\"sessionToken\":\"" +
                                       kSession.toStdString() + "\"}");
    EXPECT_EQ(first.envelope.value("protocolVersion"), QJsonValue(1));
    EXPECT_TRUE(first.request.body.startsWith("{\"args\":"));
    const ServiceCall& second = service_->calls[1];
    EXPECT_TRUE(second.auth.isEmpty());
    for (const ServiceCall& call : service_->calls) {
        const SeenRequest& r = call.request;
        EXPECT_EQ(r.header("authorization"), "Bearer gw-bearer.1");
        EXPECT_EQ(r.header("app_id"), "app.1");
        EXPECT_EQ(r.header("client_id"), "client_1");
        EXPECT_EQ(r.header("productid"), "product-1");
        EXPECT_TRUE(r.header("x-device-token").isNull());
        const QString id = call.envelope.value("requestId").toString();
        EXPECT_EQ(id.size(), 22);
        EXPECT_EQ(QByteArray::fromBase64(id.toLatin1(), QByteArray::Base64UrlEncoding).size(), 16);
    }
    EXPECT_NE(first.envelope.value("requestId"), second.envelope.value("requestId"));
}

TEST_F(CloudPipeline, EnvelopeSizeLimitAndUnknownOperations) {
    service_->script = [](const ServiceCall&) { return ServiceAnswer{200, {}}; };
    // An anonymous envelope whose only variable part is one text member.
    const auto envelopeOf = [](qsizetype pad) {
        return QJsonDocument(QJsonObject{{"args", QJsonObject{{"k", QString(pad, 'p')}}},
                                         {"auth", QJsonObject()},
                                         {"op", "create_connection"},
                                         {"protocolVersion", 1},
                                         {"requestId", QString(22, 'r')}})
            .toJson(QJsonDocument::Compact)
            .size();
    };
    const qsizetype overhead = envelopeOf(0);
    CallResult fits, over;
    client_->postAnonymous("v1/connections", {{"k", QString(32768 - overhead, 'p')}}, capture(fits));
    ASSERT_TRUE(wait(fits));
    EXPECT_EQ(fits.status, 200);
    ASSERT_EQ(service_->calls.size(), 1);
    EXPECT_EQ(service_->calls[0].request.body.size(), 32768);
    client_->postAnonymous("v1/connections", {{"k", QString(32769 - overhead, 'p')}}, capture(over));
    EXPECT_EQ(over.calls, 1);
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(compact(over.object), R"({"error":"request_too_large"})");

    CallResult unknown;
    client_->get("v1/nothing/here", capture(unknown));
    EXPECT_EQ(unknown.calls, 1);
    EXPECT_EQ(compact(unknown.object), R"({"error":"unsupported_operation"})");
    QTest::qWait(50);
    EXPECT_EQ(service_->calls.size(), 1);
}

TEST_F(CloudPipeline, RepliesMustBeEnvelopesOfThisRequest) {
    // Each row turns the request's own envelope into the reply.
    using Edit = std::function<QJsonObject(const QString& requestId)>;
    const auto envelope = [](const QString& id, const QJsonObject& extra) {
        QJsonObject e{{"protocolVersion", 1}, {"requestId", id}, {"ok", true}, {"httpStatus", 200}, {"data", QJsonObject{{"v", 1}}}};
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            if (it.value() == QJsonValue("<drop>")) {
                e.remove(it.key());
            } else {
                e.insert(it.key(), it.value());
            }
        }
        return e;
    };
    const auto error = [](const QString& id, int hs, const QJsonObject& err) {
        return QJsonObject{{"protocolVersion", 1}, {"requestId", id}, {"ok", false}, {"httpStatus", hs}, {"error", err}};
    };
    const QJsonValue drop("<drop>");
    struct Row {
        const char* name;
        int http;
        Edit body;
        int status;
        std::string object;
    } rows[] = {
        {"data", 200, [&](const QString& id) { return envelope(id, {}); }, 200, R"({"v":1})"},
        {"data with 201", 200, [&](const QString& id) { return envelope(id, {{"httpStatus", 201}}); }, 201, R"({"v":1})"},
        {"protocolVersion 1.0", 200, [&](const QString& id) { return envelope(id, {{"protocolVersion", 1.0}}); }, 200,
         R"({"v":1})"},
        {"error 404 on 404", 404, [&](const QString& id) { return error(id, 404, {{"code", "not_found"}}); }, 404,
         R"({"error":"not_found"})"},
        {"error 404 on 200", 200, [&](const QString& id) { return error(id, 404, {{"code", "not_found"}}); }, 404,
         R"({"error":"not_found"})"},
        {"error 404 on 500", 500, [&](const QString& id) { return error(id, 404, {{"code", "not_found"}}); }, 502,
         R"({"error":"malformed_response"})"},
        {"unknown code", 404, [&](const QString& id) { return error(id, 404, {{"code", "brand_new"}}); }, 404,
         R"({"error":"server_error_other"})"},
        {"upper-case code", 404, [&](const QString& id) { return error(id, 404, {{"code", "Not_found"}}); }, 502,
         R"({"error":"malformed_response"})"},
        {"second member beside code", 404,
         [&](const QString& id) { return error(id, 404, {{"code", "not_found"}, {"detail", "x"}}); }, 502,
         R"({"error":"malformed_response"})"},
        {"code of 65", 404, [&](const QString& id) { return error(id, 404, {{"code", QString(65, 'a')}}); }, 502,
         R"({"error":"malformed_response"})"},
        {"extra key", 200, [&](const QString& id) { return envelope(id, {{"extra", 1}}); }, 502,
         R"({"error":"malformed_response"})"},
        {"protocolVersion 2", 200, [&](const QString& id) { return envelope(id, {{"protocolVersion", 2}}); }, 502,
         R"({"error":"malformed_response"})"},
        {"protocolVersion \"1\"", 200, [&](const QString& id) { return envelope(id, {{"protocolVersion", "1"}}); }, 502,
         R"({"error":"malformed_response"})"},
        {"httpStatus 200.5", 200, [&](const QString& id) { return envelope(id, {{"httpStatus", 200.5}}); }, 502,
         R"({"error":"malformed_response"})"},
        {"httpStatus 99", 200, [&](const QString& id) { return envelope(id, {{"httpStatus", 99}}); }, 502,
         R"({"error":"malformed_response"})"},
        {"httpStatus 600", 200, [&](const QString& id) { return envelope(id, {{"httpStatus", 600}}); }, 502,
         R"({"error":"malformed_response"})"},
        {"another requestId", 200, [&](const QString&) { return envelope(QString(22, 'z'), {}); }, 502,
         R"({"error":"malformed_response"})"},
        {"ok with an error key", 200, [&](const QString& id) { return envelope(id, {{"error", QJsonValue()}}); }, 502,
         R"({"error":"malformed_response"})"},
        {"ok with httpStatus 404", 200, [&](const QString& id) { return envelope(id, {{"httpStatus", 404}}); }, 502,
         R"({"error":"malformed_response"})"},
        {"ok without data", 200, [&](const QString& id) { return envelope(id, {{"data", drop}}); }, 502,
         R"({"error":"malformed_response"})"},
        {"data an array", 200, [&](const QString& id) { return envelope(id, {{"data", QJsonArray{1}}}); }, 502,
         R"({"error":"malformed_response"})"},
        {"ok a number", 200, [&](const QString& id) { return envelope(id, {{"ok", 1}}); }, 502,
         R"({"error":"malformed_response"})"},
    };
    for (const Row& row : rows) {
        service_->script = [&row](const ServiceCall& call) {
            const QJsonObject body = row.body(call.envelope.value("requestId").toString());
            return ServiceAnswer{0, {}, {}, FakeResponse{row.http, QJsonDocument(body).toJson(QJsonDocument::Compact)}};
        };
        CallResult r;
        client_->get("v1/devices", capture(r));
        ASSERT_TRUE(wait(r)) << row.name;
        EXPECT_EQ(r.status, row.status) << row.name;
        EXPECT_EQ(compact(r.object), row.object) << row.name;
    }
    struct RawRow {
        const char* name;
        FakeResponse answer;
        int status;
        std::string object;
    } raws[] = {
        {"302", {302, "{}", {{"Location", "https://elsewhere.test/"}}}, 502, R"({"error":"redirect_rejected"})"},
        {"HTML page", {502, "<html>Bad gateway</html>"}, 502, R"({"error":"malformed_response"})"},
        {"truncated", {200, R"({"protocolVersion":1)", {}, 500, -1, 0, 0, true}, 502, R"({"error":"malformed_response"})"},
        {"1 MiB and one byte", {200, QByteArray(1048577, ' ')}, 413, R"({"error":"response_too_large"})"},
    };
    for (const RawRow& row : raws) {
        service_->script = [&row](const ServiceCall&) { return ServiceAnswer{0, {}, {}, row.answer}; };
        CallResult r;
        client_->get("v1/devices", capture(r));
        ASSERT_TRUE(wait(r)) << row.name;
        EXPECT_EQ(r.status, row.status) << row.name;
        EXPECT_EQ(compact(r.object), row.object) << row.name;
    }
}

TEST_F(CloudPipeline, GatewayIsUsedOnlyWhereTheSettingsAllowIt) {
    service_->script = [](const ServiceCall&) { return ServiceAnswer{200, {}}; };
    setDevGateway({});
    CallResult off;
    client_->get("v1/devices", capture(off));
    EXPECT_EQ(off.calls, 1);
    EXPECT_EQ(off.status, 503);
    EXPECT_EQ(compact(off.object), R"({"error":"gateway_auth_unavailable"})");
    // An address off this machine, or without its port, is not used either.
    for (const QString& url : {QStringLiteral("http://192.0.2.1:18768/_dev/gateway-bearer"),
                               QStringLiteral("http://127.0.0.1/_dev/gateway-bearer"),
                               QStringLiteral("https://127.0.0.1:18768/_dev/gateway-bearer")}) {
        setDevGateway(url);
        CallResult r;
        client_->get("v1/devices", capture(r));
        EXPECT_EQ(r.status, 503) << url.toStdString();
    }
    QTest::qWait(50);
    EXPECT_TRUE(gateway_->requests().isEmpty());
    EXPECT_TRUE(service_->calls.isEmpty());
}

TEST_F(CloudPipeline, RefusedGatewayAnswers) {
    service_->script = [](const ServiceCall&) { return ServiceAnswer{200, {}}; };
    const auto with = [this](const char* key, const QJsonValue& value) {
        QJsonObject o = gateway_->validAnswer();
        if (value.isUndefined()) {
            o.remove(key);
        } else {
            o.insert(key, value);
        }
        return QJsonDocument(o).toJson(QJsonDocument::Compact);
    };
    struct Row {
        const char* name;
        FakeResponse answer;
    } rows[] = {
        {"seven members", {200, with("extra", 1)}},
        {"five members", {200, with("productId", QJsonValue(QJsonValue::Undefined))}},
        {"fractional lifetime", {200, with("expiresInMs", 60000.5)}},
        {"lifetime as text", {200, with("expiresInMs", "60000")}},
        {"lifetime of a day and a millisecond", {200, with("expiresInMs", 86400001.0)}},
        {"a foreign binding", {200, with("endpointBinding", "https://fn.kavoro.test/api/other")}},
        {"bearer with a space", {200, with("gatewayBearer", "a b")}},
        {"identifier as a number", {200, with("app_id", 5)}},
        {"status 201", {201, with("extra", QJsonValue(QJsonValue::Undefined))}},
        {"16 KiB and one byte", {200, with("pad", QString(16385, 'p'))}},
        {"not JSON", {200, "<html></html>"}},
    };
    for (const Row& row : rows) {
        gateway_->answer = [&row](const SeenRequest&) { return row.answer; };
        CallResult r;
        client_->get("v1/devices", capture(r));
        ASSERT_TRUE(wait(r)) << row.name;
        EXPECT_EQ(r.status, 503) << row.name;
        EXPECT_EQ(compact(r.object), R"({"error":"gateway_auth_unavailable"})") << row.name;
        EXPECT_FALSE(client_->hasValidGatewayAuthorization()) << row.name;
    }
    EXPECT_TRUE(service_->calls.isEmpty());
}

TEST_F(CloudPipeline, RefusalsClearOnlyTheirOwnAuthorization) {
    int refusals = 1;
    service_->script = [&refusals](const ServiceCall&) {
        if (refusals-- > 0) return ServiceAnswer{401, {}, "authentication_required"};
        return ServiceAnswer{200, {}};
    };
    CallResult first;
    client_->get("v1/devices", capture(first));
    ASSERT_TRUE(wait(first));
    EXPECT_EQ(first.status, 401);
    EXPECT_EQ(compact(first.object), R"({"error":"authentication_required"})");
    EXPECT_FALSE(client_->hasValidGatewayAuthorization());
    CallResult second;
    client_->get("v1/devices", capture(second));
    ASSERT_TRUE(wait(second));
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(gateway_->requests().size(), 2);  // a new authorization for the second request

    // A 403 to a request sent under an authorization that was replaced meanwhile leaves the new one.
    service_->script = [](const ServiceCall&) {
        return ServiceAnswer{0, {}, {}, FakeResponse{403, "{}", {}, -1, -1, 1, 200}};
    };
    CallResult slow;
    client_->get("v1/devices", capture(slow));
    ASSERT_TRUE(QTest::qWaitFor([this] { return service_->calls.size() == 3; }, 3000));
    QElapsedTimer now;
    now.start();
    ASSERT_TRUE(client_->applyGatewayAuthorization(service_->profile().endpoint, "replaced", 60000, "a", "b", "c", now));
    ASSERT_TRUE(wait(slow));
    EXPECT_EQ(slow.status, 502);
    EXPECT_TRUE(client_->hasValidGatewayAuthorization());
}

TEST_F(CloudPipeline, TwoFetchesEachResendOnlyTheirRequest) {
    service_->script = [](const ServiceCall& call) { return ServiceAnswer{200, {{"op", call.op}}}; };
    CallResult a, b;
    client_->get("v1/devices", capture(a));
    client_->post("v1/auth/logout", {}, capture(b));
    ASSERT_TRUE(wait(a) && wait(b));
    EXPECT_EQ(gateway_->requests().size(), 2);
    EXPECT_EQ(compact(a.object), R"({"op":"list_devices"})");
    EXPECT_EQ(compact(b.object), R"({"op":"logout"})");
    ASSERT_EQ(service_->calls.size(), 2);
    EXPECT_EQ(service_->callsOf("list_devices").size(), 1);
    EXPECT_EQ(service_->callsOf("logout").size(), 1);
}

TEST_F(CloudPipeline, SignOutDuringAFetchMakesItStale) {
    gateway_->answer = [this](const SeenRequest&) {
        return FakeResponse{200, QJsonDocument(gateway_->validAnswer()).toJson(QJsonDocument::Compact), {}, -1, -1, 40, 50};
    };
    client_->setSessionToken(kSession);
    CallResult stale;
    client_->get("v1/devices", capture(stale));
    ASSERT_TRUE(QTest::qWaitFor([this] { return !gateway_->requests().isEmpty(); }, 3000));
    client_->clearSessionToken();
    ASSERT_TRUE(wait(stale));
    EXPECT_EQ(stale.status, 0);
    EXPECT_EQ(compact(stale.object), R"({"error":"stale_authorization"})");
    // A backend change instead: the request gets nothing at all.
    CallResult dropped;
    client_->get("v1/devices", capture(dropped));
    ASSERT_TRUE(QTest::qWaitFor([this] { return gateway_->requests().size() == 2; }, 3000));
    BackendProfile moved = service_->profile();
    moved.endpoint += "2";
    ASSERT_TRUE(client_->setBackendProfile(moved, nullptr));
    QTest::qWait(800);
    EXPECT_EQ(dropped.calls, 0);
    EXPECT_TRUE(service_->calls.isEmpty());
}

TEST_F(CloudPipeline, LateQrLoginIsCancelledAtTheOldBackend) {
    // The create reply comes slowly; meanwhile the client moves to another backend.
    for (const char* id : {"login-1_A", "login.1"}) {
        SCOPED_TRACE(id);
        service_->calls.clear();
        ASSERT_TRUE(client_->setBackendProfile(service_->profile(), nullptr));
        const QString loginId = QString::fromLatin1(id);
        service_->script = [loginId](const ServiceCall& call) {
            if (call.op != "create_qr") return ServiceAnswer{200, {}};
            ServiceAnswer a{200, {{"loginId", loginId}}};
            a.raw = FakeResponse{200, FakeCoordinator::envelopeFor(call, a), {}, -1, -1, 16, 30};
            return a;
        };
        // An authorization first: a request re-sent after a gateway fetch is never delivered stale.
        CallResult warm;
        client_->get("v1/devices", capture(warm));
        ASSERT_TRUE(wait(warm));
        CallResult created;
        client_->postAnonymous("v1/auth/kavoro/qr", {}, capture(created));
        ASSERT_TRUE(QTest::qWaitFor([this] { return !service_->callsOf("create_qr").isEmpty(); }, 3000));
        const QByteArray bearer = service_->callsOf("create_qr")[0].request.header("authorization");
        ASSERT_TRUE(client_->setBackendProfile({"localHttp", "http://127.0.0.1:1/", 1}, nullptr));
        ASSERT_TRUE(wait(created));  // still delivered: it came from postAnonymous
        EXPECT_EQ(created.object.value("loginId").toString(), loginId);
        const bool cancels = loginId == "login-1_A";
        // Waits out the time a cancel would take when none is expected.
        (void)QTest::qWaitFor([this] { return service_->callsOf("cancel_qr").size() == 1; }, cancels ? 3000 : 400);
        const QList<ServiceCall> cancelled = service_->callsOf("cancel_qr");
        ASSERT_EQ(cancelled.size(), cancels ? 1 : 0);
        if (cancels) {
            EXPECT_EQ(compact(cancelled[0].args), R"({"loginId":"login-1_A"})");
            EXPECT_TRUE(cancelled[0].auth.isEmpty());
            EXPECT_EQ(cancelled[0].request.header("authorization"), bearer);  // the old backend's authorization
        }
    }
}

}  // namespace
