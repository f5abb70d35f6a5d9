/*
 * Plays both remote ends of a desktop sign-in: the account provider on the fake HTTPS host and the
 * user's browser. The browser receives the opened https URL and requests it, the authorization
 * endpoint stores the state, nonce and challenge and redirects with a code or an error, and the
 * browser carries that redirect to the local listener. The token endpoint checks the exchange
 * against those stored values, so its own success answer needs an authorization request first. The
 * published key set and the ID tokens come from the same RSA key.
 */
#include "fake_oidc_provider.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDesktopServices>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

#include "jwt_fixture.h"

namespace koc::test {

// The handlers capture this object and read the answer fields at request time, so a test may
// script an answer after construction, but the provider must live as long as the host can still
// serve requests. The key is held by reference and must outlive the provider.
FakeOidcProvider::FakeOidcProvider(FakeHttpsHost& host, const OpensslRsaKey& key, const QUrl& redirectUri)
    : key_(key), redirectUri_(redirectUri) {
    host.handle(kOAuthHost, "/oauth2/v3/authorize", [this](const SeenRequest& r) { return onAuthorize(r); });
    host.handle(kOAuthHost, "/oauth2/v3/token", [this](const SeenRequest& r) { return onToken(r); });
    host.handle(kOAuthHost, "/.well-known/openid-configuration", [this](const SeenRequest&) {
        return discoveryAnswer.value_or(FakeResponse{200, discoveryDocument(), {}, -1, -1, 0, 0});
    });
    host.handle(kOAuthHost, "/keys", [this](const SeenRequest&) {
        return jwksAnswer.value_or(FakeResponse{200, keySetDocument(), {}, -1, -1, 0, 0});
    });
}

QByteArray FakeOidcProvider::discoveryDocument() const {
    return QJsonDocument(QJsonObject{{"issuer", kIssuer},
                                     {"jwks_uri", QStringLiteral("https://%1/keys").arg(kOAuthHost)},
                                     {"token_endpoint", QStringLiteral("https://%1/oauth2/v3/token").arg(kOAuthHost)}})
        .toJson(QJsonDocument::Compact);
}

// The key id must equal the one onToken() writes into the token header, or a client finds no key
// for the token.
QByteArray FakeOidcProvider::keySetDocument() const { return keySet({publicJwk(key_, "provider-key")}); }

FakeResponse FakeOidcProvider::onAuthorize(const SeenRequest& request) {
    // The target is just path and query; the dummy scheme and host turn it into a full URL for
    // parsing.
    const QUrlQuery query(QUrl::fromEncoded("https://x" + request.target));
    state_ = query.queryItemValue("state");
    nonce = query.queryItemValue("nonce");
    challenge = query.queryItemValue("code_challenge");
    QUrl back = redirectUri_;
    QUrlQuery answer;
    if (authorize == Authorize::Code) {
        // The reserved characters show whether the client decodes the code and encodes it again
        // for the token request.
        issuedCode = QStringLiteral("code/with+reserved=chars~") + QString::number(request.target.size());
        // QUrlQuery leaves a '+' as it is, so the code is encoded beforehand: '/' travels as %2F,
        // '+' as %2B and '=' as %3D.
        answer.addQueryItem("code", QString::fromLatin1(QUrl::toPercentEncoding(issuedCode)));
    } else {
        answer.addQueryItem("error", "access_denied");
    }
    answer.addQueryItem("state", state_);
    back.setQuery(answer.query(QUrl::FullyEncoded), QUrl::StrictMode);
    return FakeResponse{302, {}, {{"Location", back.toEncoded()}}, -1, -1, 0, 0};
}

FakeResponse FakeOidcProvider::onToken(const SeenRequest& request) {
    ++tokenRequests;
    tokenContentType = request.header("content-type");
    // The verifier is the one value the provider cannot know in advance; the rest of the body
    // must be exactly what the client was given and registered.
    const qsizetype at = request.body.indexOf("&code_verifier=");
    // If either marker is absent or they come in the wrong order, the verifier stays empty and the
    // length check below refuses the body. 15 is the length of "&code_verifier=".
    const qsizetype end = request.body.indexOf("&redirect_uri=");
    const QByteArray verifier = at < 0 || end < at ? QByteArray() : request.body.mid(at + 15, end - at - 15);
    const QByteArray expected = "grant_type=authorization_code&code=" + QUrl::toPercentEncoding(issuedCode) +
                                "&client_id=" + QUrl::toPercentEncoding(kClientId) + "&code_verifier=" + verifier +
                                "&redirect_uri=" + QUrl::toPercentEncoding(QString::fromLatin1(redirectUri_.toEncoded()));
    const QByteArray hash = QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)
                                .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    // The expected body repeats whatever verifier arrived, so equality says nothing about the
    // verifier; its length and its hash against the stored challenge are tested separately.
    tokenBodyAsExpected = request.body == expected && verifier.size() == 43 && QString::fromLatin1(hash) == challenge;
    // A scripted answer is returned after the recording above, so a test can still inspect the
    // request it replaced.
    if (tokenAnswer) return *tokenAnswer;
    if (!tokenBodyAsExpected) return FakeResponse{400, R"({"error":"invalid_grant"})", {}, -1, -1, 0, 0};
    // The nonce comes from the latest authorization request, and the claims are based on the real
    // clock.
    const QByteArray idToken = signedToken(key_, tokenHeader("RS256", "provider-key"),
                                           validClaims(nonce, QDateTime::currentSecsSinceEpoch()), OpensslPadding::Pkcs1v15);
    const QJsonObject reply{{"access_token", "access-secret"},
                            {"token_type", "Bearer"},
                            {"expires_in", 3600},
                            {"id_token", QString::fromLatin1(idToken)}};
    return FakeResponse{200, QJsonDocument(reply).toJson(QJsonDocument::Compact), {}, -1, -1, 0, 0};
}

// Qt keeps one handler per scheme for the whole process and calls the slot by its name, so a
// second FakeBrowser would displace the first.
FakeBrowser::FakeBrowser() { QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open"); }

FakeBrowser::~FakeBrowser() { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); }

void FakeBrowser::open(const QUrl& url) {
    opened = url;
    queryItems = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
    if (!follow) return;
    QNetworkRequest request(url);
    // The redirect must stay unfollowed, because its Location is read below and fetched with a
    // plain socket.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = network_.get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        reply->deleteLater();
        // An answer without a Location gives an invalid URL; the listener is then not visited and
        // callbackDone stays false.
        const QUrl location = QUrl::fromEncoded(reply->rawHeader("Location"));
        if (location.isValid()) visitCallback(location);
    });
}

void FakeBrowser::visitCallback(const QUrl& location) {
    auto* socket = new QTcpSocket(this);
    socket->setProxy(QNetworkProxy::NoProxy);
    connect(socket, &QTcpSocket::connected, socket, [socket, location] {
        socket->write("GET " + location.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority) +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(location.port()) +
                      "\r\nUser-Agent: FakeBrowser\r\nAccept: text/html\r\n\r\n");
    });
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { callbackResponse += socket->readAll(); });
    const auto finish = [this, socket] {
        callbackResponse += socket->readAll();
        callbackDone = true;
        socket->deleteLater();
    };
    connect(socket, &QTcpSocket::disconnected, this, finish);
    // A refused connection reports an error without a disconnect, so it has to finish here. A
    // close by the listener is the normal end and is finished by the disconnected signal.
    connect(socket, &QTcpSocket::errorOccurred, this, [finish, socket](QAbstractSocket::SocketError e) {
        if (e != QAbstractSocket::RemoteHostClosedError) finish();
    });
    socket->connectToHost(QHostAddress::LocalHost, quint16(location.port()));
}

quint16 freeLoopbackPort() {
    // Port 0 lets the system choose. The probe stops listening on return, which leaves the port
    // open for the caller but not reserved.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

}  // namespace koc::test
