#pragma once
// A controller connected and authenticated to a simulated device over loopback TLS, and a
// view of the lines the client sent to it.

#include "controller_fixture.h"
#include "sent_lines.h"

#include "device-sim/sim_device.h"
#include "locale/app_locale.h"

#include <QTest>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace koc::test {

class ConnectedControllerTest : public ControllerTest {
protected:
    static constexpr int kWaitMs = 10000;  // every wait's deadline; never reached when things work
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

    // The lines of the given types the client sent so far, in order, as "TYPE|body".
    std::vector<std::string> sent(std::initializer_list<const char*> types) const { return sentLines(*peer_, types); }

    // Waits, running the GUI thread's events, until `count` lines of those types arrived.
    bool waitSent(std::initializer_list<const char*> types, std::size_t count) {
        return waitSentLines(*peer_, types, count, kWaitMs);
    }

    // Runs the GUI thread's events until `done` holds.
    template <typename Pred>
    bool waitFor(Pred done) {
        return QTest::qWaitFor(done, kWaitMs);
    }

    static QString text(const char* key) { return AppLocale::lookup(QString::fromLatin1(key)); }

    void TearDown() override {
        controller_.reset();
        peer_.reset();
        device_.reset();
    }

    std::unique_ptr<sim::SimDevice> device_;
    std::unique_ptr<SessionViewModel> controller_;
    std::shared_ptr<sim::SimPeer> peer_;
};

}  // namespace koc::test
