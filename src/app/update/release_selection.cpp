#include "app/update/release_selection.h"

#include "app/update/release_version.h"
#include "app/update/url_rules.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QUrl>
#include <optional>

namespace koc {
namespace {

// A release that passed the filters, with its parsed version for the comparison.
struct Candidate {
    session::VersionTriple version;
    ReleaseInfo info;
};

// Cuts to at most `limit` UTF-16 units without leaving half of a surrogate pair behind.
QString cutNotes(const QString& body, int limit) {
    if (body.size() <= limit) return body;
    qsizetype end = limit;
    if (body.at(end - 1).isHighSurrogate()) --end;
    return body.left(end);
}

std::optional<Candidate> readRelease(const QJsonValue& value, const UpdateFeed& feed) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject release = value.toObject();
    // A missing or non-boolean flag counts as false.
    if (release.value(QLatin1String("draft")).toBool(false)) return std::nullopt;
    if (release.value(QLatin1String("prerelease")).toBool(false)) return std::nullopt;

    const QString rawTag = release.value(QLatin1String("tag_name")).toString();
    const QString version = versionFromTag(rawTag);
    const std::optional<session::VersionTriple> triple = parseReleaseVersion(version);
    if (!triple) return std::nullopt;

    Candidate c{*triple, {}};
    c.info.version = version;
    c.info.installerFileName = installerFileName(version);
    c.info.rawTag = rawTag;
    const QString checksumName = checksumFileName(version);

    bool hasInstaller = false;
    for (const QJsonValue& a : release.value(QLatin1String("assets")).toArray()) {
        if (!a.isObject()) continue;
        const QJsonObject asset = a.toObject();
        const QString name = asset.value(QLatin1String("name")).toString();
        const QUrl url(asset.value(QLatin1String("browser_download_url")).toString(), QUrl::TolerantMode);
        // A later asset of the same name replaces an earlier one.
        if (name == c.info.installerFileName) {
            hasInstaller = true;
            if (isTrustedAssetUrl(url, feed, feed.assetPath(rawTag, name)))
                c.info.installerUrl = url.toString(QUrl::FullyEncoded);
        } else if (name == checksumName) {
            if (isTrustedAssetUrl(url, feed, feed.assetPath(rawTag, name)))
                c.info.checksumUrl = url.toString(QUrl::FullyEncoded);
        }
    }
    // An installer whose address is not trusted still makes the release a candidate: the user is
    // then sent to the release page instead of an automatic install.
    if (!hasInstaller) return std::nullopt;

    c.info.notes = cutNotes(release.value(QLatin1String("body")).toString(), kMaxReleaseNotesLength);
    c.info.releaseUrl = feed.releasePageAddress(rawTag);
    return c;
}

}  // namespace

MergeResult mergeReleasePage(QByteArray& merged, const QByteArray& page, int pageNumber) {
    const QByteArray text = page.trimmed();
    QByteArray next;
    if (pageNumber <= 1) {
        next = text;
    } else {
        if (merged.isEmpty() || !merged.endsWith(']')) return MergeResult::Invalid;
        const QByteArray inner = text.mid(1, text.size() - 2).trimmed();
        next = merged.left(merged.size() - 1);
        if (next.size() > 1 && !inner.isEmpty()) next.append(',');
        next.append(inner);
        next.append(']');
    }
    if (next.size() > kMaxMergedReleaseListBytes) return MergeResult::TooLarge;
    merged = std::move(next);
    return MergeResult::Merged;
}

bool selectLatestRelease(const QByteArray& mergedList, const UpdateFeed& feed, ReleaseInfo* out,
                         QString* statusWord) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(mergedList, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray()) {
        *statusWord = QStringLiteral("invalid");
        return false;
    }
    std::optional<Candidate> best;
    for (const QJsonValue& value : doc.array()) {
        std::optional<Candidate> c = readRelease(value, feed);
        // Strictly greater only: of equal versions the one earlier in the list stays.
        if (c && (!best || best->version < c->version)) best = std::move(c);
    }
    if (!best) {
        *statusWord = QStringLiteral("noRelease");
        return false;
    }
    *out = std::move(best->info);
    return true;
}

}  // namespace koc
