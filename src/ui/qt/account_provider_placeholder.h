#pragma once
// Stand-in for the cross-network account provider until that subsystem exists. It has the
// interface the controller calls; the controller never creates one in this version, so every
// call guarded by "a provider exists" is skipped and the cross-network properties show their
// defaults. Replace this header with the real provider's when it lands.

#include <QImage>
#include <QString>
#include <QUrl>
#include <QVariantList>

namespace koc::crossnet {

// A coordinator backend: mode "localHttp" or "cloudFunction", its endpoint, version 1.
struct BackendProfile {
    QString backendMode;
    QString endpoint;
    int version = 1;

    // The mode must be known and the endpoint an absolute http(s) address.
    bool validate() const {
        if (version != 1) return false;
        if (backendMode != QLatin1String("localHttp") && backendMode != QLatin1String("cloudFunction"))
            return false;
        const QUrl url(endpoint.trimmed(), QUrl::StrictMode);
        return url.isValid() && !url.host().isEmpty() &&
               (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
    }
};

class KavoroAccountProvider {
public:
    QString status() const { return QStringLiteral("signed_out"); }
    QString accountDisplayName() const { return {}; }
    QImage qrImage() const { return {}; }
    QString qrUrl() const { return {}; }
    bool authenticated() const { return false; }
    QVariantList devices() const { return {}; }
    QString connectionStatus() const { return QStringLiteral("idle"); }

    void cancelLogin() {}
    void logout() {}
    void cancelConnection() {}
    void stopSignalPolling() {}
    void setConnectionStatus(const QString&) {}
    bool applyBackendProfile(const BackendProfile&) { return false; }
};

}  // namespace koc::crossnet
