/*
 * Runs the account sign-in against a scripted provider and browser, and checks the state words it
 * announces, the failure line it logs and what it leaves behind. A flow test first sets what
 * provider_ or browser_ will do, then calls makeLogin() and login(), and lets the event loop run
 * until the flow has ended. states_ then holds the announced words in order and failureLines() the
 * logged failures. Where a flow ends early, the probe is used to check that its secrets are
 * emptied and, in several tests, that the callback listener is closed. The configuration test
 * works without the fixture and builds its login objects directly.
 */
#include <QDesktopServices>
#include <QJsonDocument>
#include <QUrlQuery>
#include <QTcpServer>

#include "login_fixture.h"

namespace {

using namespace koc::test;

// Expected as the end of the browser's response both after a successful sign-in and after a
// provider error, so the text speaks of a response received and not of success.
const QByteArray kAcceptedPage =
    "<!doctype html><meta charset=\"utf-8\"><title>Kavoro ID</title><p>登录结果已返回，请关闭此页面。</p>"
    "<p>Sign-in response received. You can close this page.</p>";

// An empty string passes, so the caller checks the length as well: 64 digits for 32 bytes.
bool isLowerHex(const QString& s) {
    for (QChar c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}
// The URL-safe alphabet without padding: '=' is refused. An empty string passes here too, so the
// length is checked beside it. 32 bytes are 256 bits, and at 6 bits a character that takes 43
// characters.
bool isBase64UrlText(const QString& s) {
    for (QChar c : s) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

using LoginFlow = LoginFixture;

TEST_F(LoginFlow, SignsInEndToEnd) {
    makeLogin();
    ASSERT_TRUE(login_->available());
    EXPECT_EQ(login_->state(), "signed_out");
    login_->login();
    // Both words are announced before login() returns.
    EXPECT_EQ(states_, (QStringList{"starting", "waiting_for_browser"}));
    // login() has returned with the flow at waiting_for_browser; the later words come while the
    // event loop runs in this wait.
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(states_, (QStringList{"starting", "waiting_for_browser", "exchanging", "verifying", "signed_in"}));
    EXPECT_TRUE(login_->signedIn());
    EXPECT_TRUE(failureLines().isEmpty()) << failureLines().join('\n').toStdString();
    EXPECT_TRUE(KavoroAccountLoginProbe::secretsEmpty(*login_));
    EXPECT_FALSE(KavoroAccountLoginProbe::listening(*login_));

    // The authorization URL as the browser got it.
    EXPECT_EQ(browser_->opened.host(), QString(kOAuthHost));
    EXPECT_EQ(browser_->opened.path(), "/oauth2/v3/authorize");
    QStringList keys;
    for (const auto& item : browser_->queryItems) keys << item.first;
    // Comparing the lists pins the order of the parameters as well as their names, and the checks
    // by index below rely on that order.
    EXPECT_EQ(keys, (QStringList{"response_type", "client_id", "redirect_uri", "scope", "state", "nonce",
                                 "code_challenge", "code_challenge_method", "display"}));
    // QList::value() gives an empty pair for an index past the end, so a missing parameter fails
    // its check instead of crashing the test.
    const auto value = [this](int i) { return browser_->queryItems.value(i).second; };
    EXPECT_EQ(value(0), "code");
    EXPECT_EQ(value(1), QString(kClientId));
    EXPECT_EQ(value(2), QStringLiteral("http://127.0.0.1:%1/callback").arg(port_));
    EXPECT_EQ(value(3), "openid");
    EXPECT_EQ(value(4).size(), 64);
    EXPECT_TRUE(isLowerHex(value(4)));
    EXPECT_EQ(value(5).size(), 43);
    EXPECT_TRUE(isBase64UrlText(value(5)));
    // An S256 challenge is the base64url form of a 32-byte SHA-256 digest, hence 43 characters
    // whatever the length of the verifier.
    EXPECT_EQ(value(6).size(), 43);
    EXPECT_TRUE(isBase64UrlText(value(6)));
    EXPECT_EQ(value(7), "S256");
    EXPECT_EQ(value(8), "page");

    // The token request, byte for byte, with the verifier behind the challenge.
    EXPECT_TRUE(provider_->tokenBodyAsExpected);
    EXPECT_EQ(provider_->tokenContentType, "application/x-www-form-urlencoded");
    // Being signed in doesn't mean that the browser has finished reading its page, so the page is
    // waited for separately.
    ASSERT_TRUE(QTest::qWaitFor([this] { return browser_->callbackDone; }, 5000));
    EXPECT_TRUE(browser_->callbackResponse.startsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(browser_->callbackResponse.endsWith(kAcceptedPage));

    // Signed in: login() does nothing until logout().
    states_.clear();
    // states_ was emptied just before, so even a repeated signed_in would show up here.
    login_->login();
    EXPECT_TRUE(states_.isEmpty());
    login_->logout();
    EXPECT_EQ(states_, QStringList{"signed_out"});
}

// An error sent back through the redirect counts as a cancellation: the state is cancelled rather
// than failed, no token request goes out and no failure line is logged.
TEST_F(LoginFlow, ProviderErrorRedirectCancels) {
    provider_->authorize = FakeOidcProvider::Authorize::Error;
    makeLogin();
    login_->login();
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(login_->state(), "cancelled");
    EXPECT_EQ(provider_->tokenRequests, 0);
    EXPECT_TRUE(KavoroAccountLoginProbe::secretsEmpty(*login_));
    // The answering socket is kept through the abort so that the browser still gets its page.
    ASSERT_TRUE(QTest::qWaitFor([this] { return browser_->callbackDone; }, 5000));
    EXPECT_TRUE(browser_->callbackResponse.startsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(browser_->callbackResponse.endsWith(kAcceptedPage));
    EXPECT_TRUE(failureLines().isEmpty());
}

// Each row spoils one answer and names the stage that must report it. The network field holds Qt's
// QNetworkReply error value: 5 is a cancelled operation, as after an abort, and HTTP 400 and 500
// come out as 302 and 401. So network=302 isn't a redirect; the redirect rows show http=302 with
// network=0, since Qt counts a redirect that isn't followed as no error.
TEST_F(LoginFlow, EachStageFailureEndsWithItsWord) {
    // Answers in one go: the last two values are 0, while the rows with oversized bodies set them
    // so that the body goes out in pieces.
    const auto reply = [](int status, const QByteArray& body) { return FakeResponse{status, body, {}, -1, -1, 0, 0}; };
    const auto discoveryWith = [](const QString& issuer, const QString& jwks) {
        return QJsonDocument(QJsonObject{{"issuer", issuer}, {"jwks_uri", jwks}}).toJson(QJsonDocument::Compact);
    };
    const QString keysUrl = QStringLiteral("https://%1/keys").arg(kOAuthHost);
    struct Row {
        const char* name;
        std::function<void(FakeOidcProvider&)> script;
        QString line;  // the failure line, with the states
    } rows[] = {
        {"token 400 with sub_error",
         [reply](auto& p) { p.tokenAnswer = reply(400, R"({"error":"invalid_grant","sub_error":7002})"); },
         "stage=token_exchange http=400 network=302 service=7002"},
        {"token 302", [reply](auto& p) { p.tokenAnswer = reply(302, {}); },
         "stage=token_exchange http=302 network=0 service=0"},
        {"token reply of 3 MiB",
         [](auto& p) {
             // Sent in pieces, so that the download is seen growing past the limit (Qt reports
             // progress at most every 100 ms) and cut off there.
             p.tokenAnswer = FakeResponse{200, "{\"id_token\":\"" + QByteArray(3 * 1048576, 'a') + "\"}", {}, -1, -1,
                                          256 * 1024, 30};
         },
         "stage=token_exchange http=200 network=5 service=0"},
        {"token without id_token", [reply](auto& p) { p.tokenAnswer = reply(200, R"({"access_token":"x"})"); },
         "stage=token_response http=200 network=0 service=0"},
        {"token without id_token, with sub_error",
         [reply](auto& p) { p.tokenAnswer = reply(200, R"({"sub_error":12})"); },
         "stage=token_response http=200 network=0 service=12"},
        {"id_token a number", [reply](auto& p) { p.tokenAnswer = reply(200, R"({"id_token":5})"); },
         "stage=token_response http=200 network=0 service=0"},
        {"id_token of 65537 bytes",
         [reply](auto& p) { p.tokenAnswer = reply(200, "{\"id_token\":\"" + QByteArray(65537, 'a') + "\"}"); },
         "stage=token_response http=200 network=0 service=0"},
        {"token not JSON", [reply](auto& p) { p.tokenAnswer = reply(200, "<html>hello</html>"); },
         "stage=token_response http=200 network=0 service=0"},
        {"discovery 302", [reply](auto& p) { p.discoveryAnswer = reply(302, {}); },
         "stage=oidc_discovery http=302 network=0 service=0"},
        {"discovery 500", [reply](auto& p) { p.discoveryAnswer = reply(500, "oops"); },
         "stage=oidc_discovery http=500 network=401 service=0"},
        {"issuer with an extra slash",
         [reply, discoveryWith, keysUrl](auto& p) {
             // The issuer is compared exactly. One added slash fails the metadata stage although
             // the document itself arrived with status 200.
             p.discoveryAnswer = reply(200, discoveryWith(QString(kIssuer) + "/", keysUrl));
         },
         "stage=oidc_metadata http=200 network=0 service=0"},
        {"key set on another host",
         [reply, discoveryWith](auto& p) {
             // The issuer is right and the scheme is https, which leaves the foreign host as the
             // reason for the refusal.
             p.discoveryAnswer = reply(200, discoveryWith(kIssuer, "https://keys.elsewhere.test/keys"));
         },
         "stage=oidc_metadata http=200 network=0 service=0"},
        {"key set over http",
         [reply, discoveryWith](auto& p) {
             // The host is the right one here, so the plain http scheme is what fails.
             p.discoveryAnswer = reply(200, discoveryWith(kIssuer, QStringLiteral("http://%1/keys").arg(kOAuthHost)));
         },
         "stage=oidc_metadata http=200 network=0 service=0"},
        {"key set with a query",
         [reply, discoveryWith, keysUrl](auto& p) {
             // Host, scheme and path match the good address; the added query alone makes it
             // unacceptable.
             p.discoveryAnswer = reply(200, discoveryWith(kIssuer, keysUrl + "?v=1"));
         },
         "stage=oidc_metadata http=200 network=0 service=0"},
        {"discovery an array", [reply](auto& p) { p.discoveryAnswer = reply(200, "[]"); },
         "stage=oidc_metadata http=200 network=0 service=0"},
        {"key set 302", [reply](auto& p) { p.jwksAnswer = reply(302, {}); },
         "stage=jwks_download http=302 network=0 service=0"},
        {"key set of 2 MiB",
         [](auto& p) {
             // At 64 KiB a piece this body takes more than 32 pieces, so it can be cut off midway.
             // The status had already arrived by then, which is why the line has http=200 beside
             // network=5.
             p.jwksAnswer =
                 FakeResponse{200, "{\"keys\":[]," + QByteArray(2 * 1048576, ' ') + "}", {}, -1, -1, 64 * 1024, 30};
         },
         "stage=jwks_download http=200 network=5 service=0"},
        {"key set with 65 keys",
         [reply](auto& p) {
             QJsonArray keys;
             // Every entry is the provider's real key, so the signature could be verified with any
             // of them. It is the number of keys that ends the flow, at jwks_keys and before
             // token_signature.
             for (int i = 0; i < 65; ++i) keys.append(publicJwk(providerKey(), "provider-key"));
             p.jwksAnswer = reply(200, keySet(keys));
         },
         "stage=jwks_keys http=200 network=0 service=0"},
        {"key set of another key",
         [reply](auto& p) {
             static const OpensslRsaKey other(2048);
             // The foreign key is published under the same id, provider-key, as the real key in
             // the row above. A key is thus found for the token and the failure comes from the
             // signature check, not from a failed lookup.
             p.jwksAnswer = reply(200, keySet({publicJwk(other, "provider-key")}));
         },
         "stage=token_signature http=200 network=0 service=0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        restart();
        // The script comes after restart(), so that it acts on the provider of this round, and
        // before login(), so that the answers are in place when the flow asks for them.
        row.script(*provider_);
        makeLogin();
        login_->login();
        ASSERT_TRUE(waitIdle());
        EXPECT_EQ(login_->state(), "failed");
        const QStringList lines = failureLines();
        // Exactly one line: a failure must not be reported again by a later stage or by the timer.
        ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
        EXPECT_EQ(lines.first().toStdString(), (QStringLiteral("[KavoroAccount] 登录失败：") + row.line).toStdString());
        EXPECT_TRUE(KavoroAccountLoginProbe::secretsEmpty(*login_));
        EXPECT_FALSE(KavoroAccountLoginProbe::listening(*login_));
    }
}

TEST_F(LoginFlow, CancelInEachBusyState) {
    for (const QString word : {"starting", "waiting_for_browser", "exchanging", "verifying"}) {
        SCOPED_TRACE(word.toStdString());
        restart();
        makeLogin();
        // Cancelled from inside the announcement of the word, the hardest moment for the flow.
        QObject::connect(login_.get(), &KavoroAccountLogin::stateChanged, login_.get(), [this, word] {
            // For starting and waiting_for_browser this runs inside login() itself, so login()
            // must cope with the flow being ended under it when the emission returns. The later
            // words are announced from the event loop.
            if (login_->state() == word) login_->cancel();
        });
        const int tokenRequestsBefore = provider_->tokenRequests;
        login_->login();
        // The first two words are already cancelled when login() returns, so the wait gives
        // anything still queued, such as a browser request, time to arrive at an ended flow. For
        // the other two the loop below does the waiting.
        QTest::qWait(word == "starting" || word == "waiting_for_browser" ? 50 : 0);
        ASSERT_TRUE(QTest::qWaitFor([this] { return login_->state() == "cancelled"; }, 5000));
        QTest::qWait(300);  // nothing of the ended flow moves afterwards
        EXPECT_EQ(states_.last(), "cancelled") << states_.join(' ').toStdString();
        // The word must be next to last, with cancelled straight after it. For starting the list
        // is starting, cancelled: index 0 and size 2. A step that went on after cancel() would put
        // another word between them.
        EXPECT_EQ(states_.indexOf(word), states_.size() - 2) << states_.join(' ').toStdString();
        EXPECT_TRUE(KavoroAccountLoginProbe::secretsEmpty(*login_));
        EXPECT_FALSE(KavoroAccountLoginProbe::listening(*login_));
        if (word == "exchanging") {
            // exchanging is announced before the token request is sent, so a cancel at that moment
            // must keep the request from going out.
            EXPECT_EQ(provider_->tokenRequests, tokenRequestsBefore);
        }
        EXPECT_TRUE(failureLines().isEmpty());
        login_.reset();
    }
}

TEST_F(LoginFlow, FlowLimitCoversAStalledTokenReply) {
    // The token endpoint sends its head and then nothing.
    provider_->tokenAnswer = FakeResponse{200, QByteArray(100, ' '), {}, -1, 10, 0, 0};
    // The limit covers the whole flow, so 1500 ms must be enough for the browser step and still
    // run out well within the 5000 ms wait. The check for exchanging below proves that the flow
    // got as far as the stalled reply.
    makeLogin(1500);
    login_->login();
    ASSERT_TRUE(waitIdle(5000));
    EXPECT_EQ(login_->state(), "failed");
    EXPECT_TRUE(states_.contains("exchanging"));
    // http=0 although the endpoint had sent a 200 head: a timeout is reported without the status
    // of the request it interrupts.
    EXPECT_EQ(failureLines(), QStringList{"[KavoroAccount] 登录失败：stage=authorization_timeout http=0 network=0 service=0"});
}

TEST_F(LoginFlow, FlowLimitWhileWaitingForTheBrowser) {
    // The browser still records the address it was given but doesn't follow it, so no callback
    // arrives and the limit is what ends the flow.
    browser_->follow = false;
    makeLogin(300);
    login_->login();
    EXPECT_EQ(login_->state(), "waiting_for_browser");
    ASSERT_TRUE(waitIdle(3000));
    EXPECT_EQ(failureLines(), QStringList{"[KavoroAccount] 登录失败：stage=authorization_timeout http=0 network=0 service=0"});

    // A new flow has fresh values; the old flow's timer cannot end it.
    browser_->follow = false;
    // Copied before the second login(), which overwrites browser_->opened.
    const QUrl first = browser_->opened;
    // A failed flow can be started again on the same object, without logout() in between.
    login_->login();
    EXPECT_EQ(login_->state(), "waiting_for_browser");
    EXPECT_NE(QUrlQuery(browser_->opened).queryItemValue("state"), QUrlQuery(first).queryItemValue("state"));
    EXPECT_NE(QUrlQuery(browser_->opened).queryItemValue("nonce"), QUrlQuery(first).queryItemValue("nonce"));
    EXPECT_NE(QUrlQuery(browser_->opened).queryItemValue("code_challenge"),
              QUrlQuery(first).queryItemValue("code_challenge"));
}

TEST_F(LoginFlow, PortTakenFailsTheListener) {
    QTcpServer squatter;
    // The port is held before login() tries to listen on it. The failure comes inside login(), so
    // no waiting is needed, and waiting_for_browser is never announced.
    ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, port_));
    makeLogin();
    login_->login();
    EXPECT_EQ(login_->state(), "failed");
    EXPECT_EQ(states_, (QStringList{"starting", "failed"}));
    EXPECT_EQ(failureLines(), QStringList{"[KavoroAccount] 登录失败：stage=callback_listener http=0 network=0 service=0"});
    EXPECT_TRUE(KavoroAccountLoginProbe::secretsEmpty(*login_));
}

// An object with no callable method behind the handler: openUrl reports that nothing opened.
class DeadBrowser : public QObject {};

TEST_F(LoginFlow, BrowserThatCannotOpenFails) {
    browser_.reset();
    DeadBrowser dead;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &dead, "noSuchSlot");
    makeLogin(200);
    login_->login();
    // The address is opened within login(), so the handler can be removed as soon as it returns.
    // It has to go before dead does, since it refers to that object.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    EXPECT_EQ(login_->state(), "failed");
    EXPECT_EQ(failureLines(), QStringList{"[KavoroAccount] 登录失败：stage=browser_open http=0 network=0 service=0"});
    // That flow's timer later does nothing.
    QTest::qWait(400);
    EXPECT_EQ(failureLines().size(), 1);
    EXPECT_EQ(states_, (QStringList{"starting", "waiting_for_browser", "failed"}));
}

TEST(LoginConfiguration, BadOrEmptyConfigurationsStayNotConfigured) {
    const auto good = [] { return testConfig(40123); };
    struct Row {
        const char* name;
        std::function<void(KavoroLoginConfig&)> edit;
        const char* field;  // nullptr: usable
    } rows[] = {
        {"as given", [](auto&) {}, nullptr},
        {"no client id", [](auto& c) { c.clientId.clear(); }, "clientId"},
        {"redirect without a port", [](auto& c) { c.redirectUri = QUrl("http://127.0.0.1/callback"); }, "redirectUri"},
        {"redirect on port 0", [](auto& c) { c.redirectUri = QUrl("http://127.0.0.1:0/callback"); }, "redirectUri"},
        {"redirect over https", [](auto& c) { c.redirectUri = QUrl("https://127.0.0.1:4000/callback"); }, "redirectUri"},
        {"redirect to localhost", [](auto& c) { c.redirectUri = QUrl("http://localhost:4000/callback"); }, "redirectUri"},
        {"redirect without a path", [](auto& c) { c.redirectUri = QUrl("http://127.0.0.1:4000"); }, "redirectUri"},
        {"redirect with a query", [](auto& c) { c.redirectUri = QUrl("http://127.0.0.1:4000/cb?x=1"); }, "redirectUri"},
        {"redirect with a fragment", [](auto& c) { c.redirectUri = QUrl("http://127.0.0.1:4000/cb#x"); }, "redirectUri"},
        {"redirect with user info", [](auto& c) { c.redirectUri = QUrl("http://u@127.0.0.1:4000/cb"); }, "redirectUri"},
        {"OAuth host with a path", [](auto& c) { c.oauthHost = "accounts.kavoro.test/x"; }, "oauthHost"},
        {"OAuth host with a port", [](auto& c) { c.oauthHost = "accounts.kavoro.test:443"; }, "oauthHost"},
        {"OAuth host empty", [](auto& c) { c.oauthHost.clear(); }, "oauthHost"},
        {"issuer over http", [](auto& c) { c.issuerUrl = "http://accounts.kavoro.test"; }, "issuerUrl"},
        {"issuer with a path", [](auto& c) { c.issuerUrl = "https://accounts.kavoro.test/"; }, "issuerUrl"},
        {"no flow limit", [](auto& c) { c.flowLimitMs = 0; }, "flowLimitMs"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        KavoroLoginConfig config = good();
        row.edit(config);
        // Created before the login object because the warning is logged during construction, and
        // anew in each round so that it holds the messages of one row.
        QtMessageRecorder messages;
        KavoroAccountLogin login(config);
        EXPECT_EQ(login.available(), row.field == nullptr);
        EXPECT_EQ(login.state(), row.field == nullptr ? "signed_out" : "not_configured");
        const QStringList expected =
            row.field == nullptr ? QStringList()
                                 : QStringList{QStringLiteral("[KavoroAccount] sign-in not configured: bad %1").arg(row.field)};
        EXPECT_EQ(messages.warnings(), expected);
        if (row.field != nullptr) {
            QSignalSpy changed(&login, &KavoroAccountLogin::stateChanged);
            login.login();
            // login() on an unusable configuration still signals once, though the state keeps its
            // value, so a listener gets an answer to the attempt.
            EXPECT_EQ(changed.count(), 1);
            EXPECT_EQ(login.state(), "not_configured");
        }
    }
    // The shipped value is empty, and quietly so.
    QtMessageRecorder messages;
    // Built without a configuration, this object is unavailable but logs nothing, unlike the row
    // above where just the client id is missing and a warning is due.
    KavoroAccountLogin shipped;
    EXPECT_FALSE(shipped.available());
    EXPECT_TRUE(messages.warnings().isEmpty());
}

}  // namespace
