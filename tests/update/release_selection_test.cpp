/*
 * Checks how a release list in JSON becomes one chosen release, and how pages of such a list are
 * joined into one text. The selection tests build lists with the shared release builders, turn
 * them into compact text and pass that to the selector with the test feed, so the asset addresses
 * are judged against the same feed that produced them. Results come back through an info object
 * and a short status word, and both are checked on failure too. The paging tests work on raw bytes
 * instead, since the merged text is edited in place and must keep its exact spelling.
 */
#include <gtest/gtest.h>

#include "app/update/release_selection.h"
#include "release_json.h"

namespace {

using koc::test::asset;
using koc::test::assetUrl;
using koc::test::kTestFeed;
using koc::test::release;

// Takes the object by value, so the caller's release stays as it was. Inserting under an existing
// key replaces its value, which is how a flag that release() set to false is turned on.
QJsonObject with(QJsonObject o, const char* key, const QJsonValue& value) {
    o.insert(key, value);
    return o;
}

struct SelectionCase {
    const char* what;
    QJsonArray list;
    const char* version;  // nullptr: no release is selected
    const char* notes = "";
};

TEST(ReleaseSelection, PicksTheHighestPublishedReleaseWithAnInstaller) {
    // Carries neither a draft nor a prerelease key, so the case that expects 1.8.0 also shows that
    // absent flags do not bar a release.
    const QJsonObject installerOnly{
        {"tag_name", "1.8.0"},
        {"assets", QJsonArray{asset(koc::installerFileName("1.8.0"), assetUrl("1.8.0", koc::installerFileName("1.8.0")))}}};
    // Its version is above the 1.0.0 it is listed with, so it would win if a checksum alone were
    // enough.
    const QJsonObject checksumOnly{
        {"tag_name", "1.9.0"},
        {"assets", QJsonArray{asset(koc::checksumFileName("1.9.0"), assetUrl("1.9.0", koc::checksumFileName("1.9.0")))}}};
    // Each unusable entry outranks the expected one, or stands before it where versions tie, so
    // accepting it would change the result. The malformed tags are therefore paired with 0.1.0,
    // which is lower than all of them.
    const SelectionCase cases[] = {
        {"highest of several, in any order", {release("v1.6.0"), release("v1.7.2"), release("1.7.1")}, "1.7.2"},
        {"numeric, not text, order", {release("v1.9.0"), release("v1.10.0")}, "1.10.0"},
        {"a draft is never chosen", {release("v1.7.0"), with(release("v9.0.0"), "draft", true)}, "1.7.0"},
        {"a pre-release is never chosen", {with(release("v9.0.0"), "prerelease", true), release("v1.7.0")}, "1.7.0"},
        {"non-boolean flags count as false", {with(release("v2.0.0"), "draft", "true"), release("v1.7.0")}, "2.0.0"},
        {"tags V1.7.0, 1.7, 1.07.0, v1.7.0.1, vv1.7.0 are skipped",
         {release("V1.7.0"), release("1.7"), release("1.07.0"), release("v1.7.0.1"), release("vv1.7.0"), release("0.1.0")},
         "0.1.0"},
        {"equal versions: the earlier one wins", {release("v1.7.0", "first"), release("1.7.0", "second")}, "1.7.0", "first"},
        {"without an installer asset a release is skipped", {checksumOnly, release("v1.0.0")}, "1.0.0"},
        {"an installer without checksum is a candidate", {installerOnly, release("v1.0.0")}, "1.8.0"},
        {"elements that are not objects are skipped", {42, "v3.0.0", QJsonValue(), release("v1.0.0")}, "1.0.0"},
        {"empty list", {}, nullptr},
        {"only unusable releases", {with(release("v1.0.0"), "draft", true), release("v1.2")}, nullptr},
    };
    for (const SelectionCase& c : cases) {
        koc::ReleaseInfo info;
        // A marker value: when nothing is selected, the caller's info must come back unchanged.
        info.version = "untouched";
        QString word;
        const bool ok = koc::selectLatestRelease(koc::test::toText(c.list), kTestFeed, &info, &word);
        EXPECT_EQ(ok, c.version != nullptr) << c.what;
        if (c.version) {
            EXPECT_EQ(info.version, c.version) << c.what;
            EXPECT_EQ(info.notes, c.notes) << c.what;
        } else {
            EXPECT_EQ(word, "noRelease") << c.what;
            EXPECT_EQ(info.version, "untouched") << c.what;
        }
    }
}

// The version loses the "v" while the page and asset addresses keep it, because the feed files
// them under the tag as published.
TEST(ReleaseSelection, FillsEveryFieldFromTheRawTag) {
    koc::ReleaseInfo info;
    QString word;
    ASSERT_TRUE(koc::selectLatestRelease(koc::test::toText({release("v1.7.0", "notes")}), kTestFeed, &info, &word));
    const QString name = koc::installerFileName("1.7.0");
    EXPECT_EQ(info.version, "1.7.0");
    EXPECT_EQ(info.rawTag, "v1.7.0");
    EXPECT_EQ(info.notes, "notes");
    EXPECT_EQ(info.installerFileName, name);
    EXPECT_EQ(info.releaseUrl, "https://feed.invalid/acme/remote/releases/tag/v1.7.0");
    EXPECT_EQ(info.installerUrl, assetUrl("v1.7.0", name));
    EXPECT_EQ(info.checksumUrl, assetUrl("v1.7.0", koc::checksumFileName("1.7.0")));
}

// An address that fails the check does not disqualify the release: selection still succeeds, and
// only that address stays empty.
TEST(ReleaseSelection, UntrustedAssetAddressesAreLeftEmpty) {
    const QString name = koc::installerFileName("1.7.0");
    const QString sum = koc::checksumFileName("1.7.0");
    const QString good = assetUrl("v1.7.0", name);
    const QString goodSum = assetUrl("v1.7.0", sum);
    struct Case {
        const char* what;
        QJsonArray assets;
        bool installer;
        bool checksum;
    };
    // Each case departs from a good pair in one respect. "Path of another tag" differs only by the
    // missing "v", so 1.7.0 and v1.7.0 are not interchangeable in a path. The two cases that list
    // the installer name twice or the checksum name in capitals expect no checksum address, as no
    // asset has that exact name.
    const Case cases[] = {
        {"query", {asset(name, good + "?x=1"), asset(sum, goodSum)}, false, true},
        {"user name", {asset(name, QString(good).replace("https://", "https://me@")), asset(sum, goodSum)}, false, true},
        {"port 8443", {asset(name, QString(good).replace(".invalid/", ".invalid:8443/")), asset(sum, goodSum)}, false, true},
        {"another host", {asset(name, QString(good).replace("feed.invalid", "evil.invalid")), asset(sum, goodSum)}, false, true},
        {"path of another tag", {asset(name, assetUrl("1.7.0", name)), asset(sum, goodSum)}, false, true},
        {"checksum over http", {asset(name, good), asset(sum, QString(goodSum).replace("https", "http"))}, true, false},
        {"a later trusted asset of the same name is taken", {asset(name, good + "?x"), asset(name, good)}, true, false},
        {"names compare case-sensitively", {asset(name, good), asset(sum.toUpper(), goodSum)}, true, false},
    };
    for (const Case& c : cases) {
        QJsonObject r = release("v1.7.0");
        r["assets"] = c.assets;
        koc::ReleaseInfo info;
        QString word;
        ASSERT_TRUE(koc::selectLatestRelease(koc::test::toText({r}), kTestFeed, &info, &word)) << c.what;
        EXPECT_EQ(!info.installerUrl.isEmpty(), c.installer) << c.what;
        EXPECT_EQ(!info.checksumUrl.isEmpty(), c.checksum) << c.what;
        EXPECT_FALSE(info.releaseUrl.isEmpty()) << c.what;  // the user can still go to the page
    }
}

TEST(ReleaseSelection, NotesAreCutWithoutSplittingACharacter) {
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");  // two UTF-16 units
    struct Case {
        QString body;
        QString notes;
    };
    // The limit is 6000 UTF-16 units. With 5999 letters the emoji fills units 6000 and 6001, so a
    // plain cut would keep half of it and the notes end at 5999. With 5998 letters it ends exactly
    // at 6000 and stays, and only the "b" goes.
    const Case cases[] = {
        {QString(6000, 'a'), QString(6000, 'a')},
        {QString(6001, 'a'), QString(6000, 'a')},
        {QString(5999, 'a') + emoji, QString(5999, 'a')},
        {QString(5998, 'a') + emoji + "b", QString(5998, 'a') + emoji},
    };
    for (const Case& c : cases) {
        koc::ReleaseInfo info;
        QString word;
        ASSERT_TRUE(koc::selectLatestRelease(koc::test::toText({release("v1.7.0", c.body)}), kTestFeed, &info, &word));
        EXPECT_EQ(info.notes, c.notes) << c.body.size();
    }
}

// Input that cannot be read as a list gives "invalid", distinct from the "noRelease" of a readable
// list with nothing usable.
TEST(ReleaseSelection, TextThatIsNotAnArrayIsInvalid) {
    for (const QByteArray& text : {QByteArray("{}"), QByteArray("not json"), QByteArray("[1,"), QByteArray("")}) {
        koc::ReleaseInfo info;
        QString word;
        EXPECT_FALSE(koc::selectLatestRelease(text, kTestFeed, &info, &word)) << text.constData();
        EXPECT_EQ(word, "invalid") << text.constData();
    }
}

// `merged` is the text before the call and `after` the text expected from it; for the Invalid
// results the two are equal.
struct MergeCase {
    const char* what;
    QByteArray merged;
    QByteArray page;
    int pageNumber;
    koc::MergeResult result;
    QByteArray after;
};

TEST(ReleasePages, MergeSplicesElementsWithoutReserialising) {
    // Spacing between elements survives, as in "3, 4", while white space at the ends of a later
    // page's content is dropped. The newline already in "[1\n]" stays, so the comma lands after
    // it. An empty page must add no comma.
    const MergeCase cases[] = {
        {"page 1 replaces, trimmed", "[9]", " \n[ {\"a\": 1} ]\n", 1, koc::MergeResult::Merged, "[ {\"a\": 1} ]"},
        {"later page appended", "[1,2]", " [3, 4] ", 2, koc::MergeResult::Merged, "[1,2,3, 4]"},
        {"empty later page", "[1,2]", "[ ]", 2, koc::MergeResult::Merged, "[1,2]"},
        {"white space inside the brackets", "[1\n]", "[\n 3 \n]", 3, koc::MergeResult::Merged, "[1\n,3]"},
        {"later page onto nothing", "", "[3]", 2, koc::MergeResult::Invalid, ""},
        {"merged list without its bracket", "[1,2", "[3]", 2, koc::MergeResult::Invalid, "[1,2"},
    };
    for (const MergeCase& c : cases) {
        QByteArray merged = c.merged;
        EXPECT_EQ(koc::mergeReleasePage(merged, c.page, c.pageNumber), c.result) << c.what;
        EXPECT_EQ(merged, c.after) << c.what;
    }
}

TEST(ReleasePages, MergedListIsCappedAtEightMebibytes) {
    // Two brackets and the digits make the limit minus 4 bytes. Appending "2,33" with its joining
    // comma adds 5, one too many; "2,3" adds 4 and fits exactly, so the limit itself is allowed.
    // The second merge relies on the refused one leaving the text unchanged.
    QByteArray merged = "[" + QByteArray(koc::kMaxMergedReleaseListBytes - 6, '1') + "]";
    const QByteArray before = merged;
    EXPECT_EQ(koc::mergeReleasePage(merged, "[2,33]", 2), koc::MergeResult::TooLarge);
    EXPECT_EQ(merged, before);
    EXPECT_EQ(koc::mergeReleasePage(merged, "[2,3]", 2), koc::MergeResult::Merged);
    EXPECT_EQ(merged.size(), koc::kMaxMergedReleaseListBytes);
}

}  // namespace
