#include "crossnet/kavoro_login_config.h"

namespace {

// A lower-case DNS name: labels of 1 to 63 letters, digits and inner hyphens. Host names are
// compared with what QUrl reports, which is lower case.
bool isPlainHostName(const QString& host) {
    if (host.isEmpty() || host.size() > 253) return false;
    for (const QString& label : host.split(QLatin1Char('.'))) {
        if (label.isEmpty() || label.size() > 63) return false;
        if (label.startsWith(QLatin1Char('-')) || label.endsWith(QLatin1Char('-'))) return false;
        for (QChar c : label) {
            const bool ok = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                            (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-');
            if (!ok) return false;
        }
    }
    return true;
}

// The browser is sent to this exact address and the listener takes this exact port, so the
// port must be written out (a default would make the listener and the browser disagree).
bool isLoopbackRedirect(const QUrl& uri) {
    return uri.isValid() && uri.scheme() == QLatin1String("http") && uri.host() == QLatin1String("127.0.0.1") &&
           uri.port() >= 1 && uri.port() <= 65535 && uri.path().startsWith(QLatin1Char('/')) &&
           uri.userInfo().isEmpty() && !uri.hasQuery() && !uri.hasFragment();
}

bool isHttpsOrigin(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && isPlainHostName(url.host()) &&
           url.userInfo().isEmpty() && url.path().isEmpty() && !url.hasQuery() && !url.hasFragment();
}

}  // namespace

KavoroLoginConfig shippedKavoroLoginConfig() { return {}; }

QString kavoroLoginConfigProblem(const KavoroLoginConfig& config) {
    if (config.clientId.isEmpty()) return QStringLiteral("clientId");
    if (!isLoopbackRedirect(config.redirectUri)) return QStringLiteral("redirectUri");
    if (!isPlainHostName(config.oauthHost)) return QStringLiteral("oauthHost");
    if (!isHttpsOrigin(config.issuerUrl)) return QStringLiteral("issuerUrl");
    if (config.flowLimitMs <= 0) return QStringLiteral("flowLimitMs");
    return {};
}
