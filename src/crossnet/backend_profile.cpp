/*
 * Decides whether a profile can be used: version and mode are checked first, then the shape of the
 * endpoint, and the first broken rule ends the check. CoordinatorClient relies on it when a
 * profile is applied and again when a request starts, so it changes nothing but the error text,
 * which stays as it was on success.
 */
#include "crossnet/backend_profile.h"

#include <QUrl>

namespace koc::crossnet {

bool BackendProfile::validate(QString* errorText) const {
    const auto fail = [errorText](const char* text) {
        if (errorText != nullptr) *errorText = QString::fromUtf8(text);
        return false;
    };
    if (version != 1 || (backendMode != QLatin1String("localHttp") && backendMode != QLatin1String("cloudFunction"))) {
        return fail("协调服务配置无效");
    }
    const QString t = endpoint.trimmed();
    if (t.isEmpty()) return true;
    constexpr char kAddressText[] = "云函数必须使用完整 HTTPS 地址；本地 HTTP 仅允许回环地址";
    const QUrl url(t, QUrl::TolerantMode);
    if (!url.isValid() || url.host(QUrl::FullyDecoded).isEmpty() || !url.userInfo().isEmpty() ||
        url.authority(QUrl::FullyEncoded).contains(QLatin1Char('@')) || url.hasQuery() || url.hasFragment()) {
        return fail(kAddressText);
    }
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https")) return true;
    if (backendMode == QLatin1String("localHttp") && scheme == QLatin1String("http")) {
        const QString host = url.host(QUrl::FullyDecoded).toLower();
        if (host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1") || host == QLatin1String("::1") ||
            host == QLatin1String("[::1]")) {
            return true;
        }
    }
    return fail(kAddressText);
}

}  // namespace koc::crossnet
