#include "platform/legacy_settings.h"

#include <QFile>
#include <QFileInfo>

namespace koc::platform {

std::unique_ptr<QSettings> openLegacySettings() {
    auto settings = std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                                QStringLiteral("KoWinClient"),
                                                QStringLiteral("KoWinClient"));
    settings->setFallbacksEnabled(false);
    return settings;
}

bool removeLegacySettings() {
    // Ask Qt where the native store lives rather than rebuilding the XDG path by hand.
    const QString path = openLegacySettings()->fileName();
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink()) return true;
    return QFile::remove(path);
}

}  // namespace koc::platform
