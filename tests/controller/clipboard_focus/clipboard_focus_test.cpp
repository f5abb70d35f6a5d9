// A device text that arrives while no window of ours has the focus, where the desktop would
// drop a clipboard write then: it is not written and not acknowledged, a newer one replaces it,
// and it is placed, and acknowledged as applied, once our window gets the focus again. Under a
// Wayland compositor with a keyboard on its seat, as a desktop has: a copy the user made in
// another program meanwhile wins over the waiting text, and only a write the compositor took
// counts as applied.
#include "controller/clipboard/clipboard_text_feature.h"
#include "controller/feature_session.h"
#include "controller/nothing_pending.h"
#include "device-sim/sim_session_controls.h"
#include "support/child_process.h"
#include "support/private_x_server.h"
#include "support/spawned_process.h"
#include "support/wayland_compositor.h"
#include "platform/clipboard_placement.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>
#include <QStandardPaths>
#include <QWindow>

#include <xcb/xcb.h>

#include <chrono>
#include <memory>

namespace {

using namespace std::chrono_literals;

using koc::sim::SessionControls;

QClipboard* clipboard() { return QGuiApplication::clipboard(); }

// Gives the X input focus to `window`, or to the root window (as when the user clicks into
// another program: no window of ours has it then). At the server's current time: a request of
// Qt's own, stamped with its last event's time, would lose against the change made here.
void focusOn(xcb_window_t window = XCB_WINDOW_NONE) {
    xcb_connection_t* x = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(x), 0);
    const xcb_window_t target = window != XCB_WINDOW_NONE ? window : xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
    xcb_set_input_focus(x, XCB_INPUT_FOCUS_POINTER_ROOT, target, XCB_CURRENT_TIME);
    free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));  // the server has done it
    xcb_disconnect(x);
}

class ClipboardFocusChild : public koc::test::FeatureSessionTest {
protected:
    void SetUp() override {
        FeatureSessionTest::SetUp();
        context_.clipboard = clipboard();
        feature_ = std::make_unique<koc::controller::ClipboardTextFeature>(context_, paste_, true);
    }
    void TearDown() override {
        FeatureSessionTest::TearDown();
        feature_.reset();
    }
    void connect() {
        FeatureSessionTest::connectTo({}, [this](const koc::session::ProtocolMessage& message,
                                                 const koc::session::ServerInfo&) {
            if (message.type == "CLIPDATA") feature_->onClipData(message.payload);
            if (message.type == "CLIPTEXT_COMPLETE") feature_->onClipTextComplete(message.payload);
        });
    }
    // The client's answers to the device's texts (the session's own "ready" to a begin aside).
    std::vector<std::string> answers() const {
        std::vector<std::string> lines;
        for (const std::string& line : sent({"CLIPTEXT_ACK"})) {
            if (line.find(R"("state":"ready")") == std::string::npos) lines.push_back(line);
        }
        return lines;
    }
    bool waitAnswers(std::size_t count) {
        return waitFor([&] { return answers().size() >= count; });
    }

    koc::test::NothingPending paste_;
    std::unique_ptr<koc::controller::ClipboardTextFeature> feature_;
};

TEST_F(ClipboardFocusChild, DISABLED_ADeviceTextWaitsForTheFocus) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    EXPECT_FALSE(koc::platform::clipboardWriteNeedsFocus()) << "an X server takes a write any time";
    ASSERT_NO_FATAL_FAILURE(connect());
    QWindow window;
    window.resize(200, 120);
    window.show();
    window.requestActivate();
    ASSERT_TRUE(waitFor([&] { return QGuiApplication::focusWindow() == &window; }));
    clipboard()->setText(QStringLiteral("before"));

    ASSERT_NO_FATAL_FAILURE(focusOn());
    ASSERT_TRUE(waitFor([] { return QGuiApplication::focusWindow() == nullptr; }));
    ASSERT_TRUE(SessionControls::sendClipText(*peer_, "41", "first"));
    ASSERT_TRUE(SessionControls::sendClipText(*peer_, "42", "second"));
    // The older text gives way to the newer one; the newer one waits, unanswered.
    ASSERT_TRUE(waitAnswers(1));
    EXPECT_EQ(answers(), std::vector<std::string>{R"(CLIPTEXT_ACK|{"id":"41","state":"error","reason":"cancelled"})"});
    QTest::qWait(300);
    EXPECT_EQ(answers().size(), 1u) << "nothing counts as applied before it is placed";
    EXPECT_EQ(clipboard()->text(), "before");

    ASSERT_NO_FATAL_FAILURE(focusOn(static_cast<xcb_window_t>(window.winId())));
    ASSERT_TRUE(waitAnswers(2));
    EXPECT_EQ(answers().back(), R"(CLIPTEXT_ACK|{"id":"42","state":"applied"})");
    EXPECT_EQ(clipboard()->text(), "second");

    // With the focus a text is placed and answered at once; the legacy CLIPDATA, which takes
    // no answer, waits for the focus the same way.
    ASSERT_TRUE(SessionControls::sendClipText(*peer_, "43", "third"));
    ASSERT_TRUE(waitAnswers(3));
    EXPECT_EQ(answers().back(), R"(CLIPTEXT_ACK|{"id":"43","state":"applied"})");
    EXPECT_EQ(clipboard()->text(), "third");
    ASSERT_NO_FATAL_FAILURE(focusOn());
    ASSERT_TRUE(waitFor([] { return QGuiApplication::focusWindow() == nullptr; }));
    ASSERT_TRUE(SessionControls::sendClipData(*peer_, "legacy"));
    QTest::qWait(300);
    EXPECT_EQ(clipboard()->text(), "third");
    ASSERT_NO_FATAL_FAILURE(focusOn(static_cast<xcb_window_t>(window.winId())));
    ASSERT_TRUE(waitFor([] { return clipboard()->text() == QLatin1String("legacy"); }));

    // None of the device's texts went back to it as a copy of the user's.
    EXPECT_TRUE(sent({"CLIPTEXT_BEGIN", "CLIPSET"}).empty());
}

// Under a real Wayland compositor, with the rule the platform gives: a text that arrives while
// no window of ours has the focus is neither written nor answered. (The compositor without a
// screen has no keyboard to give a window the focus; the placement at the focus is shown with
// a seat below.)
TEST_F(ClipboardFocusChild, DISABLED_UnderAWaylandCompositorATextWithoutTheFocusWaits) {
    ASSERT_TRUE(QGuiApplication::platformName().startsWith("wayland")) << QGuiApplication::platformName().toStdString();
    ASSERT_TRUE(koc::platform::clipboardWriteNeedsFocus());
    feature_ = std::make_unique<koc::controller::ClipboardTextFeature>(context_, paste_);
    ASSERT_NO_FATAL_FAILURE(connect());
    QWindow window;
    window.resize(200, 120);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_EQ(QGuiApplication::focusWindow(), nullptr);
    ASSERT_TRUE(SessionControls::sendClipText(*peer_, "51", "from the device"));
    QTest::qWait(500);
    EXPECT_TRUE(answers().empty()) << "nothing counts as applied before it is placed";
    EXPECT_NE(clipboard()->text(), "from the device");
}

// A window a compositor maps: one that never draws is never shown, and never gets the focus.
class DrawnWindow : public QRasterWindow {
public:
    int keyPresses = 0;

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(0, 0, width(), height(), Qt::darkCyan); }
    void keyPressEvent(QKeyEvent*) override { ++keyPresses; }
};

// The pointer of the compositor's seat, moved on the X display it reads it from (the
// compositor's output is the 800x600 window at that display's top left corner).
void movePointer(int x, int y) {
    const QByteArray display = qgetenv("KOC_TEST_SEAT_DISPLAY");
    xcb_connection_t* c = xcb_connect(display.constData(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    xcb_warp_pointer(c, XCB_NONE, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root, 0, 0, 0, 0,
                     static_cast<int16_t>(x), static_cast<int16_t>(y));
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // the server has done it
    xcb_disconnect(c);
}

// Runs xdotool on the X display the compositor's seat reads its keyboard from.
void onSeatDisplay(const std::vector<std::string>& xdotoolArgs) {
    koc::test::SpawnedProcess xdotool;
    ASSERT_TRUE(xdotool.start("xdotool", xdotoolArgs, {"DISPLAY=" + qgetenv("KOC_TEST_SEAT_DISPLAY").toStdString()}));
    ASSERT_TRUE(xdotool.waitForFinished(10s));
    ASSERT_EQ(xdotool.exitCode(), 0);
}

class WaylandSeatChild : public ClipboardFocusChild {
protected:
    // Another program's window takes the focus while it is open; closing it gives it back.
    void openOtherWindow() {
        ASSERT_TRUE(other_.start("weston-simple-shm", {}));
        ASSERT_TRUE(waitFor([] { return QGuiApplication::focusWindow() == nullptr; }));
    }
    void closeOtherWindow(const QWindow& window) {
        other_.terminate();
        ASSERT_TRUE(waitFor([&] { return other_.waitForFinished(0ms); }));
        ASSERT_TRUE(waitFor([&] { return QGuiApplication::focusWindow() == &window; }));
    }
    // The user copies `text` in another program, which owns the selection until another takes
    // it. It takes the focus for a moment to do so: this returns once it has set the selection
    // and let the focus go.
    void copyInOtherProgram(const std::string& text) {
        ASSERT_TRUE(copier_.start("sh", {"-c", R"(exec wl-copy --foreground "$0" 2>&1)", text}, {"WAYLAND_DEBUG=1"}));
        ASSERT_TRUE(copier_.waitForOutput("set_selection(", 10s)) << copier_.output();
        ASSERT_TRUE(copier_.waitForOutput(".leave(", 10s)) << copier_.output();
    }
    bool otherProgramOwnsTheSelection() { return !copier_.waitForFinished(0ms); }
    // What a paste in another program gets.
    std::string desktopText() {
        koc::test::SpawnedProcess paste;
        if (!paste.start("wl-paste", {"--no-newline"})) return "(wl-paste did not start)";
        if (!waitFor([&] { return paste.waitForFinished(0ms); })) return "(wl-paste did not end)";
        return paste.output();
    }

    koc::test::SpawnedProcess other_;
    koc::test::SpawnedProcess copier_;
};

TEST_F(WaylandSeatChild, DISABLED_TheNewestTextWinsAndAppliedIsTrue) {
    ASSERT_TRUE(QGuiApplication::platformName().startsWith("wayland")) << QGuiApplication::platformName().toStdString();
    feature_ = std::make_unique<koc::controller::ClipboardTextFeature>(context_, paste_);
    // As the program's clipboard hook hands every change on.
    QObject::connect(clipboard(), &QClipboard::dataChanged, feature_.get(),
                     &koc::controller::ClipboardTextFeature::onLocalClipboardChanged);
    ASSERT_NO_FATAL_FAILURE(connect());
    // The seat's pointer rests in the output's far corner, where a window placed in the output
    // never reaches, and the X pointer then leaves the output: the focus moves by the keyboard
    // alone and our window gets no pointer event.
    ASSERT_NO_FATAL_FAILURE(movePointer(799, 599));
    ASSERT_NO_FATAL_FAILURE(movePointer(1270, 790));
    // The X keyboard goes to the compositor from here on, wherever the X pointer is.
    ASSERT_NO_FATAL_FAILURE(onSeatDisplay({"search", "--class", "Weston Compositor", "windowfocus", "--sync"}));
    DrawnWindow window;
    window.resize(200, 120);
    window.show();
    ASSERT_TRUE(waitFor([&] { return QGuiApplication::focusWindow() == &window; }));

    // With the focus and nothing in the way, a text is placed and answered at once.
    ASSERT_TRUE(SessionControls::sendClipText(*peer_, "61", "first from the device"));
    ASSERT_TRUE(waitAnswers(1));
    EXPECT_EQ(answers().back(), R"(CLIPTEXT_ACK|{"id":"61","state":"applied"})");
    EXPECT_EQ(desktopText(), "first from the device");
    ASSERT_TRUE(waitFor([&] { return QGuiApplication::focusWindow() == &window; }));

    // The user copies in another program while the device's text waits: the desktop announces
    // that copy as our window gets the focus back, and it wins. The device's text is answered
    // cancelled, the copy goes to the device, and the desktop keeps it.
    ASSERT_NO_FATAL_FAILURE(openOtherWindow());
    ASSERT_TRUE(SessionControls::sendClipText(*peer_, "62", "second from the device"));
    QTest::qWait(300);
    EXPECT_EQ(answers().size(), 1u) << "nothing counts as applied before it is placed";
    ASSERT_NO_FATAL_FAILURE(copyInOtherProgram("the user's copy"));
    ASSERT_NO_FATAL_FAILURE(closeOtherWindow(window));
    ASSERT_TRUE(waitAnswers(2));
    EXPECT_EQ(answers().back(), R"(CLIPTEXT_ACK|{"id":"62","state":"error","reason":"cancelled"})");
    ASSERT_TRUE(device_->controls().waitForClipboardTexts(1, std::chrono::milliseconds(kWaitMs)));
    EXPECT_EQ(device_->controls().appliedClipboardTexts(), std::vector<std::string>{"the user's copy"});
    EXPECT_TRUE(otherProgramOwnsTheSelection());

    // Back by the keyboard alone, the compositor refuses our write (no input of ours since the
    // other program's copy): not applied; it is tried at the next focus, and answered failed
    // when refused again. The other program keeps the selection throughout.
    ASSERT_NO_FATAL_FAILURE(openOtherWindow());
    ASSERT_TRUE(SessionControls::sendClipText(*peer_, "63", "third from the device"));
    ASSERT_NO_FATAL_FAILURE(closeOtherWindow(window));
    QTest::qWait(300);
    EXPECT_EQ(answers().size(), 2u) << "a write the compositor refused is not applied";
    EXPECT_TRUE(otherProgramOwnsTheSelection());
    ASSERT_NO_FATAL_FAILURE(openOtherWindow());
    ASSERT_NO_FATAL_FAILURE(closeOtherWindow(window));
    ASSERT_TRUE(waitAnswers(3));
    EXPECT_EQ(answers().back(), R"(CLIPTEXT_ACK|{"id":"63","state":"error","reason":"writeFailed"})");
    EXPECT_TRUE(otherProgramOwnsTheSelection());

    // Once the user has typed in our window, the compositor takes our write at the next
    // focus: applied, and the other program loses the selection.
    ASSERT_NO_FATAL_FAILURE(onSeatDisplay({"key", "shift"}));
    ASSERT_TRUE(waitFor([&] { return window.keyPresses > 0; }));
    ASSERT_NO_FATAL_FAILURE(openOtherWindow());
    ASSERT_TRUE(SessionControls::sendClipText(*peer_, "64", "fourth from the device"));
    ASSERT_NO_FATAL_FAILURE(closeOtherWindow(window));
    ASSERT_TRUE(waitAnswers(4));
    EXPECT_EQ(answers().back(), R"(CLIPTEXT_ACK|{"id":"64","state":"applied"})");
    EXPECT_TRUE(waitFor([&] { return !otherProgramOwnsTheSelection(); }));
    EXPECT_EQ(desktopText(), "fourth from the device");

    // Only the user's copy went to the device.
    EXPECT_EQ(device_->controls().appliedClipboardTexts(), std::vector<std::string>{"the user's copy"});
}

TEST(ClipboardFocus, UnderAWaylandCompositorWithAKeyboardTheNewestTextWinsAndAppliedIsTrue) {
    if (!koc::test::WaylandCompositor::available()) GTEST_SKIP() << "weston or qt6-wayland is not installed";
    for (const char* tool : {"wl-copy", "wl-paste", "weston-simple-shm", "xdotool"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) GTEST_SKIP() << tool << " is not installed";
    }
    const koc::test::WaylandCompositor wayland(koc::test::WaylandCompositor::Seat::KeyboardAndPointer);
    ASSERT_FALSE(wayland.socket().isEmpty()) << "weston did not start";
    const auto result = koc::test::runTestInChild(
        QStringLiteral("WaylandSeatChild.DISABLED_TheNewestTextWinsAndAppliedIsTrue"),
        {QStringLiteral("QT_QPA_PLATFORM=wayland"),
         QStringLiteral("WAYLAND_DISPLAY=") + wayland.runtimeFolder() + "/" + wayland.socket(), QStringLiteral("DISPLAY"),
         QStringLiteral("KOC_TEST_SEAT_DISPLAY=") + wayland.seatDisplay()});
    ASSERT_TRUE(result.finished) << result.output.constData();
    EXPECT_EQ(result.exitCode, 0) << result.output.constData();
}

TEST(ClipboardFocus, UnderAWaylandCompositorATextWithoutTheFocusWaits) {
    if (!koc::test::WaylandCompositor::available()) GTEST_SKIP() << "weston or qt6-wayland is not installed";
    const koc::test::WaylandCompositor wayland;
    ASSERT_FALSE(wayland.socket().isEmpty()) << "weston did not start";
    const auto result = koc::test::runTestInChild(
        QStringLiteral("ClipboardFocusChild.DISABLED_UnderAWaylandCompositorATextWithoutTheFocusWaits"),
        // The child's test main gives it a runtime folder of its own: the socket goes by its path.
        {QStringLiteral("QT_QPA_PLATFORM=wayland"),
         QStringLiteral("WAYLAND_DISPLAY=") + wayland.runtimeFolder() + "/" + wayland.socket(), QStringLiteral("DISPLAY")});
    ASSERT_TRUE(result.finished) << result.output.constData();
    EXPECT_EQ(result.exitCode, 0) << result.output.constData();
}

TEST(ClipboardFocus, ADeviceTextWaitsForTheFocusAndCountsAsAppliedOnlyThen) {
    const koc::test::PrivateXServer x;
    if (x.display().isEmpty()) GTEST_SKIP() << "no X server (Xvfb) could be started";
    const auto result = koc::test::runTestInChild(
        QStringLiteral("ClipboardFocusChild.DISABLED_ADeviceTextWaitsForTheFocus"),
        {QStringLiteral("DISPLAY=") + x.display(), QStringLiteral("QT_QPA_PLATFORM=xcb")});
    ASSERT_TRUE(result.finished) << result.output.constData();
    EXPECT_EQ(result.exitCode, 0) << result.output.constData();
}

}  // namespace
