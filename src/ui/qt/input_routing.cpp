/*
 * Chooses between text and key codes for a keyboard event, recognises the paste press and keeps
 * pointer positions inside the picture.
 */
#include "ui/qt/input_routing.h"

#include "ui/qt/key_mapping.h"

#include <Qt>

#include <algorithm>

namespace koc {

KeyRoute routeKeyEvent(int qtKey, bool down, const QString& text, int modifiers) {
    const bool control = (modifiers & Qt::ControlModifier) != 0;
    const bool alt = (modifiers & Qt::AltModifier) != 0;
    const bool composedWithAltGr = control && alt;
    if (down && (!(control || alt) || composedWithAltGr) && isPrintableText(text))
        return {KeyRouteKind::Text, -1};
    // Reached by releases, shortcuts and presses without printable text; a negative code means the
    // table has no entry.
    const int code = qtKeyToDeviceKeyCode(qtKey);
    if (code < 0) return {KeyRouteKind::Unmapped, -1};
    return {KeyRouteKind::Key, code};
}

bool isPasteChordPress(int qtKey, bool down, int modifiers) {
    return qtKey == Qt::Key_V && down && (modifiers & Qt::ControlModifier) != 0;
}

PicturePoint clampToPicture(int x, int y, int width, int height) {
    // The guard also keeps std::clamp valid, as a width of 0 would put its upper bound below its
    // lower. With width 1920, x = 2000 becomes 1919.
    if (width > 0) x = std::clamp(x, 0, width - 1);
    if (height > 0) y = std::clamp(y, 0, height - 1);
    return {x, y};
}

}  // namespace koc
