#pragma once
// The trust rules for addresses that come from the release feed. Pure functions: they look at
// the address only, never at the network.

#include "app/update/update_feed.h"

#include <QString>
#include <QUrl>

namespace koc {

// https, port 443 or none, no user name, password or fragment. Says nothing about the host,
// the path or the query: callers check those for their own purpose.
[[nodiscard]] bool isTrustedReleaseUrl(const QUrl& url);

// An asset address the checker may hand to the installer: a trusted release address on the
// feed host (fully decoded), without a query, whose fully decoded path is `expectedPath`.
[[nodiscard]] bool isTrustedAssetUrl(const QUrl& url, const UpdateFeed& feed, const QString& expectedPath);

// Whether a download that was at `from` may follow a redirect to `to` (already resolved):
// - on the feed host only from the feed host, and only below the project's release download
//   and attachment folders;
// - on the attachment host only below "/attach_file/";
// - nowhere else. Prefixes are case-sensitive; a query on `to` is allowed.
[[nodiscard]] bool isAllowedRedirect(const QUrl& from, const QUrl& to, const UpdateFeed& feed);

}  // namespace koc
