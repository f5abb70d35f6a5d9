#pragma once
// The input feature alone over a context of its own, with the real clipboard-text feature
// beside it and a real session connected and authenticated to a simulated device over
// loopback TLS; no controller. The paste has nothing pending and the second display is idle.

#include "controller/clipboard/clipboard_text_feature.h"
#include "controller/context/controller_context.h"
#include "controller/dualscreen/interface.h"
#include "controller/input/input_feature.h"
#include "controller/paste/interface.h"
#include "../sent_lines.h"
#include "device-sim/sim_device.h"
#include "session/remote_session.h"
#include "session/session_transport.h"

#include <QGuiApplication>
#include <QObject>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace koc::test {

// Nothing copied waits for a paste; a Control+V is never the paste's.
class NothingPending final : public controller::PasteInterface {
public:
    bool localPastePending() const override { return false; }
    CtrlV takeCtrlV() override { return CtrlV::NotTaken; }
    bool takeClipboardFiles() override { return false; }
    void clearPendingPaste() override {}
    void forgetPendingLocalFiles() override {}
    bool runningPasteOwnsPending() const override { return false; }
    bool sending() const override { return false; }
    void showFileNotice(const QString&, const QStringList&) override {}
};

class NoSecondDisplay final : public controller::DualScreenState {
public:
    int dualScreenStage() const override { return kStageIdle; }
    bool dualScreenEnabled() const override { return false; }
    void resetDualDisplayMapping() override {}
};

class InputFeatureTest : public ::testing::Test {
protected:
    static constexpr int kWaitMs = 10000;  // every wait's deadline; never reached when things work
    static constexpr const char* kCode = "24681357";

    // Starts the device, connects the session to it and hands the session to the context as
    // the facade does once the device accepted the code.
    void connectTo(sim::SimDeviceConfig config = {}) {
        config.link.pairingCode = kCode;
        device_ = std::make_unique<sim::SimDevice>(std::move(config));
        ASSERT_TRUE(device_->start());
        {
            std::lock_guard lock(transport_.transportLock());
            transport_.setModeLocked(crossnet::kModeTcp);
            transport_.tcp().secret = kCode;
        }
        session_.setPairingCode(kCode);
        ASSERT_EQ(session_.connect("127.0.0.1", device_->port()), 0);
        ASSERT_TRUE(QTest::qWaitFor([this] { return session_.isAuthenticated(); }, kWaitMs));
        context_.clipboard = QGuiApplication::clipboard();
        context_.session = &session_;
        context_.connected = true;
        context_.authenticated = true;
        peer_ = device_->waitForPeer(std::chrono::milliseconds(kWaitMs));
        ASSERT_TRUE(peer_);
    }

    // The lines of the given types the client sent so far, in order, as "TYPE|body".
    std::vector<std::string> sent(std::initializer_list<const char*> types) const { return sentLines(*peer_, types); }

    // Waits, running the GUI thread's events, until `count` lines of those types arrived.
    bool waitSent(std::initializer_list<const char*> types, std::size_t count) {
        return waitSentLines(*peer_, types, count, kWaitMs);
    }

    void TearDown() override {
        input_.reset();
        clipboardText_.reset();
        context_.authenticated = false;
        context_.session = nullptr;
        session_.disconnect();
        peer_.reset();
        device_.reset();
    }

    QObject owner_;
    controller::ControllerContext context_{&owner_};
    crossnet::SessionTransport transport_;
    session::RemoteSession session_{transport_};
    NothingPending paste_;
    NoSecondDisplay dualScreen_;
    std::unique_ptr<controller::ClipboardTextFeature> clipboardText_ =
        std::make_unique<controller::ClipboardTextFeature>(context_, paste_);
    std::unique_ptr<controller::InputFeature> input_ =
        std::make_unique<controller::InputFeature>(context_, *clipboardText_, paste_, dualScreen_);
    std::unique_ptr<sim::SimDevice> device_;
    std::shared_ptr<sim::SimPeer> peer_;
};

}  // namespace koc::test
