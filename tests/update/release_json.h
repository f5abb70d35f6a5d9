#pragma once
// Builders for release-feed JSON in tests.

#include "app/update/update_feed.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QUrl>

namespace koc::test {

inline const koc::UpdateFeed kTestFeed{"feed.invalid", "acme", "remote", "files.invalid"};

// The address under which the test feed publishes `fileName` of `tag`, encoded.
inline QString assetUrl(const QString& tag, const QString& fileName) {
    return QStringLiteral("https://feed.invalid") + QString::fromLatin1(QUrl::toPercentEncoding(kTestFeed.assetPath(tag, fileName), "/"));
}

inline QJsonObject asset(const QString& name, const QString& url) {
    return QJsonObject{{"name", name}, {"browser_download_url", url}};
}

// A published release of `tag` with a trusted installer and checksum.
inline QJsonObject release(const QString& tag, const QString& body = QString()) {
    const QString version = koc::versionFromTag(tag);
    return QJsonObject{
        {"tag_name", tag},
        {"draft", false},
        {"prerelease", false},
        {"body", body},
        {"assets", QJsonArray{asset(koc::installerFileName(version), assetUrl(tag, koc::installerFileName(version))),
                              asset(koc::checksumFileName(version), assetUrl(tag, koc::checksumFileName(version)))}},
    };
}

inline QByteArray toText(const QJsonArray& list) { return QJsonDocument(list).toJson(QJsonDocument::Compact); }

}  // namespace koc::test
