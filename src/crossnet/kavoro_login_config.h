#pragma once
// What the desktop sign-in needs to know about the account provider and its registration
// there. This build ships the empty value: the sign-in is then not configured and says so.

#include <QString>
#include <QUrl>

struct KavoroLoginConfig {
    QString clientId;        // the OAuth client identifier registered with the provider
    QUrl redirectUri;        // http://127.0.0.1:port/path, registered for clientId
    QString oauthHost;       // host of the authorization, token, discovery and key-set endpoints
    QString issuerUrl;       // https origin that the discovery document and the ID token name
    int flowLimitMs = 600000;  // from the browser launch to the verified token
};

// The configuration this build ships with: empty.
KavoroLoginConfig shippedKavoroLoginConfig();

// Empty when `config` can run a sign-in; otherwise the name of the first field that cannot
// ("clientId", "redirectUri", "oauthHost", "issuerUrl", "flowLimitMs"). An entirely empty
// configuration names "clientId".
QString kavoroLoginConfigProblem(const KavoroLoginConfig& config);
