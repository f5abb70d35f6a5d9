// The cross-network mode is dormant: without an account provider every property shows its
// default and no write changes anything: no signal, no status, no setting, no disconnect.
#include <gtest/gtest.h>

#include "base/settings.h"
#include "base/settings_keys.h"
#include "controller/context/controller_context.h"
#include "controller/crossnet/crossnet_feature.h"
#include "support/temp_home.h"

#include <QObject>
#include <QSettings>
#include <QSignalSpy>
#include <QStringList>

#include <memory>

namespace {

using koc::controller::ControllerContext;
using koc::controller::CrossNetworkFeature;

// Exercises a CrossNetworkFeature by itself, with no account provider set up: one test reads its
// properties, the other calls its setters, account actions and connection hooks. SetUp imports the
// settings, points the context's status sinks at the fixture and only then builds the feature on
// that context. Whatever the feature would do to the outside lands in statuses_ or disconnects_,
// so the write test can prove that nothing happened by finding them untouched.
class CrossNetworkFeatureTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes the framework skip the test body, so no test dereferences a
        // feature_ that was never built.
        ASSERT_TRUE(koc::importLegacySettings(home_.configHome() + "/KoWinClient/config.ini", QString()));
        // Both sinks append to one list and the bool is dropped, so a single emptiness check
        // covers either route.
        context_.setStatusSinks({[this](const QString& text, bool) { statuses_ << text; },
                                 [this](const QString& text) { statuses_ << text; }});
        feature_ = std::make_unique<CrossNetworkFeature>(
            context_, CrossNetworkFeature::Surroundings{[] { return false; }, [this] { ++disconnects_; }});
    }

    koc::test::ScopedTempHome home_;
    QObject owner_;
    // Declared before feature_, which is built on it: members are destroyed in reverse order, so
    // the feature goes first.
    ControllerContext context_{&owner_};
    QStringList statuses_;
    int disconnects_ = 0;
    std::unique_ptr<CrossNetworkFeature> feature_;
};

TEST_F(CrossNetworkFeatureTest, PropertiesShowDefaultsWithoutProvider) {
    const CrossNetworkFeature& c = *feature_;
    EXPECT_FALSE(c.crossNetworkMode());
    EXPECT_EQ(c.backendMode(), "localHttp");
    EXPECT_EQ(c.coordinatorUrl(), "");
    EXPECT_EQ(c.accountStatus(), "signed_out");
    EXPECT_EQ(c.accountDisplayName(), "");
    EXPECT_TRUE(c.accountQrImage().isNull());
    EXPECT_EQ(c.accountQrDataUrl(), "");
    EXPECT_EQ(c.accountQrUrl(), "");
    EXPECT_FALSE(c.accountAuthenticated());
    EXPECT_TRUE(c.accountDevices().isEmpty());
    EXPECT_EQ(c.crossNetworkConnectionStatus(), "idle");
    EXPECT_FALSE(c.coordinatorUrlChangeAllowed());
    EXPECT_FALSE(c.crossNetworkFileTransferSupported());
}

TEST_F(CrossNetworkFeatureTest, WritesChangeNothing) {
    CrossNetworkFeature& c = *feature_;
    QSignalSpy spy(&c, &CrossNetworkFeature::crossNetworkChanged);
    c.setCrossNetworkMode(true);
    c.setCoordinatorUrl("https://coordinator.example");
    // Trimmed, this would equal the default, so the final backendMode() cannot tell whether it was
    // accepted; the signal count and the settings key can.
    c.setBackendMode("  localHttp  ");
    c.setBackendMode("cloudFunction");
    c.loginKavoroAccount();
    c.cancelKavoroLogin();
    c.logoutKavoroAccount();
    c.requestCrossNetworkConnection("device-1");
    // Outside the mode the connection's hooks do nothing either.
    c.onControlChannelOpen();
    c.onAuthenticated();
    c.onConnectionLost();
    c.onDisconnectBegun();
    c.failConnection("Device busy with another session");
    EXPECT_EQ(spy.count(), 0);
    EXPECT_FALSE(c.crossNetworkMode());
    EXPECT_EQ(c.coordinatorUrl(), "");
    EXPECT_EQ(c.backendMode(), "localHttp");
    EXPECT_TRUE(statuses_.isEmpty());
    EXPECT_EQ(disconnects_, 0);
    EXPECT_FALSE(koc::openAppSettings()->contains(koc::settingskey::kCrossnetBackendMode));
}

}  // namespace
