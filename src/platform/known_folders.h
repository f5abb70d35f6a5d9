#pragma once
// Per-user folders the program keeps its files in. Callers use these instead of asking the
// operating system themselves, so the folder policy lives in one place.

#include <QString>

namespace koc::platform {

// Root of the per-user folder for settings that a low-trust process may write (Windows:
// LocalAppDataLow; Linux: $XDG_CONFIG_HOME, by default ~/.config). Created when missing.
// Returns an empty text when the folder cannot be determined or created. Any thread.
QString userSettingsRoot();

}  // namespace koc::platform
