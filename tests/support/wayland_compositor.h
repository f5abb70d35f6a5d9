#pragma once
// A Wayland compositor of the test's own: weston without a screen (its headless backend), in a
// runtime folder of its own, for tests of what the client does in a Wayland session. Test
// thread only.

#include "support/spawned_process.h"

#include <QString>
#include <QTemporaryDir>

namespace koc::test {

class WaylandCompositor {
public:
    WaylandCompositor();  // starts it; socket() is empty when that failed
    ~WaylandCompositor() = default;  // the process ends with its SpawnedProcess
    WaylandCompositor(const WaylandCompositor&) = delete;
    WaylandCompositor& operator=(const WaylandCompositor&) = delete;

    // True when weston and Qt's Wayland platform (qt6-wayland) are installed.
    static bool available();

    // The value for WAYLAND_DISPLAY, with runtimeFolder() as XDG_RUNTIME_DIR; empty when the
    // compositor did not come up.
    QString socket() const { return socket_; }
    QString runtimeFolder() const { return runtime_.path(); }

private:
    QTemporaryDir runtime_;
    SpawnedProcess weston_;
    QString socket_;
};

}  // namespace koc::test
