#pragma once
// Which Qt platform the client runs on. The file clipboard (X selections), the keyboard grab
// that lets system keys reach the device and the file mount's hand-off are X facilities, so
// in a session with an X display the client asks for the X platform, also in a Wayland session
// (Xwayland), where Qt on its own would choose Wayland; a platform the user names
// (QT_QPA_PLATFORM) is always kept. Without an X display Qt chooses as it does by itself.
//
// The request names Wayland after X: where the X display cannot be reached (Xwayland off or
// crashed, a DISPLAY inherited from another session) Qt goes on to Wayland instead of ending
// the run. It stays in the process's environment for the whole run (Qt's threads read the
// environment, so it is never changed while they run); programs the client starts get the
// environment it was started with (platform/start_environment.h).

namespace koc {

// Before the application object, on the GUI thread: sets QT_QPA_PLATFORM to "xcb;wayland"
// when DISPLAY is set and the user set no QT_QPA_PLATFORM.
void requestXPlatform();

}  // namespace koc
