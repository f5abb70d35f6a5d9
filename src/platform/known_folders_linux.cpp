#include "platform/known_folders.h"

#include <QDir>
#include <QStandardPaths>

namespace koc::platform {

QString userSettingsRoot() {
    // Honours XDG_CONFIG_HOME and falls back to ~/.config; empty when neither can be found.
    const QString root = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (root.isEmpty() || !QDir().mkpath(root)) return {};
    return QDir(root).absolutePath();
}

}  // namespace koc::platform
