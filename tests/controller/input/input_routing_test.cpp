// The path of a key event: text or key code.
#include <gtest/gtest.h>

#include "controller/input/input_routing.h"

#include <Qt>

namespace {

using koc::KeyRouteKind;

constexpr int kNone = Qt::NoModifier;
constexpr int kShift = Qt::ShiftModifier;
constexpr int kCtrl = Qt::ControlModifier;
constexpr int kAlt = Qt::AltModifier;
constexpr int kCtrlAlt = Qt::ControlModifier | Qt::AltModifier;
// What Qt on X reports with a character composed with AltGr (layout de, AltGr+Q gives '@').
constexpr int kAltGr = Qt::GroupSwitchModifier;

// One key event and the route expected for it; what names the row in a failure message.
struct RouteRow {
    const char* what;
    int qtKey;
    bool down;
    const char* text;  // UTF-8
    int modifiers;
    KeyRouteKind kind;
    // The device key code when kind is Key, and -1 for Text and Unmapped.
    int code;
};

// Control or Alt sends a press to the key table even when its text is printable: "a" with Control
// gives 2017, without it Text. AltGr arrives as a different modifier and leaves its characters as
// text. A release never counts as text, so '@' released, having no table entry, is Unmapped. The
// emoji is one code point but two UTF-16 units in a QString, which rules it out as text too.
const RouteRow kRoutes[] = {
    {"letter press is text", Qt::Key_A, true, "a", kNone, KeyRouteKind::Text, -1},
    {"letter release goes by the table", Qt::Key_A, false, "a", kNone, KeyRouteKind::Key, 2017},
    {"shifted letter is text", Qt::Key_A, true, "A", kShift, KeyRouteKind::Text, -1},
    {"Control forces the table", Qt::Key_A, true, "\x01", kCtrl, KeyRouteKind::Key, 2017},
    {"Control with printable text still a shortcut", Qt::Key_A, true, "a", kCtrl, KeyRouteKind::Key, 2017},
    {"Alt forces the table", Qt::Key_F, true, "f", kAlt, KeyRouteKind::Key, 2022},
    {"Enter's carriage return is not text", Qt::Key_Return, true, "\r", kNone, KeyRouteKind::Key, 2054},
    {"Control+Alt+Delete is a key", Qt::Key_Delete, true, "", kCtrlAlt, KeyRouteKind::Key, 2071},
    {"Control+Alt+T with a control char is a key", Qt::Key_T, true, "\x14", kCtrlAlt, KeyRouteKind::Key, 2036},
    {"Control+Alt with printable text is a key", Qt::Key_Q, true, "q", kCtrlAlt, KeyRouteKind::Key, 2033},
    {"AltGr character is text", Qt::Key_At, true, "@", kAltGr, KeyRouteKind::Text, -1},
    {"AltGr letter with an umlaut is text", 0xC4, true, "\xc3\xa4", kAltGr, KeyRouteKind::Text, -1},
    {"AltGr character release is unmapped", Qt::Key_At, false, "@", kAltGr, KeyRouteKind::Unmapped, -1},
    {"AltGr itself is a key", Qt::Key_AltGr, true, "", kAltGr, KeyRouteKind::Key, 2046},
    {"surrogate pair goes to the table", 0x1F600, true, "\xf0\x9f\x98\x80", kNone, KeyRouteKind::Unmapped, -1},
    {"modifier press without text", Qt::Key_Shift, true, "", kShift, KeyRouteKind::Key, 2047},
    {"context-menu key shares Meta's code", Qt::Key_Menu, true, "", kNone, KeyRouteKind::Key, 2076},
};

TEST(InputRouting, KeyEventsTakeTheTextOrTheKeyPath) {
    for (const RouteRow& row : kRoutes) {
        const koc::KeyRoute route =
            koc::routeKeyEvent(row.qtKey, row.down, QString::fromUtf8(row.text), row.modifiers);
        // Non-fatal checks, so one wrong row doesn't hide the results of those after it.
        EXPECT_EQ(route.kind, row.kind) << row.what;
        EXPECT_EQ(route.deviceCode, row.code) << row.what;
    }
}

TEST(InputRouting, PasteChordIsTheControlVPressOnly) {
    EXPECT_TRUE(koc::isPasteChordPress(Qt::Key_V, true, kCtrl));
    // Control is looked for among the modifiers, not compared with the whole value, so adding
    // Shift still makes a paste chord.
    EXPECT_TRUE(koc::isPasteChordPress(Qt::Key_V, true, kCtrl | kShift));
    // The release carries the same key and modifier; accepting it would report one keystroke as
    // two pastes.
    EXPECT_FALSE(koc::isPasteChordPress(Qt::Key_V, false, kCtrl));
    EXPECT_FALSE(koc::isPasteChordPress(Qt::Key_V, true, kNone));
    EXPECT_FALSE(koc::isPasteChordPress(Qt::Key_C, true, kCtrl));
}

}  // namespace
