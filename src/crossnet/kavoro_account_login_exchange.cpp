// The end of the desktop sign-in: the code is exchanged for an ID token, the provider's
// discovery document names its key set, and the token is checked against that key set. The
// requests run one after the other; `pendingReply_` is the one in flight. Every handler first
// checks that its flow is still current and in the state of its step.

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <cmath>

#include "crossnet/id_token_check.h"
#include "crossnet/kavoro_account_login.h"
#include "crossnet/secret_wipe.h"

namespace {

// Qt applies a transfer timeout to a stall without any bytes, not to the total duration; the total
// is bounded by the timer login() starts.
constexpr int kTokenTimeoutMs = 20000;
constexpr int kMetadataTimeoutMs = 15000;
constexpr qint64 kMaxTokenReplyBytes = 1048576;
constexpr qint64 kMaxMetadataBytes = 262144;
// Applies to the token alone, after it has been taken out of a reply that may be up to 1 MiB.
constexpr qsizetype kMaxIdTokenBytes = 65536;

// RFC 3986 percent-encoding of the UTF-8 form: everything but the unreserved characters, in
// upper-case hexadecimal. Writes into `out` so that no temporary holds the value.
void appendFormValue(QByteArray& out, const QByteArray& utf8) {
    static const char kHex[] = "0123456789ABCDEF";
    for (const char ch : utf8) {
        // Where char is signed, bytes from 0x80 up are negative and would give a negative index
        // into kHex. As unsigned, 0xC3 splits into 12 and 3 and becomes "%C3"; a space becomes
        // "%20" and '+' becomes "%2B".
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.append(char(c));
        } else {
            out.append('%');
            out.append(kHex[c >> 4]);
            out.append(kHex[c & 0x0f]);
        }
    }
}

// What a step needs from a reply, copied out before the reply is scheduled for deletion. A status
// of 0 means no HTTP status arrived; a network value of 0 is Qt's NoError.
struct ReplyFacts {
    int status = 0;
    int network = 0;
    QByteArray body;
};

ReplyFacts readReply(QNetworkReply* reply) {
    ReplyFacts f;
    f.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    f.network = int(reply->error());
    // Reading drains the reply, so this works once per reply.
    f.body = koc::takeOwned(reply->readAll());
    return f;
}

// Redirects are not followed, so a 302 arrives here as an ordinary reply and is refused by the
// status range. The size is checked again because the download limit acts only on progress
// signals.
bool isGood(const ReplyFacts& f, qint64 maxBytes) {
    return f.network == 0 && f.status >= 200 && f.status <= 299 && f.body.size() <= maxBytes;
}

// The top-level object of `body` (an empty one when it is not an object), and whether the
// text parsed at all.
QJsonObject parseTopObject(const QByteArray& body, bool* parsed) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    *parsed = error.error == QJsonParseError::NoError;
    // Valid JSON such as [1] sets parsed to true yet yields an empty object, so callers have to
    // check the fields they need as well as the flag.
    return doc.isObject() ? doc.object() : QJsonObject();
}

int serviceCodeOf(const QJsonObject& object) {
    const QJsonValue v = object.value(QLatin1String("sub_error"));
    if (!v.isDouble()) return 0;
    const double d = v.toDouble();
    // The range is tested before the cast because converting an out-of-range double to int is
    // undefined. 7 gives 7; 7.5, 3000000000 and the string "7" all give 0.
    if (d != std::floor(d) || d < double(INT32_MIN) || d > double(INT32_MAX)) return 0;
    return int(d);
}

}  // namespace

QUrl KavoroAccountLogin::oauthUrl(const QString& path) const {
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(oauthHost_);
    url.setPath(path);
    return url;
}

// Handles one request at a time: a second call would replace pendingReply_, and abortPendingLogin
// could no longer reach the first. The caller connects finished itself.
QNetworkReply* KavoroAccountLogin::sendRequest(const QUrl& url, QByteArray* postBody, int timeoutMs,
                                               qint64 maxBytes) {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // A redirect is handed back instead of followed, so the posted code and verifier are not sent
    // on to another address.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(timeoutMs);
    QNetworkReply* reply = nullptr;
    if (postBody != nullptr) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
        // Qt keeps the copy it is handed until the upload is done, out of our reach; ours is
        // wiped at once.
        reply = networkManager_.post(request, koc::ownedCopy(*postBody));
        koc::wipeSecret(*postBody);
    } else {
        reply = networkManager_.get(request);
    }
    limitReplyDownload(reply, maxBytes);
    pendingReply_ = reply;
    return reply;
}

// Works once per flow, since it wipes both the caller's code and codeVerifier_. The caller has
// already set "exchanging", the state onTokenReply requires.
void KavoroAccountLogin::exchangeCode(QString& code) {
    QByteArray body;
    // Reserving up front avoids regrowth, which would leave fragments of the code in freed memory.
    // A UTF-16 unit takes at most 3 UTF-8 bytes and each byte at most 3 characters, hence the 9;
    // the verifier is base64url and needs no escapes. The 256 is for the fixed text and the
    // redirect URI.
    body.reserve(256 + code.size() * 9 + codeVerifier_.size() + clientId_.size() * 9);
    QByteArray utf8 = code.toUtf8();
    body.append("grant_type=authorization_code&code=");
    appendFormValue(body, utf8);
    koc::wipeSecret(utf8);
    body.append("&client_id=");
    appendFormValue(body, clientId_.toUtf8());
    body.append("&code_verifier=");
    appendFormValue(body, codeVerifier_);
    body.append("&redirect_uri=");
    // Has to match the redirect_uri that login() put in the authorize URL, because the provider
    // compares them; both start from the same fully encoded form.
    appendFormValue(body, redirectUri_.toEncoded(QUrl::FullyEncoded));
    koc::wipeSecret(code);
    koc::wipeSecret(codeVerifier_);

    const quint64 generation = flowGeneration_;
    QNetworkReply* reply =
        sendRequest(oauthUrl(QStringLiteral("/oauth2/v3/token")), &body, kTokenTimeoutMs, kMaxTokenReplyBytes);
    connect(reply, &QNetworkReply::finished, this, [this, reply, generation] { onTokenReply(reply, generation); });
}

void KavoroAccountLogin::onTokenReply(QNetworkReply* reply, quint64 generation) {
    if (generation != flowGeneration_ || state_ != QLatin1String("exchanging")) {
        reply->deleteLater();
        return;
    }
    ReplyFacts f = readReply(reply);
    const bool good = isGood(f, kMaxTokenReplyBytes);
    // Cleared before any failLogin below, so that the teardown does not abort a reply that has
    // already finished.
    if (pendingReply_ == reply) pendingReply_.clear();
    reply->deleteLater();

    bool parsed = false;
    // Parsed before the status is judged because an error reply can carry a sub_error: a 400 with
    // {"sub_error": 7} is logged with http=400 and service=7.
    const QJsonObject object = parseTopObject(f.body, &parsed);
    // The access and refresh tokens of the reply are never read; they go with the body.
    koc::wipeSecret(f.body);
    const int service = serviceCodeOf(object);
    if (!good) {
        failLogin("token_exchange", f.status, f.network, service);
        return;
    }
    // A missing or non-string id_token turns into an empty string and fails as "token_response".
    QString idText = object.value(QLatin1String("id_token")).toString();
    QByteArray idToken = idText.toUtf8();
    koc::wipeSecret(idText);
    if (!parsed || idToken.isEmpty() || idToken.size() > kMaxIdTokenBytes) {
        koc::wipeSecret(idToken);
        failLogin("token_response", f.status, f.network, service);
        return;
    }
    // Held in a member while the next two requests run, so that an abort in between can still wipe
    // it.
    pendingIdToken_ = std::move(idToken);
    setState(QStringLiteral("verifying"));
    if (generation != flowGeneration_) return;

    QNetworkReply* discovery = sendRequest(oauthUrl(QStringLiteral("/.well-known/openid-configuration")), nullptr,
                                           kMetadataTimeoutMs, kMaxMetadataBytes);
    const quint64 current = flowGeneration_;
    connect(discovery, &QNetworkReply::finished, this,
            [this, discovery, current] { onDiscoveryReply(discovery, current); });
}

// An exact comparison: a subdomain of oauthHost_ does not pass. It is applied to the URLs of
// finished replies and to the key-set address named by the discovery document.
bool KavoroAccountLogin::isOnOAuthHost(const QUrl& url) const {
    return url.scheme() == QLatin1String("https") && url.host(QUrl::FullyDecoded) == oauthHost_;
}

void KavoroAccountLogin::onDiscoveryReply(QNetworkReply* reply, quint64 generation) {
    if (generation != flowGeneration_ || state_ != QLatin1String("verifying")) {
        reply->deleteLater();
        return;
    }
    ReplyFacts f = readReply(reply);
    const bool good = isGood(f, kMaxMetadataBytes) && isOnOAuthHost(reply->url());
    if (pendingReply_ == reply) pendingReply_.clear();
    reply->deleteLater();
    if (!good) {
        koc::wipeSecret(f.body);
        failLogin("oidc_discovery", f.status, f.network, 0);
        return;
    }
    bool parsed = false;
    const QJsonObject object = parseTopObject(f.body, &parsed);
    koc::wipeSecret(f.body);
    // A missing jwks_uri gives an empty QUrl, which is not valid and so is refused below.
    const QUrl jwks(object.value(QLatin1String("jwks_uri")).toString(), QUrl::TolerantMode);
    const QJsonValue issuer = object.value(QLatin1String("issuer"));
    // The issuer is compared as text, without URL normalization: a trailing slash on one side
    // alone is a mismatch.
    const bool accepted = parsed && issuer.isString() && issuer.toString() == issuerUrl_ && jwks.isValid() &&
                          isOnOAuthHost(jwks) && jwks.userInfo().isEmpty() && !jwks.hasQuery() &&
                          !jwks.hasFragment();
    if (!accepted) {
        failLogin("oidc_metadata", f.status, f.network, 0);
        return;
    }
    downloadJwks(jwks);
}

// Does not check the address itself; onDiscoveryReply has to accept it first.
void KavoroAccountLogin::downloadJwks(const QUrl& jwksUrl) {
    QNetworkReply* reply = sendRequest(jwksUrl, nullptr, kMetadataTimeoutMs, kMaxMetadataBytes);
    const quint64 generation = flowGeneration_;
    connect(reply, &QNetworkReply::finished, this, [this, reply, generation] { onJwksReply(reply, generation); });
}

void KavoroAccountLogin::onJwksReply(QNetworkReply* reply, quint64 generation) {
    if (generation != flowGeneration_ || state_ != QLatin1String("verifying")) {
        reply->deleteLater();
        return;
    }
    // The key set holds public keys only; it is not wiped.
    const ReplyFacts f = readReply(reply);
    const bool good = isGood(f, kMaxMetadataBytes) && isOnOAuthHost(reply->url());
    if (pendingReply_ == reply) pendingReply_.clear();
    reply->deleteLater();
    if (!good) {
        failLogin("jwks_download", f.status, f.network, 0);
        return;
    }
    // Has to run before abortPendingLogin, which wipes both the token and the nonce it is checked
    // against. A failure here logs the status of the key-set reply, so a refused token can appear
    // with http=200.
    if (const char* stage = verifyIdToken(pendingIdToken_, f.body)) {
        failLogin(stage, f.status, f.network, 0);
        return;
    }
    // Success uses the same teardown as failure: the token and nonce are wiped and the timeout is
    // outdated before receivers hear "signed_in".
    abortPendingLogin(nullptr);
    setState(QStringLiteral("signed_in"));
    qInfo("[KavoroAccount] 登录已确认");
}

const char* KavoroAccountLogin::verifyIdToken(const QByteArray& idToken, const QByteArray& jwksJson) const {
    koc::IdTokenExpectation expected;
    expected.issuer = issuerUrl_;
    expected.clientId = clientId_;
    expected.nonce = expectedNonce_;
    // Validity times are judged against this machine's clock, in seconds since the epoch, so a
    // badly set clock can affect the result.
    expected.nowSeconds = QDateTime::currentSecsSinceEpoch();
    return koc::checkIdToken(idToken, jwksJson, expected);
}
