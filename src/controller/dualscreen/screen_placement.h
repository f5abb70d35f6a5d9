#pragma once
// Local screens and the windows on them, for placing the main window and the dual-screen
// window and for the log lines that say where they went. This build works on Qt's own screen
// model (QScreen geometry in the virtual desktop), which every windowing system of the
// program reports; nothing here needs the platform's monitor handles. GUI thread only.

#include <QRect>
#include <QString>

#include <optional>

class QScreen;
class QWindow;

namespace koc {

// The screen that shows most of `frame`: the one containing its centre, else the nearest one.
// Null when there are no screens.
QScreen* screenNearestTo(const QRect& frame);

// The screen's name, followed by " (primary)" for the primary screen; "unavailable" without
// a screen.
QString displayScreenName(const QScreen* screen);
// displayScreenName of the screen nearest the window; "unavailable" without a window.
QString describeWindow(const QWindow* window);

// Both exist and the screen nearest the window's frame is `screen`.
bool isWindowOnScreen(const QWindow* window, const QScreen* screen);
// Puts the window on `screen`, covering its whole geometry; true when it already was there
// or is there afterwards; false without a window or screen.
bool moveWindowToScreen(QWindow* window, QScreen* screen);

// Where a window goes back to when it leaves full screen on another screen than the one it
// was saved on: `saved` keeps its offset from the saved screen's top-left (when that screen
// still exists) but is applied to the target's available area, then clamped so that it fits
// inside that area where it can. An invalid `targetAvailable` means no target: `saved` as is.
QRect restoredWindowGeometry(const QRect& saved, const std::optional<QRect>& savedScreenGeometry,
                             const QRect& targetAvailable);

}  // namespace koc
