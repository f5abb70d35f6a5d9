/*
 * Pins down which addresses the updater accepts and which it builds. Two tables feed
 * isTrustedAssetUrl and isAllowedRedirect, where each refused row departs from an accepted address
 * in one respect, so a failing row names the broken rule. The last test compares the built list,
 * release page and file names with literal text. All of it rests on one feed description and one
 * installer name, set up as constants in order of dependence.
 */
#include <gtest/gtest.h>

#include "app/update/update_feed.h"
#include "app/update/url_rules.h"

#include <QRegularExpression>

namespace {

// The fields are the feed's host, the owner, the project and the separate host that delivers
// attachments.
const koc::UpdateFeed kFeed{"feed.invalid", "acme", "remote", "files.invalid"};
const QString kName = koc::installerFileName("1.7.0");
// Needs kFeed and kName, which are initialised first because they stand above it in the same file.
const QString kPath = kFeed.assetPath("v1.7.0", kName);
// toPercentEncoding leaves letters, digits and "-._~" alone. An installer name of the form the
// last test requires has nothing else in it, so here the encoded name equals kName.
const QString kEncodedName = QString::fromLatin1(QUrl::toPercentEncoding(kName));

struct UrlCase {
    const char* what;
    QString url;
    bool trusted;
};

TEST(AssetAddress, OnlyThePlainHttpsAddressOfTheExpectedPathOnTheFeedHostIsTrusted) {
    const QString base = "/acme/remote/releases/download/v1.7.0/";
    // The path must match exactly: with dot segments the address would resolve to the expected
    // folder and is refused all the same. A bare "?" already counts as a query. Case is ignored in
    // the host, and port 443 may be written out because it is the https default. The attachment
    // host is refused here, since it may only be reached through a redirect.
    const UrlCase cases[] = {
        {"percent-encoded name", "https://feed.invalid" + base + kEncodedName, true},
        {"name as published", "https://feed.invalid" + base + kName, true},
        {"explicit port 443", "https://feed.invalid:443" + base + kEncodedName, true},
        {"host in capitals", "https://FEED.invalid" + base + kEncodedName, true},
        {"plain http", "http://feed.invalid" + base + kEncodedName, false},
        {"port 8443", "https://feed.invalid:8443" + base + kEncodedName, false},
        {"user name", "https://me@feed.invalid" + base + kEncodedName, false},
        {"user name and password", "https://me:pw@feed.invalid" + base + kEncodedName, false},
        {"query", "https://feed.invalid" + base + kEncodedName + "?x=1", false},
        {"empty query", "https://feed.invalid" + base + kEncodedName + "?", false},
        {"fragment", "https://feed.invalid" + base + kEncodedName + "#top", false},
        {"another host", "https://feed.invalid.example" + base + kEncodedName, false},
        {"attachment host", "https://files.invalid" + base + kEncodedName, false},
        {"another tag", "https://feed.invalid/acme/remote/releases/download/v1.7.1/" + kEncodedName, false},
        {"another project", "https://feed.invalid/acme/other/releases/download/v1.7.0/" + kEncodedName, false},
        {"dot segments", "https://feed.invalid/acme/remote/releases/download/x/../v1.7.0/" + kEncodedName, false},
        {"trailing slash", "https://feed.invalid" + base + kEncodedName + "/", false},
        {"not an address", "https:// feed.invalid", false},
    };
    for (const UrlCase& c : cases) {
        // TolerantMode lets QUrl mend small irregularities while parsing, so a refusal does not
        // hang on strict parsing of the row's text. The blank in the host of the last row is
        // beyond mending.
        EXPECT_EQ(koc::isTrustedAssetUrl(QUrl(c.url, QUrl::TolerantMode), kFeed, kPath), c.trusted) << c.what;
    }
}

struct RedirectCase {
    const char* what;
    const char* from;
    const char* to;
    bool allowed;
};

TEST(Redirect, FollowsOnlyIntoTheReleaseAndAttachmentFolders) {
    // The starting address matters as much as the target: from the feed a redirect may stay in the
    // project's folders or move to the attachment host, while from the attachment host it may only
    // stay there.
    const char* feedDownload = "https://feed.invalid/acme/remote/releases/download/v1.7.0/a.deb";
    const char* attachment = "https://files.invalid/attach_file/1";
    // Unlike an asset address, a redirect target may carry a query, as the first row does with its
    // token; a fragment or a user name is still refused. Folder names belong to their host:
    // attach_files is accepted under the project on the feed, but on the attachment host only
    // attach_file is.
    const RedirectCase cases[] = {
        {"feed to attachment host with a query", feedDownload, "https://files.invalid/attach_file/9?token=x", true},
        {"feed to its download folder", feedDownload, "https://feed.invalid/acme/remote/releases/download/v1/b", true},
        {"feed to attach_files", feedDownload, "https://feed.invalid/acme/remote/attach_files/7/b.deb", true},
        {"feed to attach_file", feedDownload, "https://feed.invalid/acme/remote/attach_file/7", true},
        {"attachment host to itself", attachment, "https://files.invalid/attach_file/2", true},
        {"explicit port 443", feedDownload, "https://files.invalid:443/attach_file/9", true},
        {"attachment host back to the feed", attachment, "https://feed.invalid/acme/remote/releases/download/v1/b", false},
        {"another project on the feed", feedDownload, "https://feed.invalid/acme/other/releases/download/v1/b", false},
        {"prefixes are case-sensitive", feedDownload, "https://feed.invalid/acme/remote/Releases/download/v1/b", false},
        {"feed root", feedDownload, "https://feed.invalid/", false},
        {"attachment host outside attach_file", feedDownload, "https://files.invalid/attach_files/9", false},
        {"plain http", feedDownload, "http://files.invalid/attach_file/9", false},
        {"port 8443", feedDownload, "https://files.invalid:8443/attach_file/9", false},
        {"user name", feedDownload, "https://me@files.invalid/attach_file/9", false},
        {"fragment", feedDownload, "https://files.invalid/attach_file/9#x", false},
        {"another host", feedDownload, "https://evil.invalid/attach_file/9", false},
    };
    for (const RedirectCase& c : cases) {
        EXPECT_EQ(koc::isAllowedRedirect(QUrl(c.from), QUrl(c.to), kFeed), c.allowed) << c.what;
    }
}

TEST(Feed, BuildsTheListAndPageAddresses) {
    // FullyEncoded compares the address in the form that is sent, not in QUrl's more readable one.
    EXPECT_EQ(kFeed.releaseListUrl(3).toString(QUrl::FullyEncoded),
              "https://feed.invalid/api/v5/repos/acme/remote/releases?page=3&per_page=100");
    // Only letters, digits and "-._~" stay as they are; the tag is UTF-8 first.
    EXPECT_EQ(kFeed.releasePageAddress("v1.7.0"), "https://feed.invalid/acme/remote/releases/tag/v1.7.0");
    // Traced: the space becomes %20, "/" becomes %2F, "ä" is the two UTF-8 bytes C3 A4 and becomes
    // %C3%A4, "~_-" stays, "+" becomes %2B. A raw "/" would split the tag into two path segments.
    EXPECT_EQ(kFeed.releasePageAddress("v1 7/ä~_-+"),
              "https://feed.invalid/acme/remote/releases/tag/v1%207%2F%C3%A4~_-%2B");
    // This platform's installer is its Debian package, named as Debian's tools name it.
    EXPECT_TRUE(QRegularExpression("^kowinclient_2\\.0\\.1_[a-z0-9]+\\.deb$").match(koc::installerFileName("2.0.1")).hasMatch())
        << koc::installerFileName("2.0.1").toStdString();
    // The suffix goes after the whole name, extension included, so the result ends in
    // ".deb.sha256".
    EXPECT_EQ(koc::checksumFileName("2.0.1"), koc::installerFileName("2.0.1") + ".sha256");
}

}  // namespace
