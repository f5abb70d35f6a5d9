#pragma once
// The settings store of the older version of the program, which kept its values in the
// platform's native settings of organisation and application "KoWinClient" (Windows: the
// registry key Software\KoWinClient\KoWinClient; Linux: the native-format settings file).
// Read once by the settings migration and removed after a verified import. GUI thread.

#include <QSettings>
#include <memory>

namespace koc::platform {

// Opens the legacy store for reading, with fallbacks off. Never null; a missing store reads
// as empty. Its status() reports a store that exists but cannot be read.
std::unique_ptr<QSettings> openLegacySettings();

// Removes the legacy store with everything in it. A store that does not exist counts as
// removed. Returns false when something is left behind; the caller retries on a later start.
[[nodiscard]] bool removeLegacySettings();

}  // namespace koc::platform
