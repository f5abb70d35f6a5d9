/*
 * Puts the program's UDP media channel behind the interface the stream drives. Most calls pass
 * straight through; drop summaries are folded into one number and the link status is translated
 * field by field. The factory makes a separate channel on each call.
 */
#include "dualscreen/dual_udp_channel.h"

#include "udp/udp_media_channel.h"

namespace koc::dualscreen {

namespace {

class DualUdpChannel final : public DualStreamChannel {
public:
    void setVideoFrameCallback(VideoFrameCallback callback) override {
        channel_.setVideoFrameCallback(std::move(callback));
    }
    void setDropEventCallback(DropCallback callback) override {
        channel_.setDropEventCallback([callback = std::move(callback)](const udp::DropEventSummary& s) {
            // Two gap drops and one timeout are reported as 3. An all-zero summary is swallowed,
            // which keeps the callback's promise of never passing 0.
            const std::uint64_t dropped = s.marker + s.gap + s.timeout + s.evict + s.integrity;
            if (dropped != 0 && callback) callback(dropped);
        });
    }
    bool activate(const DualChannelParams& p) override {
        return channel_.activate(p.host, p.port, p.sessionId, p.token.data(), p.salt.data(), p.key.data(), p.audioRed,
                                 p.frameRepair);
    }
    void stopAsync() override { channel_.stopAsync(); }
    DualLinkStatus linkStatus() const override {
        const UdpLinkStatus s = channel_.linkStatus();
        DualLinkStatus out;
        out.active = s.active;
        out.ackAgeMs = s.msSinceLastEcho;
        out.authRxAgeMs = s.msSinceLastAuthenticated;
        out.framesReceived = s.videoFramesDelivered;
        // Only gap and timeout drops appear in the status; marker, evict and integrity drops reach
        // the stream through the drop callback alone.
        out.framesLost = s.gapDrops;
        out.framesIncomplete = s.timeoutDrops;
        return out;
    }
    bool isLinkHealthy() const override { return channel_.isLinkHealthy(); }

private:
    UdpMediaChannel channel_;
};

}  // namespace

DualChannelFactory udpChannelFactory() {
    return [] { return std::make_unique<DualUdpChannel>(); };
}

}  // namespace koc::dualscreen
