// SessionViewModel: the main stream's UDP media path, built once at construction: the
// channel, the three faces over the session, the channel and the pipeline, the runtime, and
// the channel's callbacks into the pipeline and the audio intake (they run on the channel's
// receive thread). The runtime's two notifications are posted to the GUI thread.
#include "ui/qt/sessionviewmodel.h"

#include "base/log.h"
#include "controller/audio/audio_feature.h"
#include "media/video_pipeline.h"
#include "session/remote_session.h"
#include "session/secret.h"
#include "udp/kop_session_runtime.h"
#include "udp/udp_adapters.h"
#include "udp/udp_media_channel.h"

// Builds the UDP media path in dependency order and keeps the code it authenticates with under a
// mutex. Adapters wrap the session, channel and pipeline; the runtime gets raw pointers to them
// and reaches the rest through lambdas. Frames go straight from the channel to the pipeline or
// audio intake, while runtime notifications are posted. The callbacks test the shared destroying
// flag before they pass work on.
void SessionViewModel::setUdpSecret(std::string_view code) {
    std::lock_guard lock(m_udpSecretMutex);
    // Wiping comes before assign because a shorter code overwrites only part of the buffer: 4
    // characters over 8 would leave old ones behind. So the argument must not view m_udpSecret
    // itself.
    koc::session::wipeBytes(m_udpSecret.data(), m_udpSecret.size());
    m_udpSecret.assign(code);
}

void SessionViewModel::buildUdpPath() {
    m_udpChannel = std::make_unique<koc::UdpMediaChannel>();
    // The adapters take raw pointers, so the session and pipeline must be built before this runs.
    m_udpSignalingFace = koc::makeUdpSignalingAdapter(m_session.get());
    m_udpChannelFace = koc::makeUdpChannelAdapter(m_udpChannel.get());
    m_udpPipelineFace = koc::makeUdpPipelineAdapter(m_pipeline.get());

    koc::KopSessionRuntime::Config config;
    config.signaling = m_udpSignalingFace.get();
    config.channel = m_udpChannelFace.get();
    config.pipeline = m_udpPipelineFace.get();
    config.nowMs = [] { return koc::controller::ControllerContext::steadyNowMs(); };
    config.isSessionLive = [this] { return canRequestKeyFrame(); };
    config.sessionSecret = [this] {
        // Returns a copy made under the lock, so the caller never reads the string while
        // setUdpSecret rewrites it.
        std::lock_guard lock(m_udpSecretMutex);
        return m_udpSecret;
    };
    config.onMediaChannelChanged = [this](std::int32_t channel) {
        if (m_ctx.destroying.load()) return;
        // Counted before posting, so the count can run ahead of the switches already handled.
        m_udpSwitchesAnnounced.fetch_add(1);
        m_ctx.post([this, channel] { onUdpMediaChannelChanged(channel); });
    };
    config.onFallback = [this](const std::string& reason) {
        if (m_ctx.destroying.load()) return;
        // The posted lambda can outlive the reference, so it captures its own copy.
        const QString text = QString::fromStdString(reason);
        m_ctx.post([this, text] { onUdpFallback(text); });
    };
    m_udpRuntime = std::make_unique<koc::KopSessionRuntime>(config);

    m_udpChannel->setVideoFrameCallback([this](const koc::session::BinaryFrame& frame) {
        if (!m_ctx.destroying.load() && m_udpPipelineFace) m_udpPipelineFace->submit(frame);
    });
    m_udpChannel->setAudioFrameCallback([this](const koc::session::BinaryFrame& frame) {
        if (!m_ctx.destroying.load()) m_audio->enqueueFrame(frame);
    });
    m_udpChannel->setFrameRepairStatusCallback([this](const koc::UdpMediaChannel::FrameRepairStatus& s) {
        if (m_ctx.destroying.load()) return;
        koc::appLogVerbose(stderr, "[DIAG:Recovery] frame repair status request=%u state=%u frame=%u pts=%llu\n",
                           s.requestId, unsigned(s.state), s.frameId, static_cast<unsigned long long>(s.pts));
        if (s.state == 4 || s.state == 5) m_pipeline->markReferenceLoss(false);
        m_pipeline->clearFirstUnansweredRequest();
        m_pipeline->scheduleKeyFrameRequest();
    });
    m_udpChannel->setDropEventCallback([this](const koc::udp::DropEventSummary& s) {
        m_udpMarkerDrops += s.marker;
        if (m_ctx.destroying.load()) return;
        // Gap 3 and timeout 2 add 5; the cap of 1073741824 keeps the cast within int. Marker drops
        // are only counted above, even during destruction.
        m_pipeline->addDamage(static_cast<int>(std::min<std::uint64_t>(s.gap + s.timeout, 1u << 30)));
        m_pipeline->markReferenceLoss(true);
        if (!s.empty()) m_pipeline->scheduleKeyFrameRequest();
    });
}
