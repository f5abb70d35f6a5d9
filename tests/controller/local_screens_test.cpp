// Local screens as the offscreen platform reports them from three_screens.json: EAST (primary,
// x 1920), MIDDLE (x 0) and WEST (x -1280).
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

TEST_F(ControllerTest, LocalDisplaysAreOrderedLeftToRight) {
    ASSERT_TRUE(kThreeScreens);
    auto c = makeController();
    const QVariantList list = c->localDisplays();
    ASSERT_EQ(list.size(), 3);
    const char* names[] = {"WEST", "MIDDLE", "EAST"};
    for (int i = 0; i < 3; ++i) {
        const QVariantMap m = list[i].toMap();
        EXPECT_EQ(m["id"].toString(), names[i]);
        EXPECT_EQ(m["index"].toInt(), i + 1);
        EXPECT_EQ(m["primary"].toBool(), i == 2);
    }
    EXPECT_EQ(list[0].toMap()["width"].toInt(), 1280);
    EXPECT_EQ(list[0].toMap()["height"].toInt(), 1024);
}

TEST_F(ControllerTest, DualMappingStartsOnPrimaryAndTheFirstOtherScreen) {
    auto c = makeController();
    EXPECT_EQ(c->dualPrimaryLocalDisplayId(), "EAST");
    EXPECT_EQ(c->dualSecondaryLocalDisplayId(), "WEST");
}

TEST_F(ControllerTest, DualMappingChoicesSwapAndIgnoreUnknownScreens) {
    auto c = makeController();
    QSignalSpy spy(c.get(), &SessionViewModel::dualDisplayMappingChanged);
    c->setDualPrimaryLocalDisplay("NOWHERE");
    c->setDualPrimaryLocalDisplay("EAST");  // already the main window's
    EXPECT_EQ(spy.count(), 0);

    c->setDualPrimaryLocalDisplay("WEST");  // the dual window's: the two swap
    EXPECT_EQ(c->dualPrimaryLocalDisplayId(), "WEST");
    EXPECT_EQ(c->dualSecondaryLocalDisplayId(), "EAST");

    c->setDualSecondaryLocalDisplay("MIDDLE");
    EXPECT_EQ(c->dualPrimaryLocalDisplayId(), "WEST");
    EXPECT_EQ(c->dualSecondaryLocalDisplayId(), "MIDDLE");

    c->setDualSecondaryLocalDisplay("WEST");  // the main window's: the two swap
    EXPECT_EQ(c->dualPrimaryLocalDisplayId(), "MIDDLE");
    EXPECT_EQ(c->dualSecondaryLocalDisplayId(), "WEST");
    EXPECT_EQ(spy.count(), 3);
}

TEST_F(ControllerTest, DisplaySelectionIsOffWhileDualScreenIsEnabledOnSeveralScreens) {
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
