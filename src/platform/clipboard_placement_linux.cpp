#include "platform/clipboard_placement.h"

#include <QGuiApplication>

namespace koc::platform {

// Qt's Wayland platforms are "wayland" and "wayland-egl" (and those of its shell variants).
bool clipboardWriteNeedsFocus() { return QGuiApplication::platformName().startsWith(QLatin1String("wayland")); }

}  // namespace koc::platform
