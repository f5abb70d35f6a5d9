/*
 * Starts weston in a private runtime folder and waits for its socket to appear. Each failed step
 * returns early and leaves socket_ empty, which is how callers learn of it. With a seat, the X
 * server comes up first because weston needs its display; as weston_ is declared after x_, it is
 * also destroyed before it.
 */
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

WaylandCompositor::WaylandCompositor(Seat seat) {
    // Clients refuse a runtime folder that others may enter.
    if (!runtime_.isValid() ||
        !QFile::setPermissions(runtime_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return;
    const QString name = QStringLiteral("koc-wayland");
    // An idle time of 0 keeps weston from blanking its output during a quiet test.
    std::vector<std::string> args{"--socket=" + name.toStdString(), "--idle-time=0"};
    std::vector<std::string> env{"XDG_RUNTIME_DIR=" + runtime_.path().toStdString()};
    if (seat == Seat::KeyboardAndPointer) {
        x_ = std::make_unique<PrivateXServer>();
        if (x_->display().isEmpty()) return;
        // Smaller than the X screen, so that the X pointer can be parked outside the output.
        args.insert(args.end(), {"--backend=x11-backend.so", "--width=800", "--height=600"});
        env.push_back("DISPLAY=" + x_->display().toStdString());
    } else {
        args.insert(args.begin(), "--backend=headless-backend.so");
    }
    if (!weston_.start("weston", args, env)) return;
    const QDeadlineTimer deadline(20000);
    while (!QFile::exists(runtime_.filePath(name)) && !deadline.hasExpired()) QThread::msleep(20);
    // Looked up again because the loop also ends when the 20 s run out.
    if (QFile::exists(runtime_.filePath(name))) socket_ = name;
}

}  // namespace koc::test
