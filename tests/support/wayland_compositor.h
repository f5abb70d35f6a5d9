#pragma once
// A Wayland compositor of the test's own: weston in a runtime folder of its own, for tests of
// what the client does in a Wayland session. Without a screen (its headless backend) its seat
// has no keyboard, so no window ever gets the focus; with a seat it runs as a window on an X
// server of its own (its X backend) and takes that server's keyboard and pointer, so windows
// get the focus as on a desktop: a new window takes it, and it goes back to the window below
// when that one closes. Test thread only.

#include "support/private_x_server.h"
#include "support/spawned_process.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace koc::test {

class WaylandCompositor {
public:
    enum class Seat { None, KeyboardAndPointer };

    explicit WaylandCompositor(Seat seat = Seat::None);  // starts it; socket() is empty when that failed
    ~WaylandCompositor() = default;  // the processes end with their SpawnedProcess
    WaylandCompositor(const WaylandCompositor&) = delete;
    WaylandCompositor& operator=(const WaylandCompositor&) = delete;

    // True when weston and Qt's Wayland platform (qt6-wayland) are installed.
    static bool available();

    // The value for WAYLAND_DISPLAY, with runtimeFolder() as XDG_RUNTIME_DIR; empty when the
    // compositor did not come up.
    QString socket() const { return socket_; }
    QString runtimeFolder() const { return runtime_.path(); }
    // The X display the compositor's seat reads its keyboard and pointer from; empty without
    // a seat. Its window sits at the display's top left corner.
    QString seatDisplay() const { return x_ ? x_->display() : QString(); }

private:
    QTemporaryDir runtime_;
    std::unique_ptr<PrivateXServer> x_;
    SpawnedProcess weston_;
    QString socket_;
};

}  // namespace koc::test
