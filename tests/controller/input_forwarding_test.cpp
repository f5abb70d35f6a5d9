// Typed text and the verbose log of the whole controller's input path (the key sequences and
// the pointer are tested on the input feature alone, in input/).
#include "connected_controller.h"

#include "support/child_process.h"

#include <Qt>

namespace {

using koc::test::ConnectedControllerTest;

constexpr int kNone = Qt::NoModifier;
constexpr int kAltGr = Qt::GroupSwitchModifier;  // what Qt on X reports for AltGr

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
