// Feeds arbitrary bytes from the release feed's side to the update code: as a release-list
// page (merged after a first page, then selected from), as a checksum file, and as a redirect
// target. Checks that what the selection hands out obeys the trust rule it claims.
#include <cstddef>
#include <cstdint>

#include <QByteArray>
#include <QUrl>

#include "app/update/checksum_file.h"
#include "app/update/release_selection.h"
#include "app/update/url_rules.h"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

const koc::UpdateFeed kFeed{"feed.invalid", "acme", "remote", "files.invalid"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

    QByteArray merged = "[{\"tag_name\":\"v1.0.0\"}]";
    if (koc::mergeReleasePage(merged, input, 2) == koc::MergeResult::Merged) require(merged.endsWith(']'));
    for (const QByteArray& list : {input, merged}) {
        koc::ReleaseInfo info;
        QString word;
        if (koc::selectLatestRelease(list, kFeed, &info, &word)) {
            require(info.installerFileName == koc::installerFileName(info.version));
            require(info.notes.size() <= koc::kMaxReleaseNotesLength);
            if (!info.installerUrl.isEmpty())
                require(koc::isTrustedAssetUrl(QUrl(info.installerUrl), kFeed, kFeed.assetPath(info.rawTag, info.installerFileName)));
        } else {
            require(word == QLatin1String("invalid") || word == QLatin1String("noRelease"));
        }
    }

    const auto digest = koc::parseChecksumFile(input, koc::installerFileName("1.7.0"));
    if (digest) require(digest->size() == 64 && *digest == digest->toLower());

    const QUrl target(QString::fromUtf8(input), QUrl::TolerantMode);
    if (koc::isAllowedRedirect(QUrl("https://feed.invalid/acme/remote/releases/download/v1/a"), target, kFeed))
        require(koc::isTrustedReleaseUrl(target));
    return 0;
}
