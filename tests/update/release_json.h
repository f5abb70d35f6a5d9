#pragma once
// Builders for release-feed JSON in tests, and a release published on the fake feed.

#include "app/update/update_feed.h"
#include "support/fake_https_host.h"

#include <QByteArray>
#include <QCryptographicHash>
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

// The request target of an address on the test feed, as the client sends it.
inline QByteArray feedTarget(const QString& url) { return QUrl(url).path(QUrl::FullyEncoded).toLatin1(); }

// Publishes `tag` on the test feed after an older v1.5.0: its installer is answered with
// `installer`, and its checksum file names the SHA-256 of `checksummed` (the installer's own
// bytes for a release that verifies).
inline void publishRelease(FakeHttpsHost& host, const QString& tag, const FakeResponse& installer,
                           const QByteArray& checksummed) {
    const QString version = koc::versionFromTag(tag);
    const QString name = koc::installerFileName(version);
    host.route(kTestFeed.feedHost, "/api/v5/repos/acme/remote/releases?page=1&per_page=100",
               FakeResponse{200, toText({release("v1.5.0"), release(tag)})});
    host.route(kTestFeed.feedHost, feedTarget(assetUrl(tag, name)), installer);
    host.route(kTestFeed.feedHost, feedTarget(assetUrl(tag, koc::checksumFileName(version))),
               FakeResponse{200, QCryptographicHash::hash(checksummed, QCryptographicHash::Sha256).toHex() + "  " +
                                     name.toUtf8() + "\n"});
}

}  // namespace koc::test
