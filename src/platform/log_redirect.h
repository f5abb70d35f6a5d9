#pragma once
// Sends the process's standard error to a log file, appending.

#include <QString>

namespace koc::platform {

// Opens `path` for appending (created when missing) and makes it the process's standard
// error, for the stdio stream and for child processes alike. On failure standard error is
// left exactly as it was, so the caller can still report the failure there. GUI thread at
// start-up, before other threads write to standard error.
[[nodiscard]] bool redirectStderrToFile(const QString& path);

}  // namespace koc::platform
