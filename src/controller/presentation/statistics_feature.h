#pragma once
// StatisticsFeature: the once-a-second statistics of the stream and the main stream's UDP
// media path whose health they watch. It owns the statistics timer, the published numbers
// (fps, round trip, media channel, UDP loss and round trip, the stall flag, and the audio facts
// it measures of the audio path each tick and hands to it), the UDP path's health state, and
// the UDP path
// itself: the channel, the three faces over the control session, the channel and the
// pipeline, and the runtime that negotiates, switches and falls back.
//
// Every published value is measured afresh on each tick from the pipeline's snapshot, the
// control session, the audio path and the UDP channel, so a device that stops sending shows
// within seconds; statsChanged is emitted once a tick, only when a published value changed.
// The tick also writes the presentation, audio and recovery diagnostic lines, keeps a waiting
// stream asking for key frames and, while media flows over UDP, checks the path's health.
//
// Thread rule: GUI thread, except the UDP channel's callbacks (its receive thread: into the
// pipeline, the audio intake and the marker-drop count) and the runtime's two notifications
// (any thread), which only count and post to the GUI thread through the context.
//
// Start/stop/teardown: built by the facade right after the presentation feature, which it
// reads (the timer starts then); buildUdpPath() once the control session exists. Per
// connection the facade starts, resets and feeds the runtime through the methods below. At
// the facade's destruction, after the session's callbacks are cleared: stopUdpRuntime(), then
// deactivateUdpChannel(); the destructor (before the presentation feature's and the
// session's) destroys the runtime before the faces and the faces before the channel.

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "controller/presentation/udp_health.h"

class QTimer;

namespace koc {
class IUdpChannelFace;
class IUdpPipelineFace;
class IUdpSignalingFace;
class KopSessionRuntime;
class UdpMediaChannel;
struct VideoPipelineStats;
namespace session {
struct BinaryFrame;
struct ProtocolMessage;
}
}  // namespace koc

namespace koc::controller {

class ControllerContext;
class IAudioFeature;
class PresentationFeature;

class StatisticsFeature final : public QObject {
    Q_OBJECT

public:
    struct Links {
        // The pairing code the current connection used, from which the UDP key is derived.
        // Any thread (the runtime's negotiation).
        std::function<std::string()> udpSecret;
        // The cross-network mode is on: the UDP path is never negotiated. GUI thread.
        std::function<bool()> crossNetworkMode;
        // The dual screen's stage, for the UI-loop diagnostic line. GUI thread.
        std::function<int()> dualStage;
        // The audio intake the UDP channel hands audio frames to. The channel's receive thread.
        std::function<void(const session::BinaryFrame&)> audioIntake;
    };

    StatisticsFeature(ControllerContext& context, PresentationFeature& presentation, IAudioFeature& audio,
                      Links links, QObject* parent = nullptr);
    ~StatisticsFeature() override;

    // --- properties (GUI thread) ---
    int fps() const { return fps_; }
    int rttMs() const { return rttMs_; }
    QString mediaChannel() const { return mediaChannel_; }
    int udpLoss() const { return udpLoss_; }
    int udpRtt() const { return udpRtt_; }
    bool videoStalled() const { return videoStalled_; }

    // Builds the UDP path over the context's control session; once, after it exists.
    void buildUdpPath();

    // --- the UDP runtime through the connection's life (GUI thread) ---
    void startUdp(const std::string& host, std::uint16_t port);
    // The GUI thread, or the worker that runs a disconnect.
    void resetUdp();
    // The device's UDP_ENABLE_ACK of the main stream and its RECOVERY_STATUS.
    void handleUdpMessage(const session::ProtocolMessage& message);
    void onRecoveryStatus(const session::ProtocolMessage& message);
    // The device's MEDIA_CHANNEL_NOTIFY asked for TCP.
    void onDeviceAskedForTcp();
    // Teardown, in this order; see the contract above.
    void stopUdpRuntime();
    void deactivateUdpChannel();

signals:
    void statsChanged();

private:
    void onStatsTimer();
    void logAudioWindow(std::int64_t nowMs, const VideoPipelineStats& snapshot);
    // The UDP path's values of this tick; keeps asking for key frames, retries and checks UDP.
    void updateMediaChannel(std::int64_t nowMs, const VideoPipelineStats& snapshot, QString& channel, int& udpLoss,
                            int& udpRtt);
    void logRecoveryWakeWindow(std::int64_t nowMs);
    UdpHealthCounters udpHealthCounters() const;
    // The runtime's media-channel and fallback reports, posted to the GUI thread.
    void applyMediaChannel(int channel);
    void onUdpMediaChannelChanged(int channel);
    void onUdpFallback(const QString& reason);

    ControllerContext& ctx_;
    PresentationFeature& presentation_;
    IAudioFeature& audio_;
    const Links links_;

    // Published values (GUI thread).
    int fps_ = 0;
    int rttMs_ = 0;
    QString mediaChannel_ = QStringLiteral("TCP");
    int udpLoss_ = 0;
    int udpRtt_ = 0;
    bool videoStalled_ = false;

    // The timer's own bookkeeping (GUI thread): window starts are 0 until the first tick.
    QTimer* timer_ = nullptr;  // a child of this object
    std::int64_t lastTickMs_ = 0;
    std::int64_t presentWindowStartMs_ = 0;
    std::int64_t audioWindowStartMs_ = 0;
    std::int64_t wakeWindowStartMs_ = 0;
    std::int64_t lastMediaChannelChangeMs_ = 0;
    std::int64_t lastStallLogMs_ = 0;
    std::uint64_t redundancyBaseline_ = 0;
    std::uint64_t lastTimeCapDrop_ = 0;  // the player's time-cap drops at the last audio line
    UdpHealthState udpHealth_;
    // Media-channel switches the runtime announced (any thread) and those whose posted
    // handler has run (GUI thread). Until they match, the change time and the health
    // baselines still describe the previous channel, so the health rule waits.
    std::atomic<std::uint64_t> udpSwitchesAnnounced_{0};
    std::uint64_t udpSwitchesApplied_ = 0;
    // Frames the UDP video callback refused (marker checks); counted on its receive thread.
    std::atomic<std::uint64_t> udpMarkerDrops_{0};

    // The UDP path, destroyed in reverse: the runtime first, which stops before anything it
    // uses, then its faces, then the channel.
    std::unique_ptr<UdpMediaChannel> udpChannel_;
    std::unique_ptr<IUdpSignalingFace> udpSignalingFace_;
    std::unique_ptr<IUdpChannelFace> udpChannelFace_;
    std::unique_ptr<IUdpPipelineFace> udpPipelineFace_;
    std::unique_ptr<KopSessionRuntime> udpRuntime_;
};

}  // namespace koc::controller
