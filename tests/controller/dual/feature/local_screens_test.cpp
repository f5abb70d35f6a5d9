// Local screens as the offscreen platform reports them from three_screens.json: EAST (primary,
// x 1920), MIDDLE (x 0) and WEST (x -1280); the second display's feature built alone on the
// shared context, with no main window and no connection.
#include <gtest/gtest.h>

#include "base/settings.h"
#include "controller/context/controller_context.h"
#include "controller/dualscreen/dual_screen_feature.h"
#include "support/temp_home.h"
#include "test_host.h"

#include <QSignalSpy>

#include <memory>

namespace {

using koc::controller::DualScreenFeature;

// Runs before the test main creates the application object, which keeps a platform already
// chosen here.
const bool kThreeScreens = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" KOC_TEST_SCREENS_FILE);
    return true;
}();

class DualLocalScreens : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(koc::importLegacySettings(home_.configHome() + "/KoWinClient/config.ini", QString()));
        dual_ = std::make_unique<DualScreenFeature>(context_, host_, direct_, &owner_);
    }

    koc::test::ScopedTempHome home_;
    QObject owner_;
    koc::controller::ControllerContext context_{&owner_};
    koc::test::TestDualHost host_;  // no main window, no connection
    koc::test::DirectOnly direct_;
    std::unique_ptr<DualScreenFeature> dual_;
};

TEST_F(DualLocalScreens, LocalDisplaysAreOrderedLeftToRight) {
    ASSERT_TRUE(kThreeScreens);
    const QVariantList list = DualScreenFeature::localDisplays();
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

TEST_F(DualLocalScreens, DualMappingStartsOnPrimaryAndTheFirstOtherScreen) {
    EXPECT_EQ(dual_->dualPrimaryLocalDisplayId(), "EAST");
    EXPECT_EQ(dual_->dualSecondaryLocalDisplayId(), "WEST");
}

TEST_F(DualLocalScreens, DualMappingChoicesSwapAndIgnoreUnknownScreens) {
    QSignalSpy spy(dual_.get(), &DualScreenFeature::dualDisplayMappingChanged);
    dual_->setDualPrimaryLocalDisplay("NOWHERE");
    dual_->setDualPrimaryLocalDisplay("EAST");  // already the main window's
    EXPECT_EQ(spy.count(), 0);

    dual_->setDualPrimaryLocalDisplay("WEST");  // the dual window's: the two swap
    EXPECT_EQ(dual_->dualPrimaryLocalDisplayId(), "WEST");
    EXPECT_EQ(dual_->dualSecondaryLocalDisplayId(), "EAST");

    dual_->setDualSecondaryLocalDisplay("MIDDLE");
    EXPECT_EQ(dual_->dualPrimaryLocalDisplayId(), "WEST");
    EXPECT_EQ(dual_->dualSecondaryLocalDisplayId(), "MIDDLE");

    dual_->setDualSecondaryLocalDisplay("WEST");  // the main window's: the two swap
    EXPECT_EQ(dual_->dualPrimaryLocalDisplayId(), "MIDDLE");
    EXPECT_EQ(dual_->dualSecondaryLocalDisplayId(), "WEST");
    EXPECT_EQ(spy.count(), 3);
}

}  // namespace
