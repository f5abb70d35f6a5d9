// A device text that arrives while no window of ours has the focus, where the desktop would
// drop a clipboard write then: it is not written and not acknowledged, a newer one replaces it,
// and it is placed, and acknowledged as applied, once our window gets the focus again.
#include "controller/clipboard/clipboard_text_feature.h"
#include "controller/feature_session.h"
#include "controller/nothing_pending.h"
#include "device-sim/sim_session_controls.h"
#include "support/child_process.h"
#include "support/private_x_server.h"
#include "support/wayland_compositor.h"
#include "platform/clipboard_placement.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QWindow>

#include <xcb/xcb.h>

#include <memory>

namespace {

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
// screen has no keyboard to give a window the focus; the placement at the focus is shown on X
// above.)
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
