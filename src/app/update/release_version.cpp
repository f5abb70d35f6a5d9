#include "app/update/release_version.h"

#include <algorithm>

namespace koc {

std::optional<session::VersionTriple> parseReleaseVersion(const QString& text) {
    // toLatin1() would turn any wider character into "?", which must not reach the parser as
    // if it were the published text.
    if (!std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x100; })) return std::nullopt;
    const QByteArray latin1 = text.toLatin1();
    return session::parseVersionTriple(std::string_view(latin1.constData(), static_cast<size_t>(latin1.size())));
}

}  // namespace koc
