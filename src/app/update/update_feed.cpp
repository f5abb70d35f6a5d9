/*
 * Builds the description of the release feed and derives addresses and file names from it. A feed
 * starts with the compiled-in values, and fromSettings() then replaces single fields with what the
 * settings store holds. The address builders read only the feed they are called on and share
 * projectPath(), so the release list, the release page and the asset path agree on one owner and
 * project prefix. The free functions turn a tag into a version and a version into file names.
 */
#include "app/update/update_feed.h"

#include "base/settings.h"
#include "platform/installer_package.h"

#include <QUrlQuery>

namespace koc {
namespace {

// The feed of this build. The reserved ".example" names keep an unconfigured build from
// ever asking a stranger's server for an installer; a release build sets the real values here.
constexpr char kBuiltInFeedHost[] = "code.kowinclient.example";
constexpr char kBuiltInOwner[] = "kowin";
constexpr char kBuiltInProject[] = "KoWinClient";
constexpr char kBuiltInAttachmentHost[] = "files.kowinclient.example";

// Leaves `value` as it was when the key is missing or holds only blanks, so a partly filled store
// still gives a complete feed. Owner and project keep their case because url_rules.cpp compares
// paths case-sensitively.
void override(QString& value, const QSettings& settings, const char* key, bool host) {
    const QString text = settings.value(QLatin1String(key)).toString().trimmed();
    if (!text.isEmpty()) value = host ? text.toLower() : text;
}

}  // namespace

UpdateFeed UpdateFeed::builtIn() {
    return UpdateFeed{QString::fromLatin1(kBuiltInFeedHost), QString::fromLatin1(kBuiltInOwner),
                      QString::fromLatin1(kBuiltInProject), QString::fromLatin1(kBuiltInAttachmentHost)};
}

UpdateFeed UpdateFeed::fromSettings() {
    UpdateFeed feed = builtIn();
    const auto settings = openAppSettings();
    override(feed.feedHost, *settings, kUpdateFeedHostKey, true);
    override(feed.owner, *settings, kUpdateFeedOwnerKey, false);
    override(feed.project, *settings, kUpdateFeedProjectKey, false);
    override(feed.attachmentHost, *settings, kUpdateAttachmentHostKey, true);
    return feed;
}

QString UpdateFeed::projectPath() const { return QLatin1Char('/') + owner + QLatin1Char('/') + project; }

QUrl UpdateFeed::releaseListUrl(int page) const {
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(feedHost);
    url.setPath(QStringLiteral("/api/v5/repos") + projectPath() + QStringLiteral("/releases"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("page"), QString::number(page));
    query.addQueryItem(QStringLiteral("per_page"), QStringLiteral("100"));
    url.setQuery(query);
    return url;
}

QString UpdateFeed::releasePageAddress(const QString& rawTag) const {
    // QByteArray::toPercentEncoding leaves exactly the unreserved set (letters, digits, "-._~").
    return QStringLiteral("https://") + feedHost + projectPath() + QStringLiteral("/releases/tag/") +
           QString::fromLatin1(rawTag.toUtf8().toPercentEncoding());
}

// The tag goes in unescaped, unlike in releasePageAddress(), because isTrustedAssetUrl() compares
// this text with a fully decoded path.
QString UpdateFeed::assetPath(const QString& rawTag, const QString& fileName) const {
    return projectPath() + QStringLiteral("/releases/download/") + rawTag + QLatin1Char('/') + fileName;
}

QString installerFileName(const QString& version) { return platform::installerFileNamePattern().arg(version); }

QString checksumFileName(const QString& version) { return installerFileName(version) + QStringLiteral(".sha256"); }

// Only the first character is looked at: "vv1" gives "v1", and "V1.7.0" comes back unchanged.
QString versionFromTag(const QString& rawTag) {
    return rawTag.startsWith(QLatin1Char('v')) ? rawTag.mid(1) : rawTag;
}

}  // namespace koc
