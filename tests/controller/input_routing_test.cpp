// The path of a key event (text or key code) and the clamping of pointer positions.
#include <gtest/gtest.h>

#include "ui/qt/input_routing.h"

#include <Qt>

namespace {

using koc::KeyRouteKind;

// Checks whether a key event goes out as text, as a device key code or not at all, which event
// counts as the paste chord, and how a pointer position is limited to the picture. The routing
// cases are table rows that give key, direction, text and modifiers and expect a kind and a code.
// Text and unmapped events both carry code -1, so the kind is what tells them apart.
constexpr int kNone = Qt::NoModifier;
constexpr int kShift = Qt::ShiftModifier;
constexpr int kCtrl = Qt::ControlModifier;
constexpr int kAlt = Qt::AltModifier;
// Windows reports AltGr as Control and Alt together, so a real Control+Alt shortcut has the same
// modifiers. The rows separate the two by the text: "@" is typed text, while an empty string or a
// control character such as \x14 leaves a key.
constexpr int kAltGr = Qt::ControlModifier | Qt::AltModifier;

struct RouteRow {
    const char* what;
    int qtKey;
    bool down;
    const char* text;  // UTF-8
    int modifiers;
    KeyRouteKind kind;
    int code;
};

// Press and release of one key may take different paths: a plain A goes down as text and comes up
// as code 2017. Menu must stay unmapped here although the key table by itself gives it 2076, the
// same code as Meta, so routing cannot rest on the table alone.
const RouteRow kRoutes[] = {
    {"letter press is text", Qt::Key_A, true, "a", kNone, KeyRouteKind::Text, -1},
    {"letter release goes by the table", Qt::Key_A, false, "a", kNone, KeyRouteKind::Key, 2017},
    {"shifted letter is text", Qt::Key_A, true, "A", kShift, KeyRouteKind::Text, -1},
    {"Control forces the table", Qt::Key_A, true, "\x01", kCtrl, KeyRouteKind::Key, 2017},
    {"Control with printable text still a shortcut", Qt::Key_A, true, "a", kCtrl, KeyRouteKind::Key, 2017},
    {"Alt forces the table", Qt::Key_F, true, "f", kAlt, KeyRouteKind::Key, 2022},
    {"Enter's carriage return is not text", Qt::Key_Return, true, "\r", kNone, KeyRouteKind::Key, 2054},
    {"Control+Alt+Delete is a key", Qt::Key_Delete, true, "", kAltGr, KeyRouteKind::Key, 2071},
    {"Control+Alt+T with a control char is a key", Qt::Key_T, true, "\x14", kAltGr, KeyRouteKind::Key, 2036},
    {"AltGr character is text", Qt::Key_At, true, "@", kAltGr, KeyRouteKind::Text, -1},
    {"AltGr letter with an accent is text", Qt::Key_A, true, "\xc4\x85", kAltGr, KeyRouteKind::Text, -1},
    {"AltGr character release is unmapped", Qt::Key_At, false, "@", kAltGr, KeyRouteKind::Unmapped, -1},
    {"surrogate pair goes to the table", 0x1F600, true, "\xf0\x9f\x98\x80", kNone, KeyRouteKind::Unmapped, -1},
    {"modifier press without text", Qt::Key_Shift, true, "", kShift, KeyRouteKind::Key, 2047},
    {"context-menu key is not Meta", Qt::Key_Menu, true, "", kNone, KeyRouteKind::Unmapped, -1},
};

TEST(InputRouting, KeyEventsTakeTheTextOrTheKeyPath) {
    for (const RouteRow& row : kRoutes) {
        const koc::KeyRoute route =
            koc::routeKeyEvent(row.qtKey, row.down, QString::fromUtf8(row.text), row.modifiers);
        EXPECT_EQ(route.kind, row.kind) << row.what;
        EXPECT_EQ(route.deviceCode, row.code) << row.what;
    }
}

TEST(InputRouting, PasteChordIsTheControlVPressOnly) {
    EXPECT_TRUE(koc::isPasteChordPress(Qt::Key_V, true, kCtrl));
    // Shift may be held as well; the release, a V without Control and another letter with Control
    // are refused.
    EXPECT_TRUE(koc::isPasteChordPress(Qt::Key_V, true, kCtrl | kShift));
    EXPECT_FALSE(koc::isPasteChordPress(Qt::Key_V, false, kCtrl));
    EXPECT_FALSE(koc::isPasteChordPress(Qt::Key_V, true, kNone));
    EXPECT_FALSE(koc::isPasteChordPress(Qt::Key_C, true, kCtrl));
}

TEST(InputRouting, PointerPositionsAreClampedToThePicture) {
    struct Row {
        int x, y, width, height, wantX, wantY;
    };
    // The largest valid position is the size less one: y 5000 in a height of 1080 becomes 1079. A
    // size of 0 would make that limit -1, so the position is passed through.
    const Row rows[] = {
        {-5, 5000, 1920, 1080, 0, 1079},  {1920, 1080, 1920, 1080, 1919, 1079},
        {100, 200, 1920, 1080, 100, 200}, {7, -1, 1, 1, 0, 0},
        {-5, 5000, 0, 0, -5, 5000},  // size unknown: unchanged
    };
    for (const Row& r : rows) {
        const koc::PicturePoint p = koc::clampToPicture(r.x, r.y, r.width, r.height);
        EXPECT_EQ(p.x, r.wantX) << r.x << "," << r.y << " in " << r.width << "x" << r.height;
        EXPECT_EQ(p.y, r.wantY) << r.x << "," << r.y << " in " << r.width << "x" << r.height;
    }
}

}  // namespace
