#pragma once
// What the second display asks of the rest of the controller, answered as the facade would
// for a direct connection made with kCode: the main window is whichever the test registers
// (none at first), the key-frame requests are numbered from 1.

#include "controller/crossnet/interface.h"
#include "controller/dualscreen/interface.h"
#include "udp/udp_crypto.h"

#include <QQuickWindow>

namespace koc::test {

inline constexpr const char* kCode = "24681357";

class TestDualHost final : public controller::DualScreenHost {
public:
    QQuickWindow* primaryWindow() const override { return window; }
    VideoSurfaceItem* primarySurface() const override { return surface; }
    std::uint32_t takeKeyFrameRequestId() override { return ++lastRequestId; }
    void resetRemoteCursor() override {}
    std::string connectedHost() const override { return "127.0.0.1"; }
    void deriveUdpKey(std::array<std::uint8_t, 32>& key) const override {
        udp::UdpKey derived;
        udp::derivePsk(kCode, derived);
        key = derived.bytes;
    }
    bool negotiatedHevc() const override { return false; }

    QQuickWindow* window = nullptr;
    VideoSurfaceItem* surface = nullptr;
    std::uint32_t lastRequestId = 0;
};

class DirectOnly final : public controller::CrossNetworkInterface {
public:
    bool crossNetworkMode() const override { return false; }
};

}  // namespace koc::test
