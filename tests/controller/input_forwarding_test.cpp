// Keyboard and pointer input of the session view as the device receives it.
#include "connected_controller.h"

#include "support/child_process.h"

#include <Qt>

namespace {

using koc::test::ConnectedControllerTest;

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

struct Sequence {
    const char* what;
    std::vector<KeyEvent> events;
    std::vector<std::string> wire;
};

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

TEST_F(ConnectedControllerTest, KeySequencesReachTheDeviceAsItsOwnKeysAndText) {
    ASSERT_NO_FATAL_FAILURE(connectTo());
    std::size_t seen = 0;
    for (const Sequence& s : kSequences) {
        for (const KeyEvent& e : s.events)
            controller_->sendKeyEvent(e.qtKey, e.down, QString::fromUtf8(e.text), e.modifiers);
        ASSERT_TRUE(waitSent({"KPRESS", "KREL", "KEYTEXT"}, seen + s.wire.size())) << s.what;
        const auto lines = sent({"KPRESS", "KREL", "KEYTEXT"});
        const std::vector<std::string> got(lines.begin() + static_cast<std::ptrdiff_t>(seen), lines.end());
        EXPECT_EQ(got, s.wire) << s.what;
        seen = lines.size();
    }
}

TEST_F(ConnectedControllerTest, ControlVWithoutSyncIsThePlainKey) {
    ASSERT_NO_FATAL_FAILURE(connectTo());
    controller_->setClipboardSync(false);
    controller_->sendKeyEvent(Qt::Key_Control, true, "", kCtrl);
    controller_->sendKeyEvent(Qt::Key_V, true, "\x16", kCtrl);
    controller_->sendKeyEvent(Qt::Key_V, false, "\x16", kCtrl);
    controller_->sendKeyEvent(Qt::Key_Control, false, "", kNone);
    ASSERT_TRUE(waitSent({"KPRESS", "KREL"}, 4));
    EXPECT_EQ(sent({"KPRESS", "KREL"}),
              (std::vector<std::string>{R"(KPRESS|{"keyCode":2072})", R"(KPRESS|{"keyCode":2038})",
                                        R"(KREL|{"keyCode":2038})", R"(KREL|{"keyCode":2072})"}));
}

// The caller computed the device pixels; they reach the device as they are, also outside the
// picture the device reported.
TEST_F(ConnectedControllerTest, PointerInputReachesTheDeviceWithTheCallersCoordinates) {
    koc::sim::SimDeviceConfig config;
    config.info.width = 1280;
    config.info.height = 720;
    ASSERT_NO_FATAL_FAILURE(connectTo(config));
    controller_->sendMouseMove(-5, 5000);
    controller_->sendMouseButton(1280, 719, 1, true);
    controller_->sendMouseButton(1280, 719, 1, false);
    controller_->sendMouseWheel(640, -1, -120);
    ASSERT_TRUE(waitSent({"MMOVE", "MCLICK", "MSCROLL"}, 4));
    EXPECT_EQ(sent({"MMOVE", "MCLICK", "MSCROLL"}),
              (std::vector<std::string>{R"(MMOVE|{"x":-5,"y":5000})", R"(MCLICK|{"x":1280,"y":719,"button":1,"action":0})",
                                        R"(MCLICK|{"x":1280,"y":719,"button":1,"action":1})",
                                        R"(MSCROLL|{"x":640,"y":-1,"deltaY":-120})"}));
}

// Run in a child with verbose logging on (the switch is read once per process).
TEST_F(ConnectedControllerTest, DISABLED_TypesTextWithVerboseLogging) {
    ASSERT_NO_FATAL_FAILURE(connectTo());
    controller_->installAutotestSendObserver();
    // An input method may hand over a whole word in one event; its release has no device key.
    controller_->sendKeyEvent(0, true, "Geheimnis42", kNone);
    controller_->sendKeyEvent(0, false, "Geheimnis42", kNone);
    controller_->sendKeyEvent(Qt::Key_At, true, "@", kAltGr);
    controller_->sendKeyEvent(Qt::Key_At, false, "@", kAltGr);
    controller_->sendKeyEvent(Qt::Key_Q, true, "q", kNone);
    controller_->sendKeyEvent(Qt::Key_Q, false, "q", kNone);
    ASSERT_TRUE(waitSent({"KEYTEXT", "KREL"}, 4));
}

TEST(InputLog, TypedTextNeverEntersTheLogEvenWhenVerboseAndSendsAreObserved) {
#if defined(__SANITIZE_THREAD__)
    // Starting a child process from this multi-threaded process corrupts the thread
    // sanitizer's own bookkeeping, which then reports races on properly locked data in later
    // tests; the normal build covers this check.
    GTEST_SKIP() << "child processes under ThreadSanitizer";
#endif
    const koc::test::ChildResult child =
        koc::test::runTestInChild("ConnectedControllerTest.DISABLED_TypesTextWithVerboseLogging",
                                  {"KO_LOG_VERBOSE=1"});
    ASSERT_TRUE(child.finished);
    EXPECT_EQ(child.exitCode, 0) << child.output.toStdString();
    EXPECT_TRUE(child.output.contains("[KeyMap] unmapped qtKey=0x0")) << "the key path logs its codes";
    EXPECT_TRUE(child.output.contains("[KeyDbg] qtKey=0x51 down=0 mods=0 -> vavezoz=2033"));
    EXPECT_TRUE(child.output.contains("[AutoTestInputSent] type=KEYTEXT bytes=")) << "the test mode's send observer";
    EXPECT_FALSE(child.output.contains("Geheimnis42"));
    EXPECT_FALSE(child.output.contains("text="));
}

}  // namespace
