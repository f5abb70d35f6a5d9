/*
 * Keeps the backend profile and the two tokens, and makes work begun under older values
 * recognisable. A changed profile moves the backend generation and wipes all credentials before
 * the new endpoint is stored, so a token set for one backend is not sent to the next. The token
 * setters wipe the old value through their clear methods before storing the new one; each of these
 * steps moves the credential generation, which a waiting gateway fetch compares before it resumes
 * its request.
 */
#include "crossnet/coordinator_client.h"

#include <QNetworkAccessManager>

#include "crossnet/secret_wipe.h"

namespace koc::crossnet {

CoordinatorClient::CoordinatorClient() : QObject(nullptr) {
    networkManager_ = new QNetworkAccessManager(this);
}

CoordinatorClient::CoordinatorClient(QNetworkAccessManager* manager, QObject* parent)
    : QObject(parent), networkManager_(manager) {}

CoordinatorClient::~CoordinatorClient() {
    koc::wipeSecret(sessionToken_);
    koc::wipeSecret(deviceToken_);
    koc::wipeSecret(gatewayBearer_);
}

bool CoordinatorClient::setBackendProfile(const BackendProfile& profile, QString* errorText) {
    if (!profile.validate(errorText)) return false;
    const QString t = profile.endpoint.trimmed();
    QUrl url;
    if (!t.isEmpty()) {
        url = QUrl(t, QUrl::TolerantMode);
        if (profile.backendMode == QLatin1String("localHttp")) {
            const QString path = url.path(QUrl::FullyDecoded);
            if (!path.endsWith(QLatin1Char('/'))) url.setPath(path + QLatin1Char('/'), QUrl::DecodedMode);
        }
    }
    // The last term is true when the configured state flips: an empty text while configured_ is
    // true, or a non-empty one while it is false. Applying an equal profile again keeps the
    // tokens.
    const bool changed = profile.backendMode != profile_.backendMode || t != profile_.endpoint ||
                         profile.version != profile_.version || t.isEmpty() == configured_;
    if (!changed) return true;
    ++backendGeneration_;
    clearSessionToken();
    clearDeviceToken();
    clearGatewayAuthorization();
    profile_.backendMode = profile.backendMode;
    profile_.endpoint = t;
    profile_.version = profile.version;
    baseUrl_ = url;
    configured_ = !t.isEmpty();
    return true;
}

void CoordinatorClient::clearSessionToken() {
    koc::wipeSecret(sessionToken_);
    ++credentialGeneration_;
}

void CoordinatorClient::setSessionToken(QByteArray token) {
    clearSessionToken();
    sessionToken_ = koc::takeOwned(std::move(token));
    ++credentialGeneration_;
}

void CoordinatorClient::clearDeviceToken() {
    koc::wipeSecret(deviceToken_);
    ++credentialGeneration_;
}

void CoordinatorClient::setDeviceToken(QByteArray token) {
    clearDeviceToken();
    deviceToken_ = koc::takeOwned(std::move(token));
    ++credentialGeneration_;
}

}  // namespace koc::crossnet
