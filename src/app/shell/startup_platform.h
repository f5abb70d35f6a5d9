#pragma once
// Which Qt platform the client runs on. The file clipboard (X selections), the keyboard grab
// that lets system keys reach the device and the file mount's hand-off are X facilities, so
// in a session with an X display the client asks for the X platform, also in a Wayland session
// (Xwayland), where Qt on its own would choose Wayland; a platform the user names
// (QT_QPA_PLATFORM) is always kept. Without an X display Qt chooses as it does by itself.
//
// The request lives in this process's environment only while the application object is made:
// programs the client starts later (the opener of files and packages) choose their own.
// GUI thread, once each, around the application object's construction.

namespace koc {

// Before the application object: sets QT_QPA_PLATFORM to "xcb" when DISPLAY is set and the
// user set no QT_QPA_PLATFORM. True when it did.
bool requestXPlatform();

// After the application object exists: takes back what requestXPlatform() set.
void withdrawXPlatformRequest();

}  // namespace koc
