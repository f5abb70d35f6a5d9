#pragma once
// Another X client taking the keyboard (as a screen locker or a desktop menu would), for as
// long as the object lives: shows from outside whether the program holds a keyboard grab.

#include <QByteArray>
#include <cstdlib>
#include <xcb/xcb.h>

namespace koc::test {

class OtherClientGrab {
public:
    // `display` as in DISPLAY; null: the DISPLAY of the environment.
    explicit OtherClientGrab(const char* display = nullptr) : c_(xcb_connect(display, nullptr)) {
        if (xcb_connection_has_error(c_)) return;
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        xcb_grab_keyboard_reply_t* reply = xcb_grab_keyboard_reply(
            c_, xcb_grab_keyboard(c_, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
        held_ = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
        std::free(reply);
    }
    ~OtherClientGrab() {
        if (held_) xcb_ungrab_keyboard(c_, XCB_CURRENT_TIME);
        xcb_disconnect(c_);
    }
    OtherClientGrab(const OtherClientGrab&) = delete;
    OtherClientGrab& operator=(const OtherClientGrab&) = delete;

    bool held() const { return held_; }

private:
    xcb_connection_t* c_;
    bool held_ = false;
};

// Whether another X client could take the keyboard now (it cannot while a grab is held).
inline bool keyboardFreeForOthers(const char* display = nullptr) { return OtherClientGrab(display).held(); }

}  // namespace koc::test
