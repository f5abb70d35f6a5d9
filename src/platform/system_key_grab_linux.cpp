/*
 * Holds an active X11 keyboard grab over Qt's own xcb connection. hold() refuses until install()
 * has stored that connection. grabbedWindow_ records the window of the last granted grab, and
 * release() goes by it to tell whether there is anything to give back.
 */
#include "platform/system_key_grab.h"

#include <QGuiApplication>
#include <QWindow>
#include <cstdlib>
#include <xcb/xcb.h>

namespace koc::platform {

namespace {
xcb_connection_t* xcb(void* c) { return static_cast<xcb_connection_t*>(c); }
}  // namespace

SystemKeyGrab::~SystemKeyGrab() { release(); }

bool SystemKeyGrab::install(std::string& reason) {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app) {
        reason = "no GUI application";
        return false;
    }
    auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) {
        reason = "no X server (platform " + QGuiApplication::platformName().toStdString() + ")";
        return false;
    }
    connection_ = x11->connection();
    return true;
}

bool SystemKeyGrab::hold(QWindow* window) {
    if (!connection_ || !window) return false;
    const auto id = static_cast<xcb_window_t>(window->winId());
    if (id == grabbedWindow_) return true;
    // Owner events: the keys still go to whichever of our windows has the focus, through Qt.
    const xcb_grab_keyboard_cookie_t cookie = xcb_grab_keyboard(
        xcb(connection_), 1, id, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    xcb_grab_keyboard_reply_t* reply = xcb_grab_keyboard_reply(xcb(connection_), cookie, nullptr);
    const bool held = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
    std::free(reply);
    // A refused request leaves grabbedWindow_ as it was, so release() still undoes a grab taken
    // earlier for another window.
    if (held) grabbedWindow_ = id;
    return held;
}

void SystemKeyGrab::release() {
    if (!connection_ || grabbedWindow_ == 0) return;
    xcb_ungrab_keyboard(xcb(connection_), XCB_CURRENT_TIME);
    // The ungrab has no reply to wait for; unflushed, it could sit in xcb's output buffer while
    // the desktop stays without its keys.
    xcb_flush(xcb(connection_));
    grabbedWindow_ = 0;
}

void SystemKeyGrab::uninstall() {
    release();
    connection_ = nullptr;
}

}  // namespace koc::platform
