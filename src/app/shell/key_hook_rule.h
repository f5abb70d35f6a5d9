#pragma once
// Which key events the system-key hook takes from the local desktop and forwards to the
// device: the Meta (Windows) keys always, Tab with Alt, Escape with Alt or Ctrl, F4 with Alt;
// only while a session is authenticated and one of our windows has the focus. Every other
// event passes on and reaches the session view by the normal route. Pure; the caller keeps
// the state and runs it on one thread (the GUI thread).

#include <set>

namespace koc {

// The Qt key the hook forwards for a key the window system reports: Key_Meta for the Meta and
// Super keys, Key_Tab for Tab and Backtab (Shift+Tab), Key_Escape, Key_F4; -1 for the rest.
int hookKeyToQtKey(int reportedQtKey);

struct HookKeyEvent {
    int qtKey = 0;         // the key as the window system reports it (Qt::Key)
    bool pressed = false;  // false: a release
    bool altHeld = false;  // modifier state at the moment of the event
    bool ctrlHeld = false;
    bool injected = false;    // made by software; never taken
    bool autoRepeat = false;  // typematic repeat of a held key
};

struct HookState {
    bool enabled = false;        // the controller's session is authenticated
    bool installed = false;      // the hook is installed and knows the main window
    bool ourWindowFocused = false;  // the main or the visible dual-screen window has the focus
    bool haveSender = false;     // a key sender is set
};

struct HookDecision {
    bool take = false;          // keep the event from the desktop and the normal route
    bool forward = false;       // send (key, pressed) to the device
    int key = -1;
    bool pressed = false;
};

// Decides one event and keeps `pressedKeys` (the taken keys whose release is still owed to the
// device). A release of a key in the set is forwarded whatever window has the focus, so a press
// that reached the device always has its release follow; this holds for Meta too, so the
// device is never left with Meta held down. A repeated release of a held key (typematic
// repeat) is taken without forwarding: the key stays down on the device.
HookDecision decideHookedKey(const HookKeyEvent& event, const HookState& state, std::set<int>& pressedKeys);

}  // namespace koc
