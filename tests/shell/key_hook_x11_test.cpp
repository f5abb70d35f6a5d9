#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QProcess>
#include <QQuickWindow>
#include <QThread>
#include <functional>
#include <string>
#include <vector>

#include "app/shell/key_hook.h"
#include "support/private_x_server.h"
#include "support/child_process.h"
#include "x_keyboard_probe.h"

namespace {

bool waitFor(const std::function<bool()>& condition, int ms = 20000) {
    const QDeadlineTimer deadline(ms);
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

using koc::test::keyboardFreeForOthers;
using koc::test::OtherClientGrab;

void xdotool(const QStringList& arguments) {
    QProcess p;
    p.start(QStringLiteral("xdotool"), arguments);
    ASSERT_TRUE(p.waitForFinished(20000)) << "xdotool did not finish";
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().constData();
}

// What reaches the window by the normal route, behind the hook.
struct NormalRoute : QObject {
    std::vector<std::string> keys;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
            const auto* k = static_cast<QKeyEvent*>(event);
            keys.push_back(std::to_string(k->key()) + (event->type() == QEvent::KeyPress ? " down" : " up"));
        }
        return false;
    }
};

std::string key(int qtKey, bool down) { return std::to_string(qtKey) + (down ? " down" : " up"); }

// Runs in a child on the Xvfb display (see below).
TEST(KeyHookX11, DISABLED_SystemKeysReachTheSenderWhileTheSessionWindowHasTheFocus) {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QQuickWindow window;
    window.resize(320, 240);
    NormalRoute normal;
    window.installEventFilter(&normal);  // installed first: the hook sees the events before it
    window.show();
    window.requestActivate();
    ASSERT_TRUE(waitFor([&] { return QGuiApplication::focusWindow() == &window; }));

    std::vector<std::string> sent;
    koc::KeyHookContext hook;
    std::string reason;
    ASSERT_TRUE(hook.install(&window, [&](int k, bool down) { sent.push_back(key(k, down)); }, reason)) << reason;
    EXPECT_FALSE(hook.grabHeld()) << "no grab before the session is authenticated";
    EXPECT_TRUE(keyboardFreeForOthers());

    {
        // While another client holds the keyboard the grab is refused...
        const OtherClientGrab locker;
        ASSERT_TRUE(locker.held());
        hook.setEnabled(true);
        EXPECT_FALSE(hook.grabHeld());
    }
    // ...and asked for again on the next local input.
    xdotool({"mousemove", "--window", QString::number(window.winId()), "20", "30"});
    ASSERT_TRUE(waitFor([&] { return hook.grabHeld(); }));
    EXPECT_FALSE(keyboardFreeForOthers()) << "the desktop cannot take the keys while the session has the focus";
    ASSERT_TRUE(waitFor([&] { return QGuiApplication::focusWindow() == &window; })) << "the grab keeps the focus";

    xdotool({"key", "alt+Tab"});
    ASSERT_TRUE(waitFor([&] { return sent.size() >= 2 && normal.keys.size() >= 2; })) << "alt+Tab never arrived";
    EXPECT_EQ(sent, (std::vector<std::string>{key(Qt::Key_Tab, true), key(Qt::Key_Tab, false)}));
    // Alt itself travels the normal route; Tab does not.
    EXPECT_EQ(normal.keys, (std::vector<std::string>{key(Qt::Key_Alt, true), key(Qt::Key_Alt, false)}));

    sent.clear();
    normal.keys.clear();
    xdotool({"key", "super", "Escape"});
    ASSERT_TRUE(waitFor([&] { return normal.keys.size() >= 2; })) << "Escape never arrived";
    EXPECT_EQ(sent, (std::vector<std::string>{key(Qt::Key_Meta, true), key(Qt::Key_Meta, false)}));
    EXPECT_EQ(normal.keys, (std::vector<std::string>{key(Qt::Key_Escape, true), key(Qt::Key_Escape, false)}));

    // Ctrl+Esc held while the focus moves to a window that is not ours: the device gets its
    // release at once, and the desktop may take the keyboard again.
    sent.clear();
    xdotool({"keydown", "ctrl+Escape"});
    ASSERT_TRUE(waitFor([&] { return !sent.empty(); }));
    EXPECT_EQ(sent, (std::vector<std::string>{key(Qt::Key_Escape, true)}));
    QQuickWindow other;
    NormalRoute otherRoute;
    other.installEventFilter(&otherRoute);
    other.resize(100, 100);
    other.setPosition(400, 0);
    other.show();
    other.requestActivate();
    ASSERT_TRUE(waitFor([&] { return QGuiApplication::focusWindow() == &other; }));
    EXPECT_EQ(sent, (std::vector<std::string>{key(Qt::Key_Escape, true), key(Qt::Key_Escape, false)}));
    EXPECT_TRUE(hook.pressedKeys().empty());
    EXPECT_FALSE(hook.grabHeld());
    xdotool({"keyup", "Escape", "ctrl"});
    // That release belongs to the other window now.
    ASSERT_TRUE(waitFor([&] { return otherRoute.keys.size() >= 2; }));
    EXPECT_EQ(otherRoute.keys.front(), key(Qt::Key_Escape, false));
    EXPECT_TRUE(keyboardFreeForOthers());

    // The dual-screen window counts as ours while it is registered (visible).
    hook.setDualScreenWindow(&other);
    EXPECT_TRUE(hook.grabHeld());
    sent.clear();
    xdotool({"key", "alt+F4"});
    ASSERT_TRUE(waitFor([&] { return sent.size() >= 2; })) << "alt+F4 never arrived on the dual-screen window";
    EXPECT_EQ(sent, (std::vector<std::string>{key(Qt::Key_F4, true), key(Qt::Key_F4, false)}));
    hook.setDualScreenWindow(nullptr);
    EXPECT_FALSE(hook.grabHeld());
    sent = {"-", "-"};

    // Back on the session window the grab returns; the end of the session gives it up.
    window.requestActivate();
    ASSERT_TRUE(waitFor([&] { return QGuiApplication::focusWindow() == &window; }));
    EXPECT_TRUE(hook.grabHeld());
    hook.setEnabled(false);
    EXPECT_FALSE(hook.grabHeld());
    EXPECT_TRUE(keyboardFreeForOthers());
    EXPECT_EQ(sent.size(), 2u);

    // An idle desktop may still lock itself: the grab goes after the idle interval and comes
    // back with the next local input in the session window.
    hook.setIdleReleaseInterval(300);
    hook.setEnabled(true);
    ASSERT_TRUE(hook.grabHeld());
    ASSERT_TRUE(waitFor([&] { return !hook.grabHeld(); }));
    EXPECT_TRUE(keyboardFreeForOthers());
    xdotool({"mousemove", "--window", QString::number(window.winId()), "50", "60"});
    ASSERT_TRUE(waitFor([&] { return hook.grabHeld(); }));
    EXPECT_FALSE(keyboardFreeForOthers());
}

TEST(KeyHookX11, SystemKeysUnderARealXServer) {
    if (qEnvironmentVariableIsEmpty("KOC_TEST_DISPLAY")) GTEST_SKIP() << "KOC_TEST_DISPLAY is not set (no Xvfb)";
    // The grab would take the keys of the tests on the shared display: this one gets its own.
    const koc::test::PrivateXServer x;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    const auto result = koc::test::runTestInChild(
        QStringLiteral("KeyHookX11.DISABLED_SystemKeysReachTheSenderWhileTheSessionWindowHasTheFocus"),
        {QStringLiteral("DISPLAY=") + x.display(), QStringLiteral("QT_QPA_PLATFORM=xcb"),
         QStringLiteral("QT_QUICK_BACKEND=software")});
    ASSERT_TRUE(result.finished) << result.output.constData();
    EXPECT_EQ(result.exitCode, 0) << result.output.constData();
}

TEST(KeyHook, WithoutAnXServerTheInstallFailsAndTakesNothing) {
    ASSERT_NE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QWindow window;
    koc::KeyHookContext hook;
    int sent = 0;
    std::string reason;
    EXPECT_FALSE(hook.install(&window, [&](int, bool) { ++sent; }, reason));
    EXPECT_NE(reason.find(QGuiApplication::platformName().toStdString()), std::string::npos) << reason;
    EXPECT_FALSE(hook.installed());
    hook.setEnabled(true);
    QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::AltModifier);
    QCoreApplication::sendEvent(&window, &tab);
    EXPECT_EQ(sent, 0) << "no key is taken without the facility";
    EXPECT_TRUE(hook.pressedKeys().empty());
}

}  // namespace
