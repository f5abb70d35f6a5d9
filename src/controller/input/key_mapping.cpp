/*
 * Translates Qt keys into device key codes, by arithmetic for digits, letters and F1 to F12 and by
 * a table for the rest, and tests whether a text may be typed as it is.
 */
#include "controller/input/key_mapping.h"

#include <Qt>

namespace koc {

int qtKeyToDeviceKeyCode(int qtKey) {
    // These three ranges rely on consecutive values on both sides: Key_V is 21 after Key_A, giving
    // 2017 + 21 = 2038, the same as kDeviceKeyV.
    if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9) return 2000 + (qtKey - Qt::Key_0);
    if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z) return 2017 + (qtKey - Qt::Key_A);
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F12) return 2090 + (qtKey - Qt::Key_F1);
    switch (qtKey) {
    case Qt::Key_Space: return 2050;
    case Qt::Key_Apostrophe: return 2063;
    case Qt::Key_Comma: return 2043;
    case Qt::Key_Minus: return 2057;
    case Qt::Key_Period: return 2044;
    case Qt::Key_Slash: return 2064;
    case Qt::Key_Semicolon: return 2062;
    case Qt::Key_Equal: return 2058;
    case Qt::Key_BracketLeft: return 2059;
    case Qt::Key_Backslash: return 2061;
    case Qt::Key_BracketRight: return 2060;
    case Qt::Key_QuoteLeft: return 2056;
    case Qt::Key_Escape: return 2070;
    case Qt::Key_Tab:
    // Qt reports Shift+Tab as Backtab, although it is the same key.
    case Qt::Key_Backtab: return 2049;
    case Qt::Key_Backspace: return 2055;
    case Qt::Key_Return:
    case Qt::Key_Enter: return 2054;
    case Qt::Key_Insert: return 2083;
    case Qt::Key_Delete: return 2071;
    case Qt::Key_Home: return 2081;
    case Qt::Key_End: return 2082;
    case Qt::Key_Left: return 2014;
    case Qt::Key_Up: return 2012;
    case Qt::Key_Right: return 2015;
    case Qt::Key_Down: return 2013;
    case Qt::Key_PageUp: return 2068;
    case Qt::Key_PageDown: return 2069;
    case Qt::Key_Shift: return 2047;
    case Qt::Key_Control: return kDeviceKeyControl;
    case Qt::Key_Meta: return 2076;
    case Qt::Key_Alt: return 2045;
    case Qt::Key_CapsLock: return 2074;
    case Qt::Key_NumLock: return 2102;
    case Qt::Key_ScrollLock: return 2075;
    case Qt::Key_F35: return 2076;
    case Qt::Key_Super_L: return 2077;
    case Qt::Key_Menu: return 2076;
    case Qt::Key_AltGr: return 2046;
    // Shifted symbols such as Key_Exclam end here: their press can travel as text, while their
    // release is unmapped and sends nothing.
    default: return -1;
    }
}

bool isPrintableText(const QString& text) {
    if (text.isEmpty()) return false;
    for (QChar c : text) {
        // Return carries a carriage return as its text, so it fails here and is routed as a key.
        if (!c.isPrint()) return false;
    }
    return true;
}

}  // namespace koc
