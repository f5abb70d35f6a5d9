/*
 * Sorts a key event into text, a device key or nothing, from its modifiers and text alone, keeping
 * no state between press and release.
 */
#include "controller/input/input_routing.h"

#include "controller/input/key_mapping.h"

#include <Qt>

namespace koc {

KeyRoute routeKeyEvent(int qtKey, bool down, const QString& text, int modifiers) {
    const bool control = (modifiers & Qt::ControlModifier) != 0;
    const bool alt = (modifiers & Qt::AltModifier) != 0;
    if (down && !control && !alt && isPrintableText(text))
        return {KeyRouteKind::Text, -1};
    const int code = qtKeyToDeviceKeyCode(qtKey);
    if (code < 0) return {KeyRouteKind::Unmapped, -1};
    return {KeyRouteKind::Key, code};
}

bool isPasteChordPress(int qtKey, bool down, int modifiers) {
    // Other modifiers are not excluded, so Control+Shift+V counts as well.
    return qtKey == Qt::Key_V && down && (modifiers & Qt::ControlModifier) != 0;
}

}  // namespace koc
