#pragma once
// The checksum file published beside each installer: "<64 hex digits>  <installer name>".

#include <QByteArray>
#include <QString>
#include <optional>

namespace koc {

inline constexpr qsizetype kMaxChecksumFileBytes = 4096;

// The SHA-256 digest in lower case when `text`, with white space removed at both ends, is 64
// hexadecimal digits (either case), exactly two spaces and the UTF-8 bytes of
// `expectedFileName`, nothing else; nullopt otherwise.
[[nodiscard]] std::optional<QByteArray> parseChecksumFile(const QByteArray& text, const QString& expectedFileName);

}  // namespace koc
