// The cross-network mode is dormant: without an account provider every property shows its
// default and no write changes anything.
#include "controller_fixture.h"

#include "base/settings_keys.h"

#include <QSignalSpy>

namespace {

using koc::test::ControllerTest;

// Repeats the dormant-mode checks through the whole controller that makeController() builds, so
// they also cover the path from its public properties and calls to the feature. One test reads the
// defaults; the other makes the writes and then compares signals, properties, status text and
// stored settings.
TEST_F(ControllerTest, CrossNetworkPropertiesShowDefaultsWithoutProvider) {
    auto c = makeController();
    EXPECT_FALSE(c->crossNetworkMode());
    EXPECT_EQ(c->backendMode(), "localHttp");
    EXPECT_EQ(c->coordinatorUrl(), "");
    EXPECT_EQ(c->accountStatus(), "signed_out");
    EXPECT_EQ(c->accountDisplayName(), "");
    EXPECT_TRUE(c->accountQrImage().isNull());
    EXPECT_EQ(c->accountQrDataUrl(), "");
    EXPECT_EQ(c->accountQrUrl(), "");
    EXPECT_FALSE(c->accountAuthenticated());
    EXPECT_TRUE(c->accountDevices().isEmpty());
    EXPECT_EQ(c->crossNetworkConnectionStatus(), "idle");
    EXPECT_FALSE(c->coordinatorUrlChangeAllowed());
    EXPECT_FALSE(c->crossNetworkFileTransferSupported());
}

TEST_F(ControllerTest, CrossNetworkWritesChangeNothing) {
    auto c = makeController();
    // Attached before the first write, so a change signal from any of the calls below is counted.
    QSignalSpy spy(c.get(), &SessionViewModel::crossNetworkChanged);
    c->setCrossNetworkMode(true);
    c->setCoordinatorUrl("https://coordinator.example");
    c->setBackendMode("  localHttp  ");
    c->setBackendMode("cloudFunction");
    c->loginKavoroAccount();
    c->cancelKavoroLogin();
    c->logoutKavoroAccount();
    c->requestCrossNetworkConnection("device-1");
    EXPECT_EQ(spy.count(), 0);
    EXPECT_FALSE(c->crossNetworkMode());
    EXPECT_EQ(c->coordinatorUrl(), "");
    EXPECT_EQ(c->backendMode(), "localHttp");
    // No status sink is recorded here; the text shown at the end stands in for it, and must still
    // be the idle one.
    EXPECT_EQ(c->statusText(), "Ready to connect");
    EXPECT_FALSE(settings()->contains(koc::settingskey::kCrossnetBackendMode));
}

}  // namespace
