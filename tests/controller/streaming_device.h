#pragma once
// The simulated device of the controller tests: the simulator's control-session peer with the
// pairing code of the test and, once the client is authenticated, the simulator's live H.264
// stream with a key frame on every IDRREQ.

#include "device-sim/sim_device.h"
#include "device-sim/video/sim_video_service.h"

#include <chrono>
#include <memory>

namespace koc::test {

struct StreamingDeviceOptions {
    sim::SimDeviceConfig device;
    int videoWidth = 320;
    int videoHeight = 240;
};

class StreamingDevice {
public:
    static constexpr const char* kPairingCode = "13572468";

    explicit StreamingDevice(StreamingDeviceOptions options = {}) {
        if (options.device.link.pairingCode.empty()) options.device.link.pairingCode = kPairingCode;
        device_ = std::make_unique<sim::SimDevice>(options.device);
        sim::LiveVideoSource::Config video;
        video.encoder.width = options.videoWidth;
        video.encoder.height = options.videoHeight;
        video_ = std::make_unique<sim::SimVideoService>(video);
        video_->attach(device_->server());
        started_ = device_->start();
    }

    bool started() const { return started_; }
    sim::SimDevice& device() { return *device_; }
    std::uint16_t port() const { return device_->port(); }
    // The first client's connection, once its link is up; null on time-out.
    std::shared_ptr<sim::SimPeer> peer(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return device_->waitForPeer(timeout);
    }
    // The live stream to the first client, once it streams; null on time-out.
    std::shared_ptr<sim::LiveVideoSource> stream(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto p = peer(timeout);
        return p ? video_->waitForSource(p->id(), timeout) : nullptr;
    }

private:
    std::unique_ptr<sim::SimDevice> device_;
    std::unique_ptr<sim::SimVideoService> video_;
    bool started_ = false;
};

}  // namespace koc::test
