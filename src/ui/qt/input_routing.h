#pragma once
// How one key event of the remote picture travels to the device, and where a pointer position
// lands on the remote picture. Pure functions; any thread.

#include <QString>

namespace koc {

enum class KeyRouteKind {
    Text,      // KEYTEXT with the event's text
    Key,       // KPRESS / KREL with `deviceCode`
    Unmapped,  // the key has no device code: nothing is sent
};

struct KeyRoute {
    KeyRouteKind kind = KeyRouteKind::Unmapped;
    int deviceCode = -1;
};

// Decides the path of a key event once the paste chord rules have had their say.
//
// A press whose text is printable goes as text unless Control or Alt alone is held: those
// make it a shortcut, which travels as keys through the table. Control and Alt together with
// printable text is a character composed with AltGr (which the platform reports as
// Control+Alt), so it is text too; a real Control+Alt shortcut carries no printable text.
// A release always goes through the table, also for a key whose press went out as text.
// `modifiers` holds Qt::KeyboardModifiers bits; Shift and Meta do not matter.
KeyRoute routeKeyEvent(int qtKey, bool down, const QString& text, int modifiers);

// The Control+V press that may start a paste.
bool isPasteChordPress(int qtKey, bool down, int modifiers);

struct PicturePoint {
    int x = 0;
    int y = 0;
};

// Clamps a pointer position into a picture of `width` x `height` device pixels
// (0..width-1, 0..height-1). A side that is not positive leaves that coordinate as it is:
// nothing is known about the picture yet.
PicturePoint clampToPicture(int x, int y, int width, int height);

}  // namespace koc
