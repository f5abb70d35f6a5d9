#pragma once
// Opening a file the way the desktop does on a double click (the shell's "open" verb).

#include <QString>

namespace koc::platform {

enum class ShellOpenResult {
    Started,    // the desktop's opener runs; it is not waited for
    Cancelled,  // the user declined to let it start (an elevation prompt)
    Failed,     // anything else; `detail` says why
};

// Hands the file at the absolute `path` to the desktop's opener. The path reaches the opener
// as one element of an argument vector, never through a shell, so no character of it is
// interpreted. On failure `detail` (when given) receives an English reason for the log.
// Any thread; blocks only while the opener process is being started.
[[nodiscard]] ShellOpenResult shellOpen(const QString& path, QString* detail = nullptr);

}  // namespace koc::platform
