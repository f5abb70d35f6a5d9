#pragma once
// Qt keys to the device's own key codes, and the rules that decide whether a key press travels
// as text. Pure functions; any thread.

#include <QString>

namespace koc {

// The device key code of a Qt key (Qt::Key value), or -1 when the key has none.
int qtKeyToDeviceKeyCode(int qtKey);

// True when text is non-empty and every UTF-16 code unit is printable (QChar::isPrint):
// control characters, surrogate halves and format characters make it false.
bool isPrintableText(const QString& text);

// Device key codes the controller itself sends (the replayed paste).
inline constexpr int kDeviceKeyControl = 2072;
inline constexpr int kDeviceKeyV = 2038;

}  // namespace koc
