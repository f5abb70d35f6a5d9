/*
 * Asks Qt for the local data folder; an empty answer selects the executable's folder instead.
 */
#include "base/app_paths.h"

#include <QCoreApplication>
#include <QStandardPaths>

namespace koc {

QString appLocalDataFolder() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    return folder.isEmpty() ? QCoreApplication::applicationDirPath() : folder;
}

}  // namespace koc
