#pragma once
// Where releases are published and how their addresses are formed. The built-in values are
// the only place these names appear in the program; the settings keys below can replace them
// (tests point them at names that never resolve and reach a loopback server through a proxy).

#include <QString>
#include <QUrl>

namespace koc {

// Settings keys that replace one built-in feed value when they hold non-empty text.
inline constexpr char kUpdateFeedHostKey[] = "update/feedHost";
inline constexpr char kUpdateFeedOwnerKey[] = "update/feedOwner";
inline constexpr char kUpdateFeedProjectKey[] = "update/feedProject";
inline constexpr char kUpdateAttachmentHostKey[] = "update/attachmentHost";

struct UpdateFeed {
    QString feedHost;        // host of the code-hosting service, lower case
    QString owner;           // account that publishes the releases
    QString project;         // repository name
    QString attachmentHost;  // host that serves release attachments, lower case

    // The program's own feed.
    static UpdateFeed builtIn();
    // builtIn() with the overrides of the settings store applied. Opens its own settings
    // object, so any thread may call it.
    static UpdateFeed fromSettings();

    // "/" + owner + "/" + project
    QString projectPath() const;
    // The release list, one page of at most 100 releases (page counts from 1).
    QUrl releaseListUrl(int page) const;
    // The browser page of a release; the tag is percent-encoded with only the unreserved
    // characters left as they are.
    QString releasePageAddress(const QString& rawTag) const;
    // The path under which the feed host serves the release asset `fileName` of `rawTag`.
    QString assetPath(const QString& rawTag, const QString& fileName) const;
};

// The installer name of a release version "X.Y.Z" (the platform's installer package, see
// platform/installer_package.h) and the name of its checksum file.
QString installerFileName(const QString& version);
QString checksumFileName(const QString& version);

// The tag of a release without one leading lower-case "v" ("v1.7.0" -> "1.7.0").
QString versionFromTag(const QString& rawTag);

}  // namespace koc
