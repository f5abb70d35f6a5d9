// The Qt-key to device-key table.
#include <gtest/gtest.h>

#include "controller/input/key_mapping.h"

#include <Qt>

namespace {

// Checks how Qt key values translate into the device's key codes, and which strings count as
// printable text. One loop runs through a table of sample keys, each paired with the code
// expected, where -1 means that the device has no such key. The text cases are written out one by
// one and cover control characters, characters outside the 16-bit range and invisible ones.
struct KeyRow {
    int qtKey;
    int code;
};

// Different Qt keys may share a code, so the table cannot be read backwards: Tab and Backtab both
// give 2049, Return and Enter 2054, and F35, Meta and Menu 2076.
constexpr KeyRow kKeys[] = {
    {Qt::Key_0, 2000}, {Qt::Key_9, 2009}, {Qt::Key_A, 2017}, {Qt::Key_V, 2038}, {Qt::Key_Z, 2042},
    {Qt::Key_F1, 2090}, {Qt::Key_F12, 2101}, {Qt::Key_F13, -1}, {Qt::Key_F35, 2076},
    {Qt::Key_Space, 2050}, {Qt::Key_Apostrophe, 2063}, {Qt::Key_Comma, 2043}, {Qt::Key_Minus, 2057},
    {Qt::Key_Period, 2044}, {Qt::Key_Slash, 2064}, {Qt::Key_Semicolon, 2062}, {Qt::Key_Equal, 2058},
    {Qt::Key_BracketLeft, 2059}, {Qt::Key_Backslash, 2061}, {Qt::Key_BracketRight, 2060},
    {Qt::Key_QuoteLeft, 2056}, {Qt::Key_Escape, 2070}, {Qt::Key_Tab, 2049}, {Qt::Key_Backtab, 2049},
    {Qt::Key_Backspace, 2055}, {Qt::Key_Return, 2054}, {Qt::Key_Enter, 2054}, {Qt::Key_Insert, 2083},
    {Qt::Key_Delete, 2071}, {Qt::Key_Home, 2081}, {Qt::Key_End, 2082}, {Qt::Key_Left, 2014},
    {Qt::Key_Up, 2012}, {Qt::Key_Right, 2015}, {Qt::Key_Down, 2013}, {Qt::Key_PageUp, 2068},
    {Qt::Key_PageDown, 2069}, {Qt::Key_Shift, 2047}, {Qt::Key_Control, 2072}, {Qt::Key_Meta, 2076},
    {Qt::Key_Alt, 2045}, {Qt::Key_CapsLock, 2074}, {Qt::Key_NumLock, 2102},
    {Qt::Key_ScrollLock, 2075}, {Qt::Key_Super_L, 2077}, {Qt::Key_Menu, 2076}, {Qt::Key_AltGr, 2046},
    // Without a device key.
    {Qt::Key_Super_R, -1}, {Qt::Key_Pause, -1}, {Qt::Key_Print, -1},
    {Qt::Key_Exclam, -1}, {Qt::Key_Adiaeresis, -1}, {0x20AC, -1},
};

TEST(KeyMapping, QtKeysToDeviceCodes) {
    for (const KeyRow& row : kKeys) {
        EXPECT_EQ(koc::qtKeyToDeviceKeyCode(row.qtKey), row.code) << std::hex << "qtKey 0x" << row.qtKey;
    }
}

TEST(KeyMapping, PrintableText) {
    EXPECT_TRUE(koc::isPrintableText("a"));
    // Each of these three characters is a single UTF-16 unit, unlike the emoji below, which takes
    // two.
    EXPECT_TRUE(koc::isPrintableText(QString::fromUtf8("€ä中")));
    EXPECT_FALSE(koc::isPrintableText(""));
    EXPECT_FALSE(koc::isPrintableText("\r"));
    EXPECT_FALSE(koc::isPrintableText("\x01"));
    EXPECT_FALSE(koc::isPrintableText(QString::fromUtf8("😀")));  // a surrogate pair
    EXPECT_FALSE(koc::isPrintableText(QString(QChar(0x200B))));  // a format character
}

}  // namespace
