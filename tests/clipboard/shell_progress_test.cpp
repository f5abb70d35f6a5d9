// The progress window as the user meets it: shown with its title and the waiting line, the
// receiving line from the first byte on, the bar, and a Cancel that is pressed with the mouse.
#include "clipboard/shell_progress.h"

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/private_x_server.h"

#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

using koc::ui::ShellProgress;
using koc::ui::ShellProgressTexts;

namespace koc::test {
namespace {

const ShellProgressTexts kTexts{"Receiving remote files", "Waiting...", "Receiving...", "Cancelling..."};

QString line(const ShellProgress& p) {
    return p.view()->rootObject()->findChild<QQuickItem*>("shellProgressLine")->property("text").toString();
}
double bar(const ShellProgress& p) {
    return p.view()->rootObject()->findChild<QQuickItem*>("shellProgressBar")->property("value").toDouble();
}
// Qt Quick loads the window's document on a loader thread of its own that is not instrumented;
// its hand-offs to the GUI thread show as races under ThreadSanitizer. The window has no
// threads of its own, so the normal and address-sanitizer runs cover it.
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_TSAN() GTEST_SKIP() << "Qt Quick under ThreadSanitizer"
#else
#define SKIP_UNDER_TSAN() (void)0
#endif

void pressCancel(const ShellProgress& p) {
    QQuickItem* button = p.view()->rootObject()->findChild<QQuickItem*>("shellProgressCancel");
    ASSERT_TRUE(button);
    const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
    QTest::mouseClick(p.view(), Qt::LeftButton, {}, centre.toPoint());
}

TEST(ShellProgressTest, ShowsTheWaitingLineThenTheReceivingLineAndTheBar) {
    SKIP_UNDER_TSAN();
    ShellProgress progress;
    ASSERT_TRUE(progress.start(0, 200, [] {}, kTexts));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(progress.view()));
    EXPECT_EQ(progress.view()->title(), kTexts.title);
    EXPECT_EQ(line(progress), kTexts.waitingLine);

    progress.update(0, 200);
    EXPECT_EQ(line(progress), kTexts.waitingLine);
    progress.update(50, 0);  // a total of 0 keeps the one given at the start
    EXPECT_EQ(line(progress), kTexts.receivingLine);
    EXPECT_DOUBLE_EQ(bar(progress), 0.25);
    progress.update(100, 400);
    EXPECT_DOUBLE_EQ(bar(progress), 0.25);
    progress.update(900, -1);  // more than the total: a full bar, not more
    EXPECT_DOUBLE_EQ(bar(progress), 1.0);

    progress.stop();
    EXPECT_FALSE(progress.view()->isVisible());
    progress.update(10, 400);  // after stop: nothing
    EXPECT_DOUBLE_EQ(bar(progress), 1.0);
    progress.stop();
}

TEST(ShellProgressTest, CancelCallsTheCallbackOncePerRun) {
    SKIP_UNDER_TSAN();
    ShellProgress progress;
    int cancels = 0;
    ASSERT_TRUE(progress.start(0, 100, [&] { ++cancels; }, kTexts));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(progress.view()));
    pressCancel(progress);
    pressCancel(progress);
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(line(progress), kTexts.cancelMessage);
    progress.update(10, 100);  // the cancel message stays
    EXPECT_EQ(line(progress), kTexts.cancelMessage);
    EXPECT_TRUE(progress.running());  // only stop() ends the run

    // A new run starts fresh: waiting line, Cancel enabled, a callback of its own.
    int secondCancels = 0;
    ASSERT_TRUE(progress.start(0, 100, [&] {
        ++secondCancels;
        throw std::runtime_error("swallowed");
    }, kTexts));
    EXPECT_EQ(line(progress), kTexts.waitingLine);
    EXPECT_DOUBLE_EQ(bar(progress), 0.0);
    pressCancel(progress);
    EXPECT_EQ(secondCancels, 1);
    EXPECT_EQ(cancels, 1);

    progress.stop();
    pressCancel(progress);  // a hidden, stopped window calls nothing
    EXPECT_EQ(secondCancels, 1);
}

// Run by the next test in a child on an X server of its own: a real X window, drawn, whose
// Cancel works through the platform's input path.
TEST(ShellProgressTest, DISABLED_RealWindowChild) {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    ShellProgress progress;
    int cancels = 0;
    ASSERT_TRUE(progress.start(0, 100, [&] { ++cancels; }, kTexts));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(progress.view()));
    progress.update(60, 100);
    const QImage shot = progress.view()->grabWindow();
    ASSERT_FALSE(shot.isNull());
    // The text and the bar are drawn: some pixels are far darker than the pale background.
    int dark = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            if (qGray(shot.pixel(x, y)) < 96) ++dark;
    EXPECT_GT(dark, 50);
    pressCancel(progress);
    EXPECT_EQ(cancels, 1);
    progress.stop();
}

TEST(ShellProgressTest, ShowsARealWindowOnAnXServer) {
    SKIP_UNDER_TSAN();
    if (qEnvironmentVariableIsEmpty("KOC_TEST_DISPLAY")) GTEST_SKIP() << "no KOC_TEST_DISPLAY";
    const PrivateXServer x;
    ASSERT_FALSE(x.display().isEmpty());
    const ChildResult child = runTestInChild("ShellProgressTest.DISABLED_RealWindowChild",
                                             {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + x.display()});
    ASSERT_TRUE(child.finished) << child.output.toStdString();
    EXPECT_EQ(child.exitCode, 0) << child.output.toStdString();
    EXPECT_TRUE(child.output.contains("[  PASSED  ] 1 test")) << child.output.toStdString();
}

}  // namespace
}  // namespace koc::test
