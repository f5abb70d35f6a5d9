// Display choice and screen-share retry, each against a device that answers and, for the timed
// requests, one that stays silent.
#include "controller/feature_session.h"
#include "controller/two_displays.h"

#include "controller/displays/displays_feature.h"

#include <memory>

namespace {

using koc::controller::DisplaysFeature;
using koc::sim::ControlAnswer;
using koc::sim::SessionControls;
using koc::test::twoDisplays;

// A second display that is switched off and has no screens to map.
class SwitchedOffDual : public koc::controller::DualScreenState {
public:
    int dualScreenStage() const override { return kStageIdle; }
    bool dualScreenEnabled() const override { return false; }
    void resetDualDisplayMapping() override {}
};

// Connects a DisplaysFeature to a simulated device without the whole controller: the handler given
// to the base fixture routes messages by type, and the tests call the feature directly and wait
// for its properties.
class DisplaysFeatureTest : public koc::test::FeatureSessionTest {
protected:
    // The feature, with the facade's part of its messages: SERVER_INFO and AUTH_OK as the
    // dispatch hands them on.
    void connectTo(koc::sim::SimDeviceConfig config = {}) {
        // Built before the connection starts, because the handler below dereferences displays_ as
        // soon as a message arrives.
        displays_ = std::make_unique<DisplaysFeature>(
            context_, dual_, DisplaysFeature::Surroundings{[] { return true; }, [](int, int) {}});
        // SERVER_INFO needs only the parsed info, the screen-share messages only the raw body, and
        // DISPLAY_CHANGED both. Other types are dropped.
        FeatureSessionTest::connectTo(std::move(config), [this](const auto& message, const auto& info) {
            const QByteArray body = QByteArray::fromStdString(message.payload);
            if (message.type == "SERVER_INFO") displays_->applyRemoteDisplays(info);
            if (message.type == "AUTH_OK") displays_->onAuthenticated();
            if (message.type == "DISPLAY_CHANGED") displays_->onDisplayChanged(body, info);
            if (message.type == "SCREEN_SHARE_STATUS") displays_->onScreenShareStatus(body);
            if (message.type == "SCREEN_SHARE_RETRY_RESULT") displays_->onScreenShareRetryResult(body);
        });
    }

    // Declared ahead of displays_, which is constructed with it, so it is destroyed later.
    SwitchedOffDual dual_;
    std::unique_ptr<DisplaysFeature> displays_;
};

TEST_F(DisplaysFeatureTest, RefusedDisplaySwitchShowsTheReason) {
    auto config = twoDisplays(ControlAnswer::Fail);
    config.controls.selectDisplayFailReason = "";  // no reason given
    ASSERT_NO_FATAL_FAILURE(connectTo(config));
    // The list is filled by the handler, so this makes sure display 9 is known before it is
    // chosen.
    ASSERT_TRUE(waitFor([this] { return displays_->displays().size() == 2; }));
    displays_->selectDisplay(9);
    ASSERT_TRUE(waitFor([this] { return !displays_->displaySwitching(); }));
    // An empty reason falls back to the "unsupported" text, which is inserted into the failure
    // message.
    EXPECT_EQ(displays_->displayNotice(), text("displaySwitchFailed").arg(text("displayReasonUnsupported")));
    // A refused switch leaves the current display at 7; the requested 9 is not shown as current.
    EXPECT_EQ(displays_->currentDisplayId(), 7u);
    displays_->dismissDisplayNotice();
    EXPECT_TRUE(displays_->displayNotice().isEmpty());
}

TEST_F(DisplaysFeatureTest, UnansweredDisplaySwitchTimesOut) {
    ASSERT_NO_FATAL_FAILURE(connectTo(twoDisplays(ControlAnswer::Silent)));
    ASSERT_TRUE(waitFor([this] { return displays_->displays().size() == 2; }));
    displays_->selectDisplay(9);
    // With a silent device only the feature's own timeout can end the switch, so this wait allows
    // 20 s instead of the 10 s of waitFor().
    ASSERT_TRUE(QTest::qWaitFor([this] { return !displays_->displaySwitching(); }, 20000));
    EXPECT_EQ(displays_->displayNotice(), text("displaySwitchTimeout"));
    EXPECT_EQ(displays_->currentDisplayId(), 7u);
}

TEST_F(DisplaysFeatureTest, ScreenShareStatesAndAnAnsweredRetry) {
    ASSERT_NO_FATAL_FAILURE(connectTo());
    EXPECT_EQ(displays_->screenShareStatus(), text("screenShareWaiting"));
    // Sent ahead of a valid state on the same connection: once "stopped" shows, this word has been
    // handled too.
    ASSERT_TRUE(SessionControls::sendScreenShareStatus(*peer_, "starting"));  // not a state word
    ASSERT_TRUE(SessionControls::sendScreenShareStatus(*peer_, "stopped"));
    ASSERT_TRUE(waitFor([this] { return displays_->screenShareStatus() == text("screenShareStopped"); }));

    displays_->requestScreenShareRetry();
    displays_->requestScreenShareRetry();  // still busy: one request
    // No events have run since the request, so the busy flag and the retrying text must be set
    // within the call itself.
    EXPECT_TRUE(displays_->screenShareRetryBusy());
    EXPECT_EQ(displays_->screenShareStatus(), text("screenShareRetrying"));
    ASSERT_TRUE(waitFor([this] { return displays_->screenShareStatus() == text("screenShareWaitingConsent"); }));
    EXPECT_FALSE(displays_->screenShareRetryBusy());
    // Comparing the whole list proves that the second call sent nothing: two requests would give
    // two entries.
    EXPECT_EQ(sent({"SCREEN_SHARE_RETRY_REQ"}), std::vector<std::string>{"SCREEN_SHARE_RETRY_REQ|{}"});
}

TEST_F(DisplaysFeatureTest, UnansweredScreenShareRetryTimesOut) {
    koc::sim::SimDeviceConfig config;
    // Only the retry goes unanswered; the rest of the device's configuration keeps its defaults.
    config.controls.screenShareRetry = ControlAnswer::Silent;
    ASSERT_NO_FATAL_FAILURE(connectTo(config));
    displays_->requestScreenShareRetry();
    ASSERT_TRUE(QTest::qWaitFor([this] { return !displays_->screenShareRetryBusy(); }, 20000));
    // The timeout must both clear the busy flag and replace the retrying text, or the user would
    // go on seeing a retry that had ended.
    EXPECT_EQ(displays_->screenShareStatus(), text("screenShareRetryTimeout"));
}

}  // namespace
