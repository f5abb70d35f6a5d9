/*
 * Decides from the parsed parts of an address whether it may be used as an asset or a redirect
 * target. Both feed-aware checks start with isTrustedReleaseUrl() and then compare host and path
 * with the feed.
 */
#include "app/update/url_rules.h"

namespace koc {
namespace {

bool hostIs(const QUrl& url, const QString& host) {
    // Without the empty test, an address that has no host would match an unset feed host.
    return !host.isEmpty() && url.host(QUrl::FullyDecoded).compare(host, Qt::CaseInsensitive) == 0;
}

}  // namespace

bool isTrustedReleaseUrl(const QUrl& url) {
    // QUrl reports -1 when the address names no port.
    const int port = url.port();
    return url.isValid() && url.scheme() == QLatin1String("https") && (port == -1 || port == 443) &&
           url.userName().isEmpty() && url.password().isEmpty() && !url.hasFragment();
}

bool isTrustedAssetUrl(const QUrl& url, const UpdateFeed& feed, const QString& expectedPath) {
    return isTrustedReleaseUrl(url) && hostIs(url, feed.feedHost) && !url.hasQuery() &&
           url.path(QUrl::FullyDecoded) == expectedPath;
}

bool isAllowedRedirect(const QUrl& from, const QUrl& to, const UpdateFeed& feed) {
    if (!isTrustedReleaseUrl(to)) return false;
    const QString path = to.path(QUrl::FullyDecoded);
    if (hostIs(to, feed.feedHost)) {
        if (!hostIs(from, feed.feedHost)) return false;
        const QString project = feed.projectPath();
        // The closing slash keeps a sibling such as "/attach_files2/" from matching.
        for (const char* folder : {"/releases/download/", "/attach_files/", "/attach_file/"}) {
            if (path.startsWith(project + QLatin1String(folder))) return true;
        }
        return false;
    }
    return hostIs(to, feed.attachmentHost) && path.startsWith(QLatin1String("/attach_file/"));
}

}  // namespace koc
