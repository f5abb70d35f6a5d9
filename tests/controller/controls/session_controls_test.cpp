// The privacy shield and UDP tuning against a device that answers.
#include "controller/feature_session.h"

#include "controller/controls/session_controls_feature.h"

#include <memory>

namespace {

using koc::controller::SessionControlsFeature;
using koc::sim::SessionControls;

// Runs the session controls feature over a connection to a simulated device. connectTo() installs
// a handler that passes incoming messages to the feature, while the tests call the feature
// directly and check the lines it sends. State the device pushes arrives through that handler, so
// the tests wait for it instead of reading it at once.
class SessionControlsFeatureTest : public koc::test::FeatureSessionTest {
protected:
    // The feature, with the facade's part of its messages: SERVER_INFO and AUTH_OK as the
    // dispatch hands them on.
    void connectTo(koc::sim::SimDeviceConfig config = {}) {
        // Created before the base class connects, because the handler dereferences controls_ as
        // soon as messages come in.
        controls_ = std::make_unique<SessionControlsFeature>(context_);
        FeatureSessionTest::connectTo(std::move(config), [this](const auto& message, const auto& info) {
            // The shield is offered only if the device reports it and is not an emulator.
            if (message.type == "SERVER_INFO") controls_->onServerInfo(info.privacyShield && !info.isEmulator);
            if (message.type == "AUTH_OK") controls_->onAuthenticated();
            if (message.type == "PRIVACY_SHIELD_STATE")
                controls_->onPrivacyShieldState(QByteArray::fromStdString(message.payload));
        });
    }

    std::unique_ptr<SessionControlsFeature> controls_;
};

TEST_F(SessionControlsFeatureTest, PrivacyShieldFollowsTheSentRequestAndTheDevice) {
    koc::sim::SimDeviceConfig config;
    config.info.privacyShield = true;
    ASSERT_NO_FATAL_FAILURE(connectTo(config));
    // Support is known once SERVER_INFO has been handled; a toggle before that would do nothing.
    ASSERT_TRUE(waitFor([this] { return controls_->privacyShieldSupported(); }));
    controls_->togglePrivacyShield();
    // Checked without waiting: the state changes with the request and not with the device's
    // answer.
    EXPECT_TRUE(controls_->privacyShieldOn());
    ASSERT_TRUE(waitSent({"SET_PRIVACY_SHIELD"}, 1));
    EXPECT_EQ(sent({"SET_PRIVACY_SHIELD"}).front(), R"(SET_PRIVACY_SHIELD|{"on":true})");
    EXPECT_TRUE(device_->controls().privacyShieldOn());

    // The device has the last word.
    ASSERT_TRUE(SessionControls::sendPrivacyShieldState(*peer_, true, false));
    ASSERT_TRUE(waitFor([this] { return !controls_->privacyShieldOn(); }));
    ASSERT_TRUE(SessionControls::sendPrivacyShieldState(*peer_, false, false));
    ASSERT_TRUE(waitFor([this] { return !controls_->privacyShieldSupported(); }));
    controls_->togglePrivacyShield();  // no longer offered: nothing happens
    EXPECT_FALSE(controls_->privacyShieldOn());
}

TEST_F(SessionControlsFeatureTest, UdpTuneValuesGoOutUnchanged) {
    ASSERT_NO_FATAL_FAILURE(connectTo());
    // Negative and zero values must reach the device as given, neither clamped nor replaced by a
    // default.
    controls_->sendUdpTune(-1, 0);
    ASSERT_TRUE(waitSent({"SET_UDP_TUNE"}, 1));
    EXPECT_EQ(sent({"SET_UDP_TUNE"}).front(), R"(SET_UDP_TUNE|{"fecPercent":-1,"ackIntervalMs":0})");
}

}  // namespace
