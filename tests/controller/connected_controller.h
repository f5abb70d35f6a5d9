#pragma once
// A controller connected and authenticated to a simulated device over loopback TLS, and a
// view of the lines the client sent to it.

#include "controller_fixture.h"
#include "device_lines.h"

#include "device-sim/sim_device.h"

#include <chrono>
#include <memory>

namespace koc::test {

class ConnectedControllerTest : public ControllerTest, protected DeviceLines {
protected:
    static constexpr const char* kCode = "24681357";

    // Starts the device and connects a fresh controller to it.
    void connectTo(sim::SimDeviceConfig config = {}) {
        config.link.pairingCode = kCode;
        device_ = std::make_unique<sim::SimDevice>(std::move(config));
        ASSERT_TRUE(device_->start());
        controller_ = makeController();
        ASSERT_TRUE(controller_);
        ASSERT_TRUE(connectAndAuthenticate(*controller_, device_->port(), kCode, kWaitMs))
            << controller_->statusText().toStdString();
        peer_ = device_->waitForPeer(std::chrono::milliseconds(kWaitMs));
        ASSERT_TRUE(peer_);
    }

    void TearDown() override {
        controller_.reset();
        peer_.reset();
        device_.reset();
    }

    std::unique_ptr<sim::SimDevice> device_;
    std::unique_ptr<SessionViewModel> controller_;
};

}  // namespace koc::test
