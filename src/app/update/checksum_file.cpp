/*
 * Checks one line by position: digits at 0 to 63, spaces at 64 and 65, the file name from 66 to
 * the end.
 */
#include "app/update/checksum_file.h"

#include <algorithm>

namespace koc {

std::optional<QByteArray> parseChecksumFile(const QByteArray& text, const QString& expectedFileName) {
    constexpr qsizetype kDigits = 64;
    const QByteArray line = text.trimmed();
    // The shortest valid line has 64 + 2 + 1 = 67 bytes, which also keeps the at() calls below in
    // range.
    if (line.size() < kDigits + 3) return std::nullopt;
    const QByteArray digits = line.left(kDigits);
    const bool hex = std::all_of(digits.cbegin(), digits.cend(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
    if (!hex || line.at(kDigits) != ' ' || line.at(kDigits + 1) != ' ') return std::nullopt;
    if (line.mid(kDigits + 2) != expectedFileName.toUtf8()) return std::nullopt;
    return digits.toLower();
}

}  // namespace koc
