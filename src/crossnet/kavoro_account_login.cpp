/*
 * Starts the browser sign-in and owns its state word. login() makes the flow's secrets, opens the
 * loopback listener and sends the browser to the authorize URL; the listener and the token steps
 * then carry the flow on through setState and failLogin. Every ending passes through
 * abortPendingLogin, which moves flowGeneration_ so that late timers, sockets and replies find
 * themselves outdated. Because setState runs directly connected receivers before it returns, code
 * that continues after it has to compare the generation again.
 */
#include "crossnet/kavoro_account_login.h"

#include <QCryptographicHash>
#include <QDesktopServices>
#include <QHostAddress>
#include <QNetworkReply>
#include <QRandomGenerator64>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>

#include "crossnet/secret_wipe.h"

using koc::wipeSecret;

namespace {

// Any word not listed here counts as idle. A new in-progress word has to be added, or cancel() and
// the timeout would ignore that phase and login() would start over it.
bool isBusyWord(const QString& word) {
    return word == QLatin1String("starting") || word == QLatin1String("waiting_for_browser") ||
           word == QLatin1String("exchanging") || word == QLatin1String("verifying");
}

constexpr int kPendingConnections = 4;

}  // namespace

KavoroAccountLogin::KavoroAccountLogin() : KavoroAccountLogin(shippedKavoroLoginConfig()) {}

KavoroAccountLogin::KavoroAccountLogin(const KavoroLoginConfig& config) {
    callbackServer_.setMaxPendingConnections(kPendingConnections);
    // Connected once, because the same server object is closed and reopened for each flow;
    // connecting in login() would add one more handler per attempt.
    connect(&callbackServer_, &QTcpServer::newConnection, this, &KavoroAccountLogin::onCallbackConnection);
    // Four empty strings mean no configuration was given, which stays silent; a partly filled or
    // invalid one is logged.
    const bool empty = config.clientId.isEmpty() && config.redirectUri.isEmpty() && config.oauthHost.isEmpty() &&
                       config.issuerUrl.isEmpty();
    const QString problem = kavoroLoginConfigProblem(config);
    if (problem.isEmpty()) {
        configured_ = true;
        clientId_ = config.clientId;
        redirectUri_ = config.redirectUri;
        oauthHost_ = config.oauthHost;
        issuerUrl_ = config.issuerUrl;
        flowLimitMs_ = config.flowLimitMs;
    } else if (!empty) {
        qWarning("[KavoroAccount] sign-in not configured: bad %s", qUtf8Printable(problem));
    }
    // Set directly: nothing is emitted at construction.
    state_ = configured_ ? QStringLiteral("signed_out") : QStringLiteral("not_configured");
}

KavoroAccountLogin::~KavoroAccountLogin() { abortPendingLogin(nullptr); }

// The flags are updated before the signal so that a receiver reads a matching word, busy and
// signedIn.
void KavoroAccountLogin::setState(const QString& word) {
    state_ = word;
    busy_ = isBusyWord(word);
    signedIn_ = word == QLatin1String("signed_in");
    emit stateChanged();
}

void KavoroAccountLogin::login() {
    Q_ASSERT(QThread::currentThread() == thread());
    if (!configured_) {
        setState(QStringLiteral("not_configured"));
        return;
    }
    if (busy_ || signedIn_) return;
    // Nothing is busy here, but the call gives this attempt a number of its own. From 0 it moves
    // to 1; a later cancel moves it to 2, and the timer started under 1 then does nothing.
    abortPendingLogin(nullptr);
    const quint64 generation = flowGeneration_;
    setState(QStringLiteral("starting"));
    // A receiver of stateChanged may have cancelled or restarted the flow.
    if (flowGeneration_ != generation) return;

    QByteArray verifierBytes = randomBytes32();
    QByteArray stateBytes = randomBytes32();
    QByteArray nonceBytes = randomBytes32();
    QByteArray verifier = verifierBytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    // 32 bytes are 256 bits, which at 6 bits per character make 43 unpadded base64url characters,
    // exactly the minimum PKCE allows for a verifier.
    if (verifier.size() < 43 || stateBytes.size() != 32 || nonceBytes.size() != 32) {
        wipeSecret(verifierBytes);
        wipeSecret(stateBytes);
        wipeSecret(nonceBytes);
        wipeSecret(verifier);
        failLogin("random_generation", 0, 0, 0);
        return;
    }
    codeVerifier_ = std::move(verifier);
    QByteArray stateHex = stateBytes.toHex();
    expectedState_ = QString::fromLatin1(stateHex);
    QByteArray nonce = nonceBytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    expectedNonce_ = QString::fromLatin1(nonce);
    // The hash covers the verifier's text, not the 32 raw bytes, because the token endpoint hashes
    // the code_verifier string it receives. The challenge travels in the URL, so it is not wiped.
    const QByteArray challenge = QCryptographicHash::hash(codeVerifier_, QCryptographicHash::Sha256)
                                     .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    wipeSecret(verifierBytes);
    wipeSecret(stateBytes);
    wipeSecret(nonceBytes);
    wipeSecret(stateHex);
    wipeSecret(nonce);

    // The port comes from the redirect URI the browser will be sent to, and listening starts
    // before the browser opens. A port already in use ends the flow here.
    if (!callbackServer_.listen(QHostAddress(QHostAddress::LocalHost), quint16(redirectUri_.port(-1)))) {
        failLogin("callback_listener", 0, 0, 0);
        return;
    }

    QUrl authorize;
    authorize.setScheme(QStringLiteral("https"));
    authorize.setHost(oauthHost_);
    authorize.setPath(QStringLiteral("/oauth2/v3/authorize"));
    // The query gets copies of its own: a receiver of the next state change may end the flow
    // and wipe the secrets while this function still holds the query.
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
    query.addQueryItem(QStringLiteral("client_id"), clientId_);
    query.addQueryItem(QStringLiteral("redirect_uri"), redirectUri_.toString(QUrl::FullyEncoded));
    query.addQueryItem(QStringLiteral("scope"), QStringLiteral("openid"));
    query.addQueryItem(QStringLiteral("state"), koc::ownedCopy(expectedState_));
    query.addQueryItem(QStringLiteral("nonce"), koc::ownedCopy(expectedNonce_));
    query.addQueryItem(QStringLiteral("code_challenge"), QString::fromLatin1(challenge));
    query.addQueryItem(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
    query.addQueryItem(QStringLiteral("display"), QStringLiteral("page"));
    authorize.setQuery(query.query(QUrl::FullyEncoded), QUrl::TolerantMode);

    // This word has to be set before the browser opens: onCallbackConnection drops connections
    // that arrive in any other state.
    setState(QStringLiteral("waiting_for_browser"));
    if (flowGeneration_ != generation) return;
    // The timer is not stopped when the flow ends; the captured generation makes a late shot
    // harmless.
    QTimer::singleShot(flowLimitMs_, this, [this, generation] { onAuthorizationTimeout(generation); });
    if (!QDesktopServices::openUrl(authorize) && flowGeneration_ == generation) {
        failLogin("browser_open", 0, 0, 0);
    }
}

// busy_ also covers the exchange and verification, so the limit spans the whole flow and not just
// the wait for the browser.
void KavoroAccountLogin::onAuthorizationTimeout(quint64 generation) {
    if (flowGeneration_ == generation && busy_) failLogin("authorization_timeout", 0, 0, 0);
}

void KavoroAccountLogin::cancel() {
    if (!busy_) return;
    abortPendingLogin(nullptr);
    setState(QStringLiteral("cancelled"));
}

// Signing out is local: no request goes to the provider.
void KavoroAccountLogin::logout() {
    if (busy_) abortPendingLogin(nullptr);
    setState(QStringLiteral("signed_out"));
}

void KavoroAccountLogin::dropCallbackSockets(QTcpSocket* keep) {
    for (const QPointer<QTcpSocket>& socket : std::as_const(callbackSockets_)) {
        if (!socket || socket == keep) continue;
        // abort() emits disconnected at once, and onCallbackDisconnected would then remove entries
        // from callbackSockets_ while this loop walks it.
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    callbackSockets_.clear();
    if (keep != nullptr) callbackSockets_.append(keep);
}

// `keep` is the connection whose browser still waits for its page, as when handleCallback ends the
// flow on a provider error; null drops them all.
void KavoroAccountLogin::abortPendingLogin(QTcpSocket* keep) {
    ++flowGeneration_;
    callbackServer_.close();
    dropCallbackSockets(keep);
    if (QNetworkReply* reply = pendingReply_.data()) {
        pendingReply_.clear();
        // Aborting a running reply emits finished synchronously, so it is disconnected first to
        // keep step handlers from running inside the teardown.
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    wipeSecret(expectedState_);
    wipeSecret(expectedNonce_);
    wipeSecret(codeVerifier_);
    wipeSecret(pendingIdToken_);
}

// Zeros mean that the stage had no reply to report. Callers return right after this call, since
// the secrets are gone and a receiver may already have started another flow.
void KavoroAccountLogin::failLogin(const char* stage, int httpStatus, int networkError, int serviceCode) {
    qWarning("[KavoroAccount] 登录失败：stage=%s http=%d network=%d service=%d", stage, httpStatus, networkError,
             serviceCode);
    abortPendingLogin(nullptr);
    setState(QStringLiteral("failed"));
}

QByteArray KavoroAccountLogin::randomBytes32() {
    QByteArray out(32, Qt::Uninitialized);
    QRandomGenerator64* random = QRandomGenerator64::system();
    for (int draw = 0; draw < 4; ++draw) {
        quint64 value = random->generate();
        for (int i = 0; i < 8; ++i) {
            // Each 64-bit draw is stored low byte first: draw 2, byte 3 lands at index 2 * 8 + 3 =
            // 19, and the four draws fill indexes 0 to 31.
            out[draw * 8 + i] = char(value & 0xff);
            value >>= 8;
        }
    }
    return out;
}

void KavoroAccountLogin::limitReplyDownload(QNetworkReply* reply, qint64 maxBytes) {
    // The reply is also the context object, so the connection goes away with it. Exactly maxBytes
    // is allowed; beyond that the abort finishes the reply with a network error, which isGood
    // rejects.
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply, maxBytes](qint64 received, qint64) {
        if (received > maxBytes) reply->abort();
    });
}
