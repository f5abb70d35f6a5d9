#pragma once
// Reading the release feed: joining its pages and picking the newest published release that
// carries an installer. Pure functions over the feed's JSON text.

#include "app/update/update_feed.h"

#include <QByteArray>
#include <QString>

namespace koc {

// The release the checker offers. The two download addresses are empty when the asset is
// missing or its address fails isTrustedAssetUrl.
struct ReleaseInfo {
    QString version;            // "X.Y.Z"
    QString notes;              // the release body, at most kMaxReleaseNotesLength characters
    QString releaseUrl;         // the release's browser page
    QString installerUrl;       // fully encoded
    QString checksumUrl;        // fully encoded
    QString installerFileName;  // installerFileName(version)
    QString rawTag;             // "tag_name" as published, "v" included
};

inline constexpr int kMaxReleaseNotesLength = 6000;
inline constexpr qsizetype kMaxMergedReleaseListBytes = 8 * 1024 * 1024;

enum class MergeResult { Merged, Invalid, TooLarge };

// Appends one page (text that parsed as a JSON array) to the merged list without
// re-serialising: page 1 replaces the list, later pages splice their elements in before the
// list's closing "]". Invalid: a later page meets an empty list or one not ending in "]".
// TooLarge: the merged list would exceed kMaxMergedReleaseListBytes (it is left as it was).
[[nodiscard]] MergeResult mergeReleasePage(QByteArray& merged, const QByteArray& page, int pageNumber);

// Picks the release with the highest version among those that are objects, neither draft nor
// pre-release, whose tag (less one leading "v") is a version triple and which carry an asset
// named installerFileName(version); the earlier one wins a tie. On failure `statusWord` is
// "invalid" (not a JSON array) or "noRelease" and `out` is untouched.
[[nodiscard]] bool selectLatestRelease(const QByteArray& mergedList, const UpdateFeed& feed, ReleaseInfo* out,
                                       QString* statusWord);

}  // namespace koc
