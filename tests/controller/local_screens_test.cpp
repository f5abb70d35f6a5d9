// Local screens as the offscreen platform reports them from three_screens.json: EAST (primary,
// x 1920), MIDDLE (x 0) and WEST (x -1280), for every test of this executable. Their order and
// the mapping of the two windows are the second display's own (tests/controller/dual/feature).
#include "controller_fixture.h"

#include <QSignalSpy>

namespace {

using koc::test::ControllerTest;

// Runs before the test main creates the application object, which keeps a platform already
// chosen here.
const bool kThreeScreens = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" KOC_TEST_SCREENS_FILE);
    return true;
}();

TEST_F(ControllerTest, DisplaySelectionIsOffWhileDualScreenIsEnabledOnSeveralScreens) {
    ASSERT_TRUE(kThreeScreens);
    auto c = makeController();
    EXPECT_FALSE(c->displaySelectionAvailable());  // no remote displays yet
    QSignalSpy enabled(c.get(), &SessionViewModel::dualScreenEnabledChanged);
    c->setDualScreenEnabled(true);
    c->setDualScreenEnabled(true);
    EXPECT_EQ(enabled.count(), 1);
    EXPECT_FALSE(c->displaySelectionAvailable());
    EXPECT_TRUE(settings()->value("ui/dualScreenEnabled").toBool());
}

}  // namespace
