// StatisticsFeature: the main stream's UDP media path, built once after the control session:
// the channel, the three faces over the session, the channel and the pipeline, the runtime,
// and the channel's callbacks into the pipeline and the audio intake (they run on the
// channel's receive thread). The runtime's two notifications are posted to the GUI thread.
#include "controller/presentation/statistics_feature.h"

#include "base/log.h"
#include "controller/context/controller_context.h"
#include "controller/presentation/presentation_feature.h"
#include "media/video_pipeline.h"
#include "session/remote_session.h"
#include "udp/kop_session_runtime.h"
#include "udp/udp_adapters.h"
#include "udp/udp_media_channel.h"

namespace koc::controller {

// Each face is made after the object it wraps and the runtime comes last, because the config
// carries raw pointers to the faces: they are kept as members so that they stay valid while the
// runtime uses them.
void StatisticsFeature::buildUdpPath() {
    VideoPipeline& pipeline = presentation_.pipeline();
    udpChannel_ = std::make_unique<UdpMediaChannel>();
    udpSignalingFace_ = makeUdpSignalingAdapter(ctx_.session);
    udpChannelFace_ = makeUdpChannelAdapter(udpChannel_.get());
    udpPipelineFace_ = makeUdpPipelineAdapter(&pipeline);

    KopSessionRuntime::Config config;
    config.signaling = udpSignalingFace_.get();
    config.channel = udpChannelFace_.get();
    config.pipeline = udpPipelineFace_.get();
    config.nowMs = [] { return ControllerContext::steadyNowMs(); };
    config.isSessionLive = [this] { return presentation_.canRequestKeyFrame(); };
    config.sessionSecret = links_.udpSecret;
    config.onMediaChannelChanged = [this](std::int32_t channel) {
        if (ctx_.destroying.load()) return;
        // Counted before the post, so the counter can run ahead of the GUI thread's handling of
        // the switch.
        udpSwitchesAnnounced_.fetch_add(1);
        ctx_.post([this, channel] { onUdpMediaChannelChanged(channel); });
    };
    config.onFallback = [this](const std::string& reason) {
        if (ctx_.destroying.load()) return;
        // The text is copied first because `reason` is only a reference and may be gone when the
        // posted step runs.
        const QString text = QString::fromStdString(reason);
        ctx_.post([this, text] { onUdpFallback(text); });
    };
    udpRuntime_ = std::make_unique<KopSessionRuntime>(config);

    udpChannel_->setVideoFrameCallback([this](const session::BinaryFrame& frame) {
        if (!ctx_.destroying.load() && udpPipelineFace_) udpPipelineFace_->submit(frame);
    });
    udpChannel_->setAudioFrameCallback([this](const session::BinaryFrame& frame) {
        if (!ctx_.destroying.load()) links_.audioIntake(frame);
    });
    udpChannel_->setFrameRepairStatusCallback([this, &pipeline](const UdpMediaChannel::FrameRepairStatus& s) {
        if (ctx_.destroying.load()) return;
        appLogVerbose(stderr, "[DIAG:Recovery] frame repair status request=%u state=%u frame=%u pts=%llu\n",
                      s.requestId, unsigned(s.state), s.frameId, static_cast<unsigned long long>(s.pts));
        // Only states 4 and 5 mark a reference loss. Whatever the state, the status counts as an
        // answer, so the unanswered request is cleared before the next key-frame request is
        // scheduled.
        if (s.state == 4 || s.state == 5) pipeline.markReferenceLoss(false);
        pipeline.clearFirstUnansweredRequest();
        pipeline.scheduleKeyFrameRequest();
    });
    udpChannel_->setDropEventCallback([this, &pipeline](const udp::DropEventSummary& s) {
        // Added before the teardown check, so these drops are counted even while the controller is
        // being destroyed. They stay out of the damage below, which is gap plus timeout.
        udpMarkerDrops_ += s.marker;
        if (ctx_.destroying.load()) return;
        // The sum is capped at 2^30 before the cast, so it fits an int: 3 gaps and 2 timeouts add
        // 5, while 5 billion would add 1073741824.
        pipeline.addDamage(static_cast<int>(std::min<std::uint64_t>(s.gap + s.timeout, 1u << 30)));
        pipeline.markReferenceLoss(true);
        if (!s.empty()) pipeline.scheduleKeyFrameRequest();
    });
}

void StatisticsFeature::startUdp(const std::string& host, std::uint16_t port) {
    if (udpRuntime_) udpRuntime_->start(host, port);
}

void StatisticsFeature::resetUdp() {
    // The runtime does the reset when there is one; the channel is deactivated directly only
    // without it. Before buildUdpPath neither exists and the call does nothing.
    if (udpRuntime_)
        udpRuntime_->reset();
    else if (udpChannel_)
        udpChannel_->deactivate();
}

void StatisticsFeature::handleUdpMessage(const session::ProtocolMessage& message) {
    if (udpRuntime_) udpRuntime_->handleMessage(message);
}

void StatisticsFeature::onRecoveryStatus(const session::ProtocolMessage& message) {
    if (udpRuntime_) udpRuntime_->onRecoveryStatus(message);
}

void StatisticsFeature::onDeviceAskedForTcp() {
    // The request counts only while UDP is active, so a repeated one after the fallback does not
    // start another.
    if (udpRuntime_ && udpRuntime_->isUdpActive()) udpRuntime_->fallbackToTcp("server notify");
}

void StatisticsFeature::stopUdpRuntime() {
    if (udpRuntime_) udpRuntime_->stop();
}

// Acts on the channel alone and leaves the runtime's own state as it is.
void StatisticsFeature::deactivateUdpChannel() {
    if (udpChannel_) udpChannel_->deactivate();
}

}  // namespace koc::controller
