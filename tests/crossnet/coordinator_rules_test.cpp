/*
 * Checks, without starting a server, what the crossnet client code accepts and how the client's
 * state moves. Most tests walk a table of rows, where a null expected string marks input that must
 * be refused or, for profiles, a row without an error, and the failure message prints the row it
 * came from. The tests on a CoordinatorClient are sequences instead: they compare generation
 * counters with values read earlier, and later steps rely on the tokens, endpoint or authorization
 * that earlier steps left behind, so their statements cannot be reordered.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QThread>

#include "crossnet/coordinator_client.h"
#include "crossnet/coordinator_ops.h"
#include "crossnet/kavoro_account_provider.h"

namespace {

using namespace koc::crossnet;

// QJsonObject keeps its keys sorted, so the compact text is the same whatever the order of
// insertion. Expected strings must therefore list keys alphabetically: name and connectionId come
// out as {"connectionId":"theirs","name":"pc"}.
std::string text(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(); }

// Expected when the mode is not spelled exactly as known or the version is not 1, even if the
// address itself is fine. Both messages are compared in full, so a change of wording has to be
// made here too.
const char kInvalidConfig[] = "协调服务配置无效";
// One message covers every refused address: plain HTTP to another host, a missing host, another
// scheme, user information, and a query or fragment mark even with nothing after it.
const char kAddressRule[] = "云函数必须使用完整 HTTPS 地址；本地 HTTP 仅允许回环地址";

TEST(BackendProfileRules, ModesAndAddresses) {
    struct Row {
        const char* mode;
        const char* endpoint;
        int version;
        const char* error;  // nullptr: valid
    } rows[] = {
        {"localHttp", "", 1, nullptr},
        {"cloudFunction", "   ", 1, nullptr},
        {"localHttp", "http://localhost:8080/api", 1, nullptr},
        {"localHttp", "HTTP://LocalHost/", 1, nullptr},
        {"localHttp", "http://127.0.0.1:9/", 1, nullptr},
        {"localHttp", "http://[::1]:9/", 1, nullptr},
        {"localHttp", "https://192.168.1.2/", 1, nullptr},
        {"localHttp", "http://192.168.1.2/", 1, kAddressRule},
        {"localHttp", "http://127.0.0.1.evil.test/", 1, kAddressRule},
        {"cloudFunction", "http://127.0.0.1/", 1, kAddressRule},
        {"cloudFunction", "https://127.0.0.1/fn", 1, nullptr},
        {"cloudFunction", "https://user@fn.test/", 1, kAddressRule},
        {"localHttp", "https://fn.test/?", 1, kAddressRule},
        {"localHttp", "https://fn.test/#", 1, kAddressRule},
        {"cloudFunction", "https:///path", 1, kAddressRule},
        {"cloudFunction", "ftp://fn.test/", 1, kAddressRule},
        {"localHttp", "https://fn.test/", 2, kInvalidConfig},
        {"LocalHttp", "https://fn.test/", 1, kInvalidConfig},
    };
    for (const Row& row : rows) {
        BackendProfile p{row.mode, row.endpoint, row.version};
        // Starts empty for each row, so a valid row also proves that validate leaves no message
        // behind. Null and empty strings compare equal in Qt, so the check does not tell them
        // apart.
        QString error;
        EXPECT_EQ(p.validate(&error), row.error == nullptr) << row.mode << " " << row.endpoint;
        EXPECT_EQ(error, row.error == nullptr ? QString() : QString::fromUtf8(row.error)) << row.endpoint;
    }
}

// Follows one client through accepted, repeated and refused profiles. The generation counters show
// whether a call really changed something, which the returned bool cannot: it is true for an
// unchanged profile as well.
TEST(CoordinatorProfile, ChangesDropTokensAndMoveTheBackend) {
    CoordinatorClient client;
    EXPECT_FALSE(client.isConfigured());
    // The spaces around the endpoint are deliberate: the later call without them must count as the
    // same profile, so the address has to be trimmed before it is compared. ASSERT stops the test
    // here because all later steps need a configured client.
    ASSERT_TRUE(client.setBackendProfile({"localHttp", " http://localhost:8080/api ", 1}, nullptr));
    EXPECT_TRUE(client.isConfigured());
    // Baselines are read after the first setup, so the checks below speak of steps and do not
    // depend on the values the counters start from.
    const quint64 backend = client.backendGeneration();
    const quint64 credentials = client.credentialGeneration();

    client.setSessionToken("s");
    EXPECT_EQ(client.credentialGeneration(), credentials + 2);  // cleared, then set
    client.clearDeviceToken();                                  // empty already: still counts
    EXPECT_EQ(client.credentialGeneration(), credentials + 3);

    // The same profile, with spaces: nothing moves.
    EXPECT_TRUE(client.setBackendProfile({"localHttp", "http://localhost:8080/api", 1}, nullptr));
    EXPECT_EQ(client.backendGeneration(), backend);
    EXPECT_TRUE(client.hasSessionToken());

    // Refused: everything stays.
    QString error;
    EXPECT_FALSE(client.setBackendProfile({"localHttp", "http://10.0.0.1/", 1}, &error));
    EXPECT_EQ(error, QString::fromUtf8(kAddressRule));
    EXPECT_TRUE(client.hasSessionToken());
    EXPECT_EQ(client.backendGeneration(), backend);

    // Only the mode changes: one step of the backend, tokens and authorization gone.
    const quint64 authorization = client.authorizationGeneration();
    // This call changes mode and endpoint together, the next one the mode alone. The backend ends
    // at +2, one step per call; counting changed fields would give 3.
    EXPECT_TRUE(client.setBackendProfile({"cloudFunction", "https://fn.test/x", 1}, nullptr));
    EXPECT_TRUE(client.setBackendProfile({"localHttp", "https://fn.test/x", 1}, nullptr));
    EXPECT_EQ(client.backendGeneration(), backend + 2);
    EXPECT_FALSE(client.hasSessionToken());
    // No gateway authorization was ever stored in this test, yet the counter moves: dropping one
    // counts even when there is none, as with the empty device token above.
    EXPECT_EQ(client.authorizationGeneration(), authorization + 2);
    // A trailing slash is another endpoint.
    EXPECT_TRUE(client.setBackendProfile({"localHttp", "https://fn.test/x/", 1}, nullptr));
    EXPECT_EQ(client.backendGeneration(), backend + 3);
    // A blank endpoint is accepted and is the way to switch the client off, so the call returns
    // true although isConfigured turns false.
    EXPECT_TRUE(client.setBackendProfile({"localHttp", "  ", 1}, nullptr));
    EXPECT_FALSE(client.isConfigured());
}

// A path must match as a whole. The leading slash may be missing, but a full URL, a second leading
// slash, a fragment or an unexpected query parameter leads to no operation. Ids must be one
// non-empty segment after decoding, so a%2Fb is refused just like a/b.
TEST(CoordinatorOps, RestPathsToOperations) {
    // Carries a connectionId of its own to show which value wins. /v1/connections keeps "theirs",
    // while /v1/connections/c1/decision yields c1, so the id in the path replaces the one in the
    // body. Operations that expect {} or just a path id drop the body altogether.
    const QJsonObject body{{"name", "pc"}, {"connectionId", "theirs"}};
    // The rows for after mark its range. It defaults to 0 when absent, and 9007199254740991, which
    // is 2^53 - 1, is the last value accepted; beyond it neighbouring integers are no longer
    // distinct in a JSON number held as a double. One more, a negative number or text refuses the
    // whole request instead of falling back to 0.
    struct Row {
        const char* method;
        const char* path;
        const char* op;    // nullptr: no operation
        const char* args;  // compact JSON
    } rows[] = {
        {"GET", "/healthz", "health", "{}"},
        {"GET", "/healthz?probe=1", nullptr, nullptr},
        {"POST", "/healthz", nullptr, nullptr},
        {"POST", "v1/auth/kavoro/qr", "create_qr", "{}"},
        {"POST", "/v1/auth/kavoro/qr/abc/cancel", "cancel_qr", R"({"loginId":"abc"})"},
        {"GET", "/v1/auth/kavoro/qr/abc/cancel", nullptr, nullptr},
        {"GET", "/v1/auth/kavoro/qr/abc", "poll_qr", R"({"loginId":"abc"})"},
        {"POST", "/v1/auth/kavoro/qr/abc", nullptr, nullptr},
        {"GET", "/v1/auth/kavoro/qr/", nullptr, nullptr},
        {"GET", "/v1/auth/kavoro/qr/a/b", nullptr, nullptr},
        {"GET", "/v1/auth/kavoro/qr/a%2Fb", nullptr, nullptr},
        {"POST", "/v1/auth/kavoro/native/start", "start_native", "{}"},
        {"POST", "/v1/auth/kavoro/native/complete", "complete_native", R"({"connectionId":"theirs","name":"pc"})"},
        {"POST", "/v1/auth/logout", "logout", R"({"connectionId":"theirs","name":"pc"})"},
        {"POST", "v1/devices", "register_device", R"({"connectionId":"theirs","name":"pc"})"},
        {"GET", "/v1/devices", "list_devices", "{}"},
        {"GET", "/v1/devices?x=1", nullptr, nullptr},
        {"POST", "/v1/devices/d1/heartbeat", "heartbeat", R"({"deviceId":"d1"})"},
        // A device id must be one segment, as every other id of a path.
        {"POST", "/v1/devices//heartbeat", nullptr, nullptr},
        {"POST", "/v1/devices/a/b/heartbeat", nullptr, nullptr},
        {"DELETE", "/v1/devices/d1", "delete_device", R"({"deviceId":"d1"})"},
        {"DELETE", "/v1/devices/", nullptr, nullptr},
        {"DELETE", "/v1/devices/a/b", nullptr, nullptr},
        {"POST", "/v1/connections", "create_connection", R"({"connectionId":"theirs","name":"pc"})"},
        {"GET", "/v1/connections/incoming?deviceId=d", "incoming", R"({"deviceId":"d"})"},
        {"GET", "/v1/connections/incoming", nullptr, nullptr},
        {"GET", "/v1/connections/incoming?deviceId=", nullptr, nullptr},
        {"GET", "/v1/connections/incoming?deviceId=d&deviceId=e", nullptr, nullptr},
        {"GET", "/v1/connections/incoming?deviceId=d&x=1", nullptr, nullptr},
        {"POST", "/v1/connections/c1/decision", "decide", R"({"connectionId":"c1","name":"pc"})"},
        {"POST", "/v1/connections/c1/established", "established", R"({"connectionId":"c1","name":"pc"})"},
        {"POST", "/v1/connections/c1/cancel", "cancel_connection", R"({"connectionId":"c1","name":"pc"})"},
        {"POST", "/v1/connections/c1/signals", "post_signal", R"({"connectionId":"c1","name":"pc"})"},
        {"GET", "/v1/connections/c1/signals?deviceId=d", "get_signals", R"({"after":0,"connectionId":"c1","deviceId":"d"})"},
        {"GET", "/v1/connections/c1/signals?deviceId=d&after=9007199254740991", "get_signals",
         R"({"after":9007199254740991,"connectionId":"c1","deviceId":"d"})"},
        {"GET", "/v1/connections/c1/signals?deviceId=d&after=9007199254740992", nullptr, nullptr},
        {"GET", "/v1/connections/c1/signals?deviceId=d&after=-1", nullptr, nullptr},
        {"GET", "/v1/connections/c1/signals?deviceId=d&after=abc", nullptr, nullptr},
        {"GET", "/v1/connections/c1/signals/x?deviceId=d", nullptr, nullptr},
        {"GET", "/v1/connections/c1?deviceId=d", "get_connection", R"({"connectionId":"c1","deviceId":"d"})"},
        {"GET", "/v1/connections/c1?deviceId=d&after=5", nullptr, nullptr},
        {"GET", "/v1/connections//x?deviceId=d", nullptr, nullptr},
        {"GET", "/v1/devices#x", nullptr, nullptr},
        {"GET", "//user@host/v1/devices", nullptr, nullptr},
        {"GET", "https://fn.test/v1/devices", nullptr, nullptr},
        {"PUT", "/v1/devices", nullptr, nullptr},
    };
    for (const Row& row : rows) {
        // Both outputs start with marker values. A refused path must leave op as it was, and a
        // match must replace args completely, since a leftover "unchanged" key would show up in
        // the compared text.
        QString op = "unchanged";
        QJsonObject args{{"unchanged", true}};
        // The body is passed for GET rows too, so the {} expected from list_devices proves that it
        // is ignored there.
        const bool matched = opForRestPath(row.method, row.path, &body, op, args);
        EXPECT_EQ(matched, row.op != nullptr) << row.method << " " << row.path;
        if (row.op != nullptr) {
            EXPECT_EQ(op, row.op) << row.path;
            EXPECT_EQ(text(args), row.args) << row.path;
        } else {
            EXPECT_EQ(op, "unchanged") << row.path;
        }
    }
    // No body counts as {}.
    QString op;
    QJsonObject args;
    // create_connection copies its body, so a null pointer matters here: it has to give empty args
    // and not a refusal.
    ASSERT_TRUE(opForRestPath("POST", "v1/connections", nullptr, op, args));
    EXPECT_TRUE(args.isEmpty());
}

// Error codes are matched exactly, including case. The identifier rows take one string through
// both validators, because the two accept different characters.
TEST(CoordinatorOps, ErrorCodesAndIdentifiers) {
    EXPECT_TRUE(isKnownErrorCode("rate_limited"));
    EXPECT_TRUE(isKnownErrorCode("redirect_rejected"));
    EXPECT_FALSE(isKnownErrorCode("Rate_limited"));
    EXPECT_FALSE(isKnownErrorCode("server_error_other"));
    EXPECT_FALSE(isKnownErrorCode(""));

    // In these rows the validators differ only on the dot: a.b and even .. pass as gateway
    // identifiers but not as service ids. Both accept 128 characters and refuse 129, the empty
    // string and letters outside ASCII.
    struct Row {
        QString id;
        bool service;  // isValidServiceId
        bool gateway;  // isValidGatewayIdentifier
    } rows[] = {
        {"abc-DEF_123", true, true},
        {QString(128, 'a'), true, true},
        {QString(129, 'a'), false, false},
        {"", false, false},
        {"a.b", false, true},
        {"a/b", false, false},
        {"a b", false, false},
        {"a+b", false, false},
        {"..", false, true},
        {QString::fromUtf8("é"), false, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(isValidServiceId(row.id), row.service) << row.id.toStdString();
        EXPECT_EQ(isValidGatewayIdentifier(row.id), row.gateway) << row.id.toStdString();
    }
    // A bearer token has 1 to 8192 characters from '!' to '~', the visible ASCII range without the
    // space. Both ends are tested: '~' is 0x7e and passes, 0x7f is one further and fails.
    EXPECT_TRUE(isValidBearerToken(QByteArray(8192, '~')));
    EXPECT_FALSE(isValidBearerToken(QByteArray(8193, 'a')));
    EXPECT_FALSE(isValidBearerToken(""));
    EXPECT_FALSE(isValidBearerToken("a b"));
    EXPECT_FALSE(isValidBearerToken("a\tb"));
    EXPECT_FALSE(isValidBearerToken("a\x7f"));
    EXPECT_TRUE(isValidBearerToken("!azAZ09~"));
}

// An authorization is stored only if its binding equals the configured endpoint, its bearer and
// identifiers are well formed, and its lifetime is above zero, at most a day and not yet used up.
TEST(CoordinatorGateway, ApplyRules) {
    CoordinatorClient client;
    ASSERT_TRUE(client.setBackendProfile({"cloudFunction", "https://fn.test/api", 1}, nullptr));
    const QString binding = "https://fn.test/api";
    QElapsedTimer now;
    now.start();
    QElapsedTimer old;
    old.start();
    // Both timers run through this sleep, so each is about 30 ms old when the rows are tried. That
    // outlasts the 20 ms lifetime of the row using old and is negligible against the lifetimes of
    // a minute or a day.
    QThread::msleep(30);

    struct Row {
        const char* name;
        QString binding;
        QByteArray bearer;
        qint64 expires;
        QString id;
        // Lifetime counts from the start of this timer, not from the moment the authorization is
        // applied.
        const QElapsedTimer* issued;
        bool accepted;
    } rows[] = {
        {"valid, a day", binding, "b", 86400000, "id", &now, true},
        {"a day and a millisecond", binding, "b", 86400001, "id", &now, false},
        {"no lifetime", binding, "b", 0, "id", &now, false},
        {"issued longer ago than it lives", binding, "b", 20, "id", &old, false},
        {"binding with a trailing slash", binding + "/", "b", 60000, "id", &now, false},
        {"bearer with a space", binding, "b c", 60000, "id", &now, false},
        {"identifier with a slash", binding, "b", 60000, "a/b", &now, false},
    };
    // The accepted row has to come first. It stores the authorization that the refused rows must
    // leave in place, which is why a valid one is expected after every row.
    for (const Row& row : rows) {
        const quint64 before = client.authorizationGeneration();
        // The same string fills all three identifier arguments, so the row with a slash breaks
        // them together and does not show which one was refused.
        const bool accepted =
            client.applyGatewayAuthorization(row.binding, row.bearer, row.expires, row.id, row.id, row.id, *row.issued);
        EXPECT_EQ(accepted, row.accepted) << row.name;
        // Accepted: one step for the clear, one for the store. Refused: the one in place stays.
        EXPECT_EQ(client.authorizationGeneration(), before + (row.accepted ? 2 : 0)) << row.name;
        EXPECT_TRUE(client.hasValidGatewayAuthorization()) << row.name;
    }
    // In the REST mode there is nothing to authorize.
    CoordinatorClient rest;
    ASSERT_TRUE(rest.setBackendProfile({"localHttp", "https://fn.test/api", 1}, nullptr));
    EXPECT_FALSE(rest.applyGatewayAuthorization("https://fn.test/api/", "b", 60000, "i", "i", "i", now));
    // A lapsed authorization is no longer valid; a new endpoint drops it.
    QElapsedTimer fresh;
    // A new timer is needed because now has already run for about 30 ms and would leave little of
    // the 40 ms lifetime used below.
    fresh.start();
    ASSERT_TRUE(client.applyGatewayAuthorization(binding, "b", 40, "i", "i", "i", fresh));
    EXPECT_TRUE(client.hasValidGatewayAuthorization());
    // No event loop runs here, so a timer event could not clear the authorization. The lapse has
    // to be found by looking at the elapsed time when validity is asked.
    QThread::msleep(60);
    EXPECT_FALSE(client.hasValidGatewayAuthorization());
    // Stores one that lives for a minute, so that the final false comes from the new endpoint and
    // not from another lapse. It also shows that a lapsed authorization does not stand in the way
    // of the next.
    ASSERT_TRUE(client.applyGatewayAuthorization(binding, "b", 60000, "i", "i", "i", now));
    ASSERT_TRUE(client.setBackendProfile({"cloudFunction", "https://fn.test/other", 1}, nullptr));
    EXPECT_FALSE(client.hasValidGatewayAuthorization());
}

TEST(ProviderRules, OpaqueTokensErrorCodesAndNames) {
    // 43 base64url characters carry 258 bits, two more than 32 bytes need, so the last two must be
    // zero. 'E' has index 4, binary 000100, and passes; 'B' is 000001 and fails. The "-_" row has
    // the right length and alphabet but ends in '_', 111111, so it fails for the same reason.
    const QString valid = QString(42, 'A') + 'E';  // last character's unused bits zero
    struct TokenRow {
        QString token;
        bool valid;
    } tokens[] = {
        {valid, true},
        {QString(42, 'A') + 'A', true},
        {QString(42, 'A') + 'B', false},  // unused bits set
        {QString(42, 'A'), false},
        {QString(44, 'A'), false},
        {QString(42, 'A') + '=', false},
        {QString(42, 'A') + '+', false},
        {QString(41, 'A') + "-_", false},
    };
    for (const TokenRow& row : tokens) EXPECT_EQ(isValidOpaqueToken(row.token), row.valid) << row.token.toStdString();

    // A well-formed error word in the reply wins. Otherwise the status decides: 0, where no HTTP
    // answer came, gives network_error and the others http_error. A number, a space, a dot or 65
    // characters make the word unusable.
    struct CodeRow {
        int status;
        QJsonObject reply;
        const char* code;
    } codes[] = {
        {0, {}, "network_error"},
        {500, {}, "http_error"},
        {429, {{"error", "rate_limited"}}, "rate_limited"},
        {400, {{"error", "Bad-Word_9"}}, "Bad-Word_9"},
        {400, {{"error", QString(65, 'a')}}, "http_error"},
        {400, {{"error", "a b"}}, "http_error"},
        {400, {{"error", "a.b"}}, "http_error"},
        {0, {{"error", 7}}, "network_error"},
        // Letters of other scripts are not words the interface has texts for.
        {400, {{"error", QString::fromUtf8("ошибка")}}, "http_error"},
        {400, {{"error", QString::fromUtf8("错误")}}, "http_error"},
    };
    for (const CodeRow& row : codes) EXPECT_EQ(stableErrorCode(row.status, row.reply), row.code) << row.code;

    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");  // two UTF-16 units
    EXPECT_EQ(cutToUnits(QString(81, 'n'), 80), QString(80, 'n'));
    EXPECT_EQ(cutToUnits(QString(79, 'n') + smile, 80), QString(79, 'n'));  // the pair is not split
    // 78 + 2 + 1 makes 81 units. The limit of 80 falls right after the pair, so the pair stays
    // whole and just the x goes.
    EXPECT_EQ(cutToUnits(QString(78, 'n') + smile + "x", 80), QString(78, 'n') + smile);
    EXPECT_EQ(cutToUnits("short", 80), "short");
}

}  // namespace
