// Keyboard and pointer input of the session view as the device receives it, through the input
// feature alone.
#include "input_fixture.h"

#include <Qt>

namespace {

using koc::test::InputFeatureTest;

// One call of sendKeyEvent, with the fields in the order of its arguments; text is turned from
// UTF-8 into a QString at the call.
struct KeyEvent {
    int qtKey;
    bool down;
    const char* text;  // UTF-8
    int modifiers;
};

constexpr int kNone = Qt::NoModifier;
constexpr int kShift = Qt::ShiftModifier;
constexpr int kCtrl = Qt::ControlModifier;
constexpr int kCtrlAlt = Qt::ControlModifier | Qt::AltModifier;
constexpr int kAltGr = Qt::GroupSwitchModifier;  // what Qt on X reports for AltGr

// Events sent in order and the exact lines the device must receive for them. The two lists can
// differ in length, because an event without a device key sends nothing.
struct Sequence {
    const char* what;
    std::vector<KeyEvent> events;
    std::vector<std::string> wire;
};

// A printable press travels as KEYTEXT but its release as KREL with a key code, so "a" gives text
// "a" and then 2017. With Control held, both halves go by key code. In the last row Tab follows
// the dropped Pause to give the wait a line to arrive; a line sent for Pause would come before
// 2049 and fail the comparison.
const std::vector<Sequence> kSequences = {
    {"letter", {{Qt::Key_A, true, "a", kNone}, {Qt::Key_A, false, "a", kNone}},
     {R"(KEYTEXT|{"text":"a"})", R"(KREL|{"keyCode":2017})"}},
    {"Shift+A",
     {{Qt::Key_Shift, true, "", kShift}, {Qt::Key_A, true, "A", kShift}, {Qt::Key_A, false, "A", kShift},
      {Qt::Key_Shift, false, "", kNone}},
     {R"(KPRESS|{"keyCode":2047})", R"(KEYTEXT|{"text":"A"})", R"(KREL|{"keyCode":2017})",
      R"(KREL|{"keyCode":2047})"}},
    {"Ctrl+A",
     {{Qt::Key_Control, true, "", kCtrl}, {Qt::Key_A, true, "\x01", kCtrl}, {Qt::Key_A, false, "\x01", kCtrl},
      {Qt::Key_Control, false, "", kNone}},
     {R"(KPRESS|{"keyCode":2072})", R"(KPRESS|{"keyCode":2017})", R"(KREL|{"keyCode":2017})",
      R"(KREL|{"keyCode":2072})"}},
    {"Enter", {{Qt::Key_Return, true, "\r", kNone}, {Qt::Key_Return, false, "\r", kNone}},
     {R"(KPRESS|{"keyCode":2054})", R"(KREL|{"keyCode":2054})"}},
    {"AltGr character is text between AltGr's own keys; its release has no device key",
     {{Qt::Key_AltGr, true, "", kAltGr}, {Qt::Key_At, true, "@", kAltGr}, {Qt::Key_At, false, "@", kAltGr},
      {Qt::Key_AltGr, false, "", kNone}},
     {R"(KPRESS|{"keyCode":2046})", R"(KEYTEXT|{"text":"@"})", R"(KREL|{"keyCode":2046})"}},
    {"Control+Alt with printable text goes by the table",
     {{Qt::Key_Q, true, "q", kCtrlAlt}, {Qt::Key_Q, false, "q", kCtrlAlt}},
     {R"(KPRESS|{"keyCode":2033})", R"(KREL|{"keyCode":2033})"}},
    {"context-menu key", {{Qt::Key_Menu, true, "", kNone}, {Qt::Key_Menu, false, "", kNone}},
     {R"(KPRESS|{"keyCode":2076})", R"(KREL|{"keyCode":2076})"}},
    {"unmapped key is dropped", {{Qt::Key_Pause, true, "", kNone}, {Qt::Key_Tab, true, "\t", kNone}},
     {R"(KPRESS|{"keyCode":2049})"}},
};

TEST_F(InputFeatureTest, KeySequencesReachTheDeviceAsItsOwnKeysAndText) {
    ASSERT_NO_FATAL_FAILURE(connectTo());
    // All rows share one session and sent() keeps returning the earlier rows' lines, so this
    // offset marks where the current row starts. The first row leaves it at 2; the second then
    // waits for 2 + 4 = 6 lines and compares those from index 2 on.
    std::size_t seen = 0;
    for (const Sequence& s : kSequences) {
        for (const KeyEvent& e : s.events)
            input_->sendKeyEvent(e.qtKey, e.down, QString::fromUtf8(e.text), e.modifiers);
        // Fatal on a timeout: with lines still outstanding, the slice below would be incomplete
        // and late arrivals would be counted against the next row.
        ASSERT_TRUE(waitSent({"KPRESS", "KREL", "KEYTEXT"}, seen + s.wire.size())) << s.what;
        const auto lines = sent({"KPRESS", "KREL", "KEYTEXT"});
        const std::vector<std::string> got(lines.begin() + static_cast<std::ptrdiff_t>(seen), lines.end());
        EXPECT_EQ(got, s.wire) << s.what;
        // Takes the number actually received, not the number expected, so a surplus line already
        // seen fails its own row without shifting the next one.
        seen = lines.size();
    }
}

TEST_F(InputFeatureTest, ControlVWithoutSyncIsThePlainKey) {
    ASSERT_NO_FATAL_FAILURE(connectTo());
    // With sync off, V must go out as the ordinary press and release of 2038, between Control's
    // own 2072 press and release.
    clipboardText_->setClipboardSync(false);
    input_->sendKeyEvent(Qt::Key_Control, true, "", kCtrl);
    input_->sendKeyEvent(Qt::Key_V, true, "\x16", kCtrl);
    input_->sendKeyEvent(Qt::Key_V, false, "\x16", kCtrl);
    input_->sendKeyEvent(Qt::Key_Control, false, "", kNone);
    ASSERT_TRUE(waitSent({"KPRESS", "KREL"}, 4));
    EXPECT_EQ(sent({"KPRESS", "KREL"}),
              (std::vector<std::string>{R"(KPRESS|{"keyCode":2072})", R"(KPRESS|{"keyCode":2038})",
                                        R"(KREL|{"keyCode":2038})", R"(KREL|{"keyCode":2072})"}));
}

// The caller computed the device pixels; they reach the device as they are, also outside the
// picture the device reported.
TEST_F(InputFeatureTest, PointerInputReachesTheDeviceWithTheCallersCoordinates) {
    koc::sim::SimDeviceConfig config;
    // The picture size has to be set before connecting, since the simulated device is started from
    // this config.
    config.info.width = 1280;
    config.info.height = 720;
    ASSERT_NO_FATAL_FAILURE(connectTo(config));
    // Both values lie outside the 1280x720 picture, whose pixels run from 0 to 1279 and 0 to 719.
    // Clamping would turn them into 0 and 719 and fail the test.
    input_->sendMouseMove(-5, 5000);
    // x is one past the last column while y is the last row. On the wire a press becomes action 0
    // and a release action 1.
    input_->sendMouseButton(1280, 719, 1, true);
    input_->sendMouseButton(1280, 719, 1, false);
    input_->sendMouseWheel(640, -1, -120);
    ASSERT_TRUE(waitSent({"MMOVE", "MCLICK", "MSCROLL"}, 4));
    EXPECT_EQ(sent({"MMOVE", "MCLICK", "MSCROLL"}),
              (std::vector<std::string>{R"(MMOVE|{"x":-5,"y":5000})", R"(MCLICK|{"x":1280,"y":719,"button":1,"action":0})",
                                        R"(MCLICK|{"x":1280,"y":719,"button":1,"action":1})",
                                        R"(MSCROLL|{"x":640,"y":-1,"deltaY":-120})"}));
}

}  // namespace
