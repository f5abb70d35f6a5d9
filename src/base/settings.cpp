/*
 * Decides where the settings live for this run, hands out QSettings objects on that file, and
 * moves the older version's values into it. The import copies values, sets a marker, syncs, reads
 * the marker back through a second object and only then deletes the legacy store. A failure before
 * the deletion leaves the old values in place for another attempt. The path and the availability
 * flag are shared by all threads under one mutex, and while the flag is false openAppSettings
 * gives out the placeholder.
 */
#include "base/settings.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <mutex>

#include "base/settings_keys.h"
#include "platform/known_folders.h"
#include "platform/legacy_settings.h"

namespace koc {
namespace {

// A resource path that names nothing: reads find no value and a flush cannot write.
constexpr char kDisabledSettingsPath[] = ":/disabled-app-settings";

// Written by the migration on the GUI thread before any component opens the settings, read
// from any thread afterwards; the mutex keeps a late or repeated import well defined.
struct StoreState {
    std::mutex mutex;  // guards path and available
    QString path;
    bool available = false;
};

StoreState& store() {
    static StoreState s;
    return s;
}

// Both fields change under one lock, so a reader cannot pair a new path with the flag of the old
// one.
void setStore(const QString& path, bool available) {
    std::lock_guard<std::mutex> lock(store().mutex);
    store().path = path;
    store().available = available;
}

std::unique_ptr<QSettings> openIni(const QString& path) {
    auto settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
    settings->setFallbacksEnabled(false);
    return settings;
}

// Reads the marker back through a fresh object, so that what counts is what reached the file.
bool markerReadsBack(const QString& path) {
    const auto fresh = openIni(path);
    const bool marker = fresh->value(settingskey::kMigrationLegacySettingsImported, false).toBool();
    // The status is tested after the read, so a file that cannot be read counts as unmarked
    // whatever default the lookup gave.
    return fresh->status() == QSettings::NoError && marker;
}

// The order matters: the legacy store is the only other copy of the values, so it is deleted only
// once the marker is confirmed. An unconfirmed marker leaves it untouched.
bool verifyMarkerAndClean(const QString& path) {
    if (!markerReadsBack(path)) {
        warnSettingsStage(QStringLiteral("确认迁移完成标记"));
        return false;
    }
    return removeLegacyRegistrySettings();
}

// Copies the older version's values that the settings file lacks and raises the clipboard
// guide revision to the largest of the three sources; never overwrites, never lowers.
bool importValues(QSettings& settings, const QString& legacyOnboardingIniPath) {
    const auto legacy = platform::openLegacySettings();
    for (const QString& key : legacySettingsKeys()) {
        // A value already in the settings file wins. This also makes a repeated import harmless to
        // settings changed since a failed attempt.
        if (!settings.contains(key) && legacy->contains(key)) settings.setValue(key, legacy->value(key));
    }

    // The revision is merged by maximum and so is not in legacySettingsKeys(). With 0 in the
    // settings file, 1 in the legacy store and 2 in the onboarding file, 2 is written; with 2
    // already in the settings file nothing is written.
    const char* const revisionKey = settingskey::kOnboardingClipboardPasteRevision;
    const int ownRevision = settings.value(revisionKey, 0).toInt();
    int revision = ownRevision;
    if (legacy->contains(revisionKey)) revision = std::max(revision, legacy->value(revisionKey, 0).toInt());
    // A missing onboarding file is normal and is skipped; one that exists but cannot be read ends
    // the import.
    if (!legacyOnboardingIniPath.isEmpty() && QFileInfo::exists(legacyOnboardingIniPath)) {
        const auto onboarding = openIni(legacyOnboardingIniPath);
        const int old = onboarding->value(revisionKey, 0).toInt();
        if (onboarding->status() != QSettings::NoError) {
            warnSettingsStage(QStringLiteral("读取旧剪贴板引导状态"));
            return false;
        }
        revision = std::max(revision, old);
    }
    if (ownRevision < revision) settings.setValue(revisionKey, revision);

    // One check after the last legacy read covers all of them. Values already copied stay in
    // `settings`, but the caller then leaves the marker unset.
    if (legacy->status() != QSettings::NoError) {
        warnSettingsStage(QStringLiteral("读取旧设置"));
        return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<QSettings> openAppSettings() {
    // The lock covers only the copy of the path; the settings object is built after it is
    // released, so other threads do not wait for file access.
    std::unique_lock<std::mutex> lock(store().mutex);
    const QString path = store().available ? store().path : QString();
    lock.unlock();
    return openAppSettingsAt(path);
}

std::unique_ptr<QSettings> openAppSettingsAt(const QString& path) {
    if (path.isEmpty()) return std::make_unique<QSettings>(QString::fromLatin1(kDisabledSettingsPath), QSettings::IniFormat);
    return std::make_unique<QSettings>(QFileInfo(path).absoluteFilePath(), QSettings::IniFormat);
}

bool appSettingsAvailable() {
    std::lock_guard<std::mutex> lock(store().mutex);
    return store().available;
}

QString appSettingsPath() {
    std::lock_guard<std::mutex> lock(store().mutex);
    return store().path;
}

// Built on the first call and kept until the process ends, so the returned reference stays valid.
const QStringList& legacySettingsKeys() {
    static const QStringList keys = {
        QString::fromLatin1(settingskey::kConnectionLastHost),
        QString::fromLatin1(settingskey::kConnectionLastPort),
        QString::fromLatin1(settingskey::kVideoPreferHevc),
        QString::fromLatin1(settingskey::kLocaleLanguage),
        QString::fromLatin1(settingskey::kUpdateLastDismissedDate),
    };
    return keys;
}

// The finished text goes through "%s", so a percent sign in it is not read as a format. The stage
// "读取" gives "用户配置读取失败".
void warnSettingsStage(const QString& stage) {
    qWarning("%s", qUtf8Printable(QStringLiteral("用户配置%1失败").arg(stage)));
}

QString userConfigDirectory() {
    const QString root = platform::userSettingsRoot();
    if (root.isEmpty()) {
        qWarning("%s", "无法获取用户低完整性配置目录");
        return {};
    }
    const QString folder = root + QStringLiteral("/KoWinClient");
    if (!QDir().mkpath(folder)) {
        qWarning("%s", "无法创建用户配置目录");
        return {};
    }
    return folder;
}

bool migrateLegacySettings() {
    const QString folder = userConfigDirectory();
    // Empty paths are passed on rather than returning here, so that the import marks the store
    // unavailable and logs the failed stage.
    if (folder.isEmpty()) return importLegacySettings(QString(), QString());
    return importLegacySettings(folder + QStringLiteral("/config.ini"),
                                folder + QStringLiteral("/KoWinClient/onboarding.ini"));
}

bool importLegacySettings(const QString& settingsFilePath, const QString& legacyOnboardingIniPath) {
    const QString path = settingsFilePath.isEmpty() ? QString() : QFileInfo(settingsFilePath).absoluteFilePath();
    // The store is withdrawn while the file is being checked: the new path is set, but
    // openAppSettings gives the placeholder until the flag turns true.
    setStore(path, false);
    if (path.isEmpty() || !QDir().mkpath(QFileInfo(path).absolutePath())) {
        setStore(QString(), false);
        warnSettingsStage(QStringLiteral("目录初始化"));
        return false;
    }

    const auto settings = openIni(path);
    // QSettings reports errors through status() and does not throw, so it is tested after opening
    // and again after the first read. Either failure clears the path as well.
    if (settings->status() != QSettings::NoError) {
        setStore(QString(), false);
        warnSettingsStage(QStringLiteral("读取"));
        return false;
    }
    const bool imported = settings->value(settingskey::kMigrationLegacySettingsImported, false).toBool();
    if (settings->status() != QSettings::NoError) {
        setStore(QString(), false);
        warnSettingsStage(QStringLiteral("读取"));
        return false;
    }
    // From here on the store stays available; a failure only leaves the marker unset or
    // unverified, so the next start runs the import again.
    setStore(path, true);

    // On later starts nothing is copied again. This branch still confirms the marker and calls the
    // removal, which is how a legacy store left behind by an earlier run gets another try.
    if (imported) {
        settings->sync();
        if (settings->status() != QSettings::NoError) {
            warnSettingsStage(QStringLiteral("确认配置写入"));
            return false;
        }
        return verifyMarkerAndClean(path);
    }

    if (!importValues(*settings, legacyOnboardingIniPath)) return false;
    // Set after every value is in place and written by the same sync, so an import that stopped
    // halfway is not taken for a complete one.
    settings->setValue(settingskey::kMigrationLegacySettingsImported, true);
    settings->sync();
    if (settings->status() != QSettings::NoError) {
        warnSettingsStage(QStringLiteral("迁移写入"));
        return false;
    }
    return verifyMarkerAndClean(path);
}

bool removeLegacyRegistrySettings() {
    if (platform::removeLegacySettings()) return true;
    qWarning("%s", "清理旧 HKCU 客户端配置失败，将在下次启动重试");
    return false;
}

}  // namespace koc
