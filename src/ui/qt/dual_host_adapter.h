#pragma once
// What the second display needs of the rest of the controller, answered over the facade's
// own members until the features that own them stand on their own. Built by the facade's
// constructor before the dual-screen feature and destroyed after it. GUI thread only.

#include "controller/dualscreen/interface.h"

class SessionViewModel;

class SessionViewModelDualHost final : public koc::controller::DualScreenHost {
public:
    explicit SessionViewModelDualHost(SessionViewModel& owner) : owner_(owner) {}

    QQuickWindow* primaryWindow() const override;
    VideoSurfaceItem* primarySurface() const override;
    std::uint32_t takeKeyFrameRequestId() override;
    void resetRemoteCursor() override;
    std::string connectedHost() const override;
    void deriveUdpKey(std::array<std::uint8_t, 32>& key) const override;
    bool negotiatedHevc() const override;

private:
    SessionViewModel& owner_;
};
