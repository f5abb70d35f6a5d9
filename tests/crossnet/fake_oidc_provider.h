#pragma once
// A fake account provider for the desktop sign-in: its authorization, token, discovery and
// key-set endpoints on the shared fake HTTPS host, and a browser stand-in that the sign-in's
// openUrl reaches through the "https" URL handler. The browser requests the authorization URL
// through the same loopback proxy and follows the provider's redirect to the sign-in's listener
// with a plain socket, as a real browser would. GUI (main) thread only.

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>
#include <optional>

#include "support/fake_https_host.h"
#include "support/openssl_rsa.h"

namespace koc::test {

inline constexpr char kOAuthHost[] = "accounts.kavoro.test";

class FakeOidcProvider {
public:
    FakeOidcProvider(FakeHttpsHost& host, const OpensslRsaKey& key, const QUrl& redirectUri);

    // What the authorization endpoint sends the browser back with.
    enum class Authorize { Code, Error };
    Authorize authorize = Authorize::Code;
    // Replace an endpoint's own answer.
    std::optional<FakeResponse> tokenAnswer;
    std::optional<FakeResponse> discoveryAnswer;
    std::optional<FakeResponse> jwksAnswer;

    // Seen so far.
    QString issuedCode;
    QString challenge;
    QString nonce;
    bool tokenBodyAsExpected = false;  // byte for byte, with a verifier whose hash is the challenge
    int tokenRequests = 0;
    QByteArray tokenContentType;

    QByteArray discoveryDocument() const;
    QByteArray keySetDocument() const;

private:
    FakeResponse onAuthorize(const SeenRequest& request);
    FakeResponse onToken(const SeenRequest& request);

    const OpensslRsaKey& key_;
    QUrl redirectUri_;
    QString state_;
};

class FakeBrowser : public QObject {
    Q_OBJECT
public:
    // Installs itself as the handler of https URLs; removed on destruction.
    FakeBrowser();
    ~FakeBrowser() override;

    // Off: the URL is only recorded, as if the user never finished on the page.
    bool follow = true;
    QUrl opened;
    QList<QPair<QString, QString>> queryItems;  // of the opened URL, in order
    QByteArray callbackResponse;                // what the listener answered
    bool callbackDone = false;

public slots:
    void open(const QUrl& url);

private:
    void visitCallback(const QUrl& location);

    QNetworkAccessManager network_;
};

// A port on 127.0.0.1 that nothing listened on a moment ago.
quint16 freeLoopbackPort();

}  // namespace koc::test
