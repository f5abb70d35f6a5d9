#include "support/wayland_compositor.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QLibraryInfo>
#include <QStandardPaths>
#include <QThread>

namespace koc::test {

bool WaylandCompositor::available() {
    return !QStandardPaths::findExecutable(QStringLiteral("weston")).isEmpty() &&
           QFile::exists(QLibraryInfo::path(QLibraryInfo::PluginsPath) +
                         QStringLiteral("/platforms/libqwayland-generic.so"));
}

WaylandCompositor::WaylandCompositor() {
    // Clients refuse a runtime folder that others may enter.
    if (!runtime_.isValid() ||
        !QFile::setPermissions(runtime_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return;
    const QString name = QStringLiteral("koc-wayland");
    if (!weston_.start("weston", {"--backend=headless-backend.so", "--socket=" + name.toStdString(), "--idle-time=0"},
                       {"XDG_RUNTIME_DIR=" + runtime_.path().toStdString()}))
        return;
    const QDeadlineTimer deadline(20000);
    while (!QFile::exists(runtime_.filePath(name)) && !deadline.hasExpired()) QThread::msleep(20);
    if (QFile::exists(runtime_.filePath(name))) socket_ = name;
}

}  // namespace koc::test
