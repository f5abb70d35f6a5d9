#pragma once
// A controller of its own for each test, on a settings store of its own.

#include <gtest/gtest.h>

#include "base/settings.h"
#include "support/temp_home.h"
#include "ui/qt/sessionviewmodel.h"

#include <QSettings>
#include <QTest>

#include <chrono>
#include <memory>

namespace koc::test {

class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(koc::importLegacySettings(home_.configHome() + "/KoWinClient/config.ini", QString()));
    }

    // Settings written before makeController() are what its constructor reads.
    std::unique_ptr<QSettings> settings() { return koc::openAppSettings(); }

    std::unique_ptr<SessionViewModel> makeController(RemoteFrameProvider* provider = nullptr) {
        auto controller = createSessionViewModel(provider, sessionViewModelLayoutToken());
        EXPECT_NE(controller, nullptr);
        return controller;
    }

    // Connects the controller to a device on `host` and runs the GUI thread's events until it
    // is authenticated; false after waitMs.
    static bool connectAndAuthenticate(SessionViewModel& controller, quint16 port, const char* code, int waitMs,
                                       const QString& host = QStringLiteral("127.0.0.1")) {
        controller.setHost(host);
        controller.setPort(QString::number(port));
        controller.setPairingCode(QString::fromLatin1(code));
        controller.connectToServer();
        return QTest::qWaitFor([&controller] { return controller.authenticated(); }, waitMs);
    }

    // The device drops `peer`'s connection and the controller connects again; `peer` becomes
    // the new connection's.
    template <typename Device, typename Peer>
    static void reconnect(SessionViewModel& controller, Device& device, std::shared_ptr<Peer>& peer, const char* code,
                          int waitMs) {
        const std::size_t next = device.server().acceptedCount();
        peer->closeGracefully();
        ASSERT_TRUE(QTest::qWaitFor([&controller] { return !controller.authenticated(); }, waitMs));
        ASSERT_TRUE(connectAndAuthenticate(controller, device.port(), code, waitMs));
        peer = device.waitForPeer(std::chrono::milliseconds(waitMs), next);
        ASSERT_TRUE(peer);
    }

    ScopedTempHome home_;
};

}  // namespace koc::test
