// Window placement on the three offscreen screens of three_screens.json: WEST (-1280,0
// 1280x1024), MIDDLE (0,0 1920x1080) and EAST (1920,0 2560x1440, primary).
#include <gtest/gtest.h>

#include "controller/dualscreen/screen_placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

namespace {

// Yields null when no connected screen has the name, so a run on another screen layout can skip
// instead of dereferencing a missing screen.
QScreen* screenNamed(const char* name) {
    for (QScreen* s : QGuiApplication::screens()) {
        if (s->name() == QLatin1String(name)) return s;
    }
    return nullptr;
}

TEST(ScreenPlacement, WindowsAreOnTheScreenThatHoldsTheirCentreAndMoveToAnother) {
    QScreen* west = screenNamed("WEST");
    QScreen* east = screenNamed("EAST");
    if (!west || !east) GTEST_SKIP() << "needs the three-screen offscreen configuration";
    QWindow window;
    // The centre lies near (-600, 400), inside WEST's x range of -1280 to -1, so WEST holds the
    // window and EAST does not.
    window.setGeometry(-1000, 100, 800, 600);
    EXPECT_TRUE(koc::isWindowOnScreen(&window, west));
    EXPECT_FALSE(koc::isWindowOnScreen(&window, east));
    EXPECT_EQ(koc::describeWindow(&window), "WEST");

    // The move gives the window the target's full geometry, size included, so its 800x600 does not
    // survive.
    EXPECT_TRUE(koc::moveWindowToScreen(&window, east));
    EXPECT_EQ(window.geometry(), east->geometry());
    EXPECT_EQ(koc::describeWindow(&window), "EAST (primary)");

    EXPECT_FALSE(koc::moveWindowToScreen(nullptr, east));
    EXPECT_FALSE(koc::moveWindowToScreen(&window, nullptr));
    EXPECT_EQ(koc::displayScreenName(nullptr), "unavailable");
    EXPECT_EQ(koc::describeWindow(nullptr), "unavailable");
}

TEST(ScreenPlacement, RestoredGeometryKeepsItsOffsetOnTheTargetAndFitsInside) {
    const QRect savedScreen(0, 0, 1920, 1080);
    const QRect target(1920, 0, 2560, 1400);  // available area of the target screen
    struct Row {
        const char* what;
        QRect saved;
        // Without a value there is no origin to measure an offset from, so the saved position is
        // used as it is and only clamped.
        std::optional<QRect> savedScreen;
        QRect target;
        QRect want;
    };
    // The offset from the saved screen is added to the target's origin, then limited so the window
    // fits: 1920 + 1800 = 3720 exceeds 1920 + 2560 - 800 = 3680, and y 1000 drops to 1400 - 600 =
    // 800. An oversized window keeps its size.
    const Row rows[] = {
        {"offset kept", {100, 50, 800, 600}, savedScreen, target, {2020, 50, 800, 600}},
        {"clamped at the right edge", {1800, 50, 800, 600}, savedScreen, target, {3680, 50, 800, 600}},
        {"clamped at the bottom", {100, 1000, 800, 600}, savedScreen, target, {2020, 800, 800, 600}},
        {"larger than the area: top-left", {100, 50, 3000, 2000}, savedScreen, target, {1920, 0, 3000, 2000}},
        {"saved screen gone: clamped only", {100, 50, 800, 600}, std::nullopt, target, {1920, 50, 800, 600}},
        {"no target: unchanged", {100, 50, 800, 600}, savedScreen, QRect(), {100, 50, 800, 600}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(koc::restoredWindowGeometry(row.saved, row.savedScreen, row.target), row.want) << row.what;
    }
}

}  // namespace
