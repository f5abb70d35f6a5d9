#pragma once
// The input feature alone over a context of its own, with the real clipboard-text feature
// beside it and a real session connected and authenticated to a simulated device over
// loopback TLS; no controller. The paste has nothing pending and the second display is idle.

#include "controller/clipboard/clipboard_text_feature.h"
#include "controller/context/controller_context.h"
#include "controller/dualscreen/interface.h"
#include "controller/input/input_feature.h"
#include "controller/feature_session.h"
#include "controller/nothing_pending.h"

#include <QGuiApplication>

#include <memory>

namespace koc::test {

class NoSecondDisplay final : public controller::DualScreenState {
public:
    int dualScreenStage() const override { return kStageIdle; }
    bool dualScreenEnabled() const override { return false; }
    void resetDualDisplayMapping() override {}
};

class InputFeatureTest : public FeatureSessionTest {
protected:
    // Connects the session to a simulated device, as the facade has it once the device accepted
    // the code; the feature needs none of the device's messages routed.
    void connectTo(sim::SimDeviceConfig config = {}) {
        context_.clipboard = QGuiApplication::clipboard();
        FeatureSessionTest::connectTo(std::move(config), [](const session::ProtocolMessage&, const session::ServerInfo&) {});
    }

    void TearDown() override {
        input_.reset();
        clipboardText_.reset();
        FeatureSessionTest::TearDown();
    }

    NothingPending paste_;
    NoSecondDisplay dualScreen_;
    std::unique_ptr<controller::ClipboardTextFeature> clipboardText_ =
        std::make_unique<controller::ClipboardTextFeature>(context_, paste_);
    std::unique_ptr<controller::InputFeature> input_ =
        std::make_unique<controller::InputFeature>(context_, *clipboardText_, paste_, dualScreen_);
};

}  // namespace koc::test
