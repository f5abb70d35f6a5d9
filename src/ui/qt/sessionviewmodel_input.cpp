// SessionViewModel: keys, pointer and the cursor over the picture, forwarded to the input
// feature (controller/input). GUI thread only.
#include "ui/qt/sessionviewmodel.h"

#include "controller/input/input_feature.h"

// Asks m_input on each call; no copy of the shape is kept here.
Qt::CursorShape SessionViewModel::remoteCursorShape() const { return m_input->remoteCursorShape(); }

void SessionViewModel::setRemoteCursorAreaActive(bool active) { m_input->setRemoteCursorAreaActive(active); }
// Also called by the lifecycle code when a connection is lost and when a disconnect finishes.
void SessionViewModel::resetRemoteCursorStyle() { m_input->resetRemoteCursorStyle(); }

// Coordinates pass through unchanged, without scaling or clamping at this level.
void SessionViewModel::sendMouseMove(int x, int y) { m_input->sendMouseMove(x, y); }
void SessionViewModel::sendMouseButton(int x, int y, int button, bool down) {
    m_input->sendMouseButton(x, y, button, down);
}
void SessionViewModel::sendMouseWheel(int x, int y, int deltaY) { m_input->sendMouseWheel(x, y, deltaY); }
// The dual calls have their own entry points in m_input, so a change to the plain mouse calls does
// not carry over to them.
void SessionViewModel::sendDualMouseMove(int x, int y) { m_input->sendDualMouseMove(x, y); }
void SessionViewModel::sendDualMouseButton(int x, int y, int button, bool down) {
    m_input->sendDualMouseButton(x, y, button, down);
}
void SessionViewModel::sendDualMouseWheel(int x, int y, int deltaY) { m_input->sendDualMouseWheel(x, y, deltaY); }

void SessionViewModel::sendKey(int keyCode, bool down) { m_input->sendKey(keyCode, down); }
// Unlike sendKey(), this hands over the Qt key with its text and modifiers, untranslated.
void SessionViewModel::sendKeyEvent(int qtKey, bool down, const QString& text, int modifiers) {
    m_input->sendKeyEvent(qtKey, down, text, modifiers);
}
