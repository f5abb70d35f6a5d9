#include "app/shell/startup_platform.h"

#include <QByteArray>
#include <QtGlobal>

namespace koc {

void requestXPlatform() {
    // Set but empty counts as the user's word too: Qt itself reads an empty value as unset,
    // and so do we for DISPLAY.
    if (qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) return;
    qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("xcb;wayland"));
}

}  // namespace koc
