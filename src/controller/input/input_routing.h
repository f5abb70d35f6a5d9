#pragma once
// How one key event of the remote picture travels to the device. Pure functions; any thread.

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
// A press whose text is printable goes as text unless Control or Alt is held: those make it
// a shortcut, which travels as keys through the table. On X a character composed with AltGr
// arrives with Qt's group-switch modifier, never with Control or Alt, so it is text here too.
// A release always goes through the table, also for a key whose press went out as text.
// `modifiers` holds Qt::KeyboardModifiers bits; only Control and Alt matter.
KeyRoute routeKeyEvent(int qtKey, bool down, const QString& text, int modifiers);

// The Control+V press that may start a paste.
bool isPasteChordPress(int qtKey, bool down, int modifiers);

}  // namespace koc
