#pragma once
// Keeps the desktop's own key combinations (window switching, the system keys) away from the
// desktop while the program's session window has the focus, so that they reach the program as
// ordinary key events. On X11 this is an active keyboard grab on the program's focused window,
// made on the application's own display connection, so Qt keeps receiving the events.
// Where there is no X server (another Qt platform, such as offscreen or Wayland) the facility
// cannot be installed.
//
// GUI thread only; needs the Qt application object.

#include <cstdint>
#include <string>

class QWindow;

namespace koc::platform {

class SystemKeyGrab {
public:
    SystemKeyGrab() = default;
    ~SystemKeyGrab();  // releases a held grab
    SystemKeyGrab(const SystemKeyGrab&) = delete;
    SystemKeyGrab& operator=(const SystemKeyGrab&) = delete;

    // Connects to the application's window system. False, with the reason in `reason`, where
    // no grab is possible; the facility then stays unusable.
    [[nodiscard]] bool install(std::string& reason);
    bool installed() const { return connection_ != nullptr; }

    // Takes the keyboard for `window` (one of the program's windows, mapped). Returns whether
    // the grab is held; it fails while another client holds the keyboard or before the window
    // is viewable, and may be asked again later. A held grab moves to `window` if it differs.
    bool hold(QWindow* window);
    // Gives the keyboard back; nothing when no grab is held.
    void release();
    bool holding() const { return grabbedWindow_ != 0; }

    // Releases and forgets the connection.
    void uninstall();

private:
    void* connection_ = nullptr;        // the application's xcb connection, not owned
    std::uint32_t grabbedWindow_ = 0;   // window of the held grab; 0 = none
};

}  // namespace koc::platform
