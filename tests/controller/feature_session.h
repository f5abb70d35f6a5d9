#pragma once
// One feature of the controller on a session of its own: a RemoteSession over loopback TLS to
// the simulated device and the context that names it, without the facade. Each control message
// reaches the GUI thread through the context's mailbox with the session's record as it
// arrived, as the facade's forwarder hands it on; the test routes it to its feature. AUTH_OK
// marks the context authenticated first, as the facade's dispatch does.

#include <gtest/gtest.h>

#include "controller/device_lines.h"

#include "base/settings.h"
#include "controller/context/controller_context.h"
#include "device-sim/sim_device.h"
#include "session/remote_session.h"
#include "session/session_transport.h"
#include "support/temp_home.h"

#include <QObject>
#include <QTest>

#include <chrono>
#include <functional>
#include <memory>

namespace koc::test {

class FeatureSessionTest : public ::testing::Test, protected DeviceLines {
protected:
    static constexpr const char* kCode = "24681357";
    using Route = std::function<void(const session::ProtocolMessage&, const session::ServerInfo&)>;

    void SetUp() override {
        ASSERT_TRUE(koc::importLegacySettings(home_.configHome() + "/KoWinClient/config.ini", QString()));
        context_.session = &session_;
    }

    // Starts the device, connects the session and runs the GUI thread's events until AUTH_OK
    // has been routed.
    void connectTo(sim::SimDeviceConfig config, Route route) {
        route_ = std::move(route);
        config.link.pairingCode = kCode;
        device_ = std::make_unique<sim::SimDevice>(std::move(config));
        ASSERT_TRUE(device_->start());
        {
            std::lock_guard lock(transport_.transportLock());
            transport_.setModeLocked(crossnet::kModeTcp);
            transport_.tcp().secret = kCode;
        }
        session_.setPairingCode(kCode);
        session_.setOnMessage([this](const session::ProtocolMessage& message) {
            context_.post([this, message, info = session_.serverInfo()] {
                if (message.type == "AUTH_OK") context_.authenticated = true;
                route_(message, info);
            });
        });
        ASSERT_EQ(session_.connect("127.0.0.1", device_->port()), 0);
        context_.connected = true;
        ASSERT_TRUE(waitFor([this] { return context_.authenticated.load(); }));
        peer_ = device_->waitForPeer(std::chrono::milliseconds(kWaitMs));
        ASSERT_TRUE(peer_);
    }

    // The session ends before anything its receive thread posts to.
    void TearDown() override {
        session_.disconnect();
        peer_.reset();
    }

    ScopedTempHome home_;
    std::unique_ptr<sim::SimDevice> device_;
    crossnet::SessionTransport transport_;
    session::RemoteSession session_{transport_};
    QObject owner_;
    controller::ControllerContext context_{&owner_};
    Route route_;
};

}  // namespace koc::test
