#pragma once
// The per-user settings store: one INI file, "config.ini" in the KoWinClient folder of the
// user's settings root (platform/known_folders.h), plus the one-time import of the older
// version's settings.
//
// Start-up runs migrateLegacySettings() once on the GUI thread, after the log is open and
// before any component opens the settings; it decides for the whole run whether the store is
// available. Afterwards the path and the flag are only read, from any thread.
//
// Components never keep a settings object: each use opens its own with openAppSettings() and
// releases it. A writer that must know the outcome calls sync() and checks status().

#include <QSettings>
#include <QString>
#include <QStringList>
#include <memory>

namespace koc {

// A new settings object of the caller's own. On the settings file when the store is
// available; otherwise on a placeholder that names no file (":/disabled-app-settings"):
// reads return the caller's default, writes are never kept and sync() reports AccessError.
// Never null.
std::unique_ptr<QSettings> openAppSettings();

// A new INI settings object on the absolute form of `path`, or the placeholder above when
// `path` is empty. For components given a settings file of their own.
std::unique_ptr<QSettings> openAppSettingsAt(const QString& path);

// Whether the store was opened and read successfully by the migration of this run.
bool appSettingsAvailable();

// Absolute path of the settings file; empty while the store is unavailable.
QString appSettingsPath();

// The settings folder (<settings root>/KoWinClient), created when missing; empty on failure,
// after a Qt warning.
QString userConfigDirectory();

// Sets up the store in userConfigDirectory() and imports the older version's settings once.
// True when the store is usable, the import is complete and the legacy store is gone.
bool migrateLegacySettings();

// The steps of migrateLegacySettings() on explicit files: `settingsFilePath` becomes the
// store's file; `legacyOnboardingIniPath` (may be empty) is the older clipboard-guide file.
// The legacy native store is platform::openLegacySettings().
bool importLegacySettings(const QString& settingsFilePath, const QString& legacyOnboardingIniPath);

// Removes the older version's native store; missing counts as removed. False after a Qt
// warning when something is left behind (retried on the next start).
bool removeLegacyRegistrySettings();

// The keys copied from the older version's native store, in copy order.
const QStringList& legacySettingsKeys();

// Qt warning "用户配置<stage>失败".
void warnSettingsStage(const QString& stage);

}  // namespace koc
