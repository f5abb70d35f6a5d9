// StatisticsFeature: the once-a-second statistics of the stream and the UDP path's health.
// GUI thread only; statsChanged only when a published value changed.
#include "controller/presentation/statistics_feature.h"

#include "base/log.h"
#include "controller/context/controller_context.h"
#include "controller/audio/interface.h"
#include "controller/presentation/presentation_feature.h"
#include "media/audio_clock.h"
#include "media/surface_presenter.h"
#include "media/video_pipeline.h"
#include "session/remote_session.h"
#include "udp/kop_session_runtime.h"
#include "udp/udp_media_channel.h"

#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>

namespace koc::controller {

namespace {

// Windows are tested on the one-second tick, so a window closes on the first tick at least 5 s
// after it opened, not exactly at 5 s.
constexpr std::int64_t kWindowMs = 5'000;
// A little longer than the one-second tick: a decode rate whose last output is older than this is
// published as 0.
constexpr std::int64_t kFpsStaleMs = 1'200;
constexpr std::int64_t kAudioRecentMs = 2'000;
constexpr std::int64_t kStallAgeMs = 3'000;
constexpr std::int64_t kStallLogEveryMs = 5'000;
constexpr std::int64_t kVideoStalledMs = 10'000;
// Microseconds, unlike the limits above. Picture and sound times further apart than 10 s are taken
// to be on different timelines, and their difference is not logged.
constexpr std::int64_t kSameEpochUs = 10'000'000;
constexpr std::int32_t kChannelUdp = 1;

// Takes a total in microseconds and gives a mean in milliseconds; a zero count gives 0.0 instead
// of a division by zero. For example, 45,000 us over 3 samples is 15.0 ms.
double meanMs(std::uint64_t totalUs, std::uint64_t count) {
    return count ? static_cast<double>(totalUs) / static_cast<double>(count) / 1000.0 : 0.0;
}

// The A/V drift in milliseconds from device times, which a hostile device can make anything:
// summed in a type wide enough for any five 64-bit terms (a 64-bit mantissa keeps real
// stamps exact), then clamped to what the property carries.
std::int32_t driftMs(std::int64_t videoPts, std::int64_t stalenessMs, std::int64_t epochOffset, std::int64_t audio,
                     std::int64_t baseline) {
    // Each term is widened before any arithmetic, so no 64-bit sum can overflow on the way.
    // Example: video 5,000,000, staleness 200 ms, offset 1,000,000, audio 4,050,000 and baseline
    // 100,000 leave 50,000 us, which is 50 ms; positive means the picture is ahead of the sound.
    const long double us = static_cast<long double>(videoPts) + static_cast<long double>(stalenessMs) * 1000.0L -
                           static_cast<long double>(epochOffset) - static_cast<long double>(audio) -
                           static_cast<long double>(baseline);
    // Rounds toward zero, so -1,500 us becomes -1 ms. The clamp has to come before the cast,
    // because converting an out-of-range floating value to an integer is undefined.
    const long double ms = std::trunc(us / 1000.0L);
    return static_cast<std::int32_t>(std::clamp<long double>(ms, std::numeric_limits<std::int32_t>::min(),
                                                             std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// The timer runs from here on, before buildUdpPath has been called, so everything a tick reaches
// must cope with a null udpChannel_ and udpRuntime_.
StatisticsFeature::StatisticsFeature(ControllerContext& context, PresentationFeature& presentation,
                                     IAudioFeature& audio, Links links, QObject* parent)
    : QObject(parent), ctx_(context), presentation_(presentation), audio_(audio), links_(std::move(links)) {
    timer_ = new QTimer(this);
    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, &StatisticsFeature::onStatsTimer);
    timer_->start();
}

// Defined here because the header only forward-declares the types its unique_ptr members hold, and
// deleting them needs the complete types.
StatisticsFeature::~StatisticsFeature() = default;

// One tick: the values are gathered into locals against a single `now`, so their ages are
// comparable, and are compared with the published members near the end. The diagnostic lines run
// on separate 5 s windows inside the same tick.
void StatisticsFeature::onStatsTimer() {
    const std::int64_t now = ControllerContext::steadyNowMs();
    presentation_.pipeline().logPerfWindow();
    const VideoPipelineStats snap = presentation_.pipeline().statsSnapshot();

    // About 1,000 when the GUI thread keeps up; a larger gap means its event loop ran late. The
    // first tick has no predecessor and logs -1.
    const std::int64_t loopGap = lastTickMs_ != 0 ? now - lastTickMs_ : -1;
    lastTickMs_ = now;

    // A start of 0 passes this test, so the first tick already logs; the audio and wake windows
    // below merely note their start on that tick.
    if (presentWindowStartMs_ == 0 || now - presentWindowStartMs_ >= kWindowMs) {
        presentWindowStartMs_ = now;
        {
            media::SurfacePresenter& presenter = presentation_.presenter();
            const media::PresentationStats p = presenter.takeStats();
            if (p.presented > 0) {
                appLogVerbose(
                    stderr,
                    "[DIAG:Present] 5s: n=%llu swaps=%llu direct=%llu publishN=%llu publishToSubmitAvgMs=%.2f "
                    "mailboxN=%llu mailboxToSubmitAvgMs=%.2f submitToSwapAvgMs=%.2f swapDelayMaxMs=%.2f "
                    "swapGapMaxMs=%.2f drainLt7ms=%llu drainLt12ms=%llu drainGt25ms=%llu deferred=%llu "
                    "promoted=%llu pending=%zu published=%llu coalesced=%llu drained=%llu\n",
                    static_cast<unsigned long long>(p.presented), static_cast<unsigned long long>(p.swaps),
                    static_cast<unsigned long long>(p.directPresented),
                    static_cast<unsigned long long>(p.publishToSubmitCount),
                    meanMs(p.publishToSubmitUsTotal, p.publishToSubmitCount),
                    static_cast<unsigned long long>(p.mailboxToSubmitCount),
                    meanMs(p.mailboxToSubmitUsTotal, p.mailboxToSubmitCount), meanMs(p.submitToSwapUsTotal, p.presented),
                    static_cast<double>(p.swapDelayMaxUs) / 1000.0, static_cast<double>(p.swapGapMaxUs) / 1000.0,
                    static_cast<unsigned long long>(p.drainLt7ms), static_cast<unsigned long long>(p.drainLt12ms),
                    static_cast<unsigned long long>(p.drainGt25ms), static_cast<unsigned long long>(p.deferred),
                    static_cast<unsigned long long>(p.promoted), presenter.deferredCount(),
                    static_cast<unsigned long long>(presenter.published()),
                    static_cast<unsigned long long>(presenter.coalesced()),
                    static_cast<unsigned long long>(presenter.drained()));
            }
        }
        // Outside the check on presented pictures, so this line is written each window even when
        // nothing reached the screen. The frame age is -1 while no arrival time is known.
        appLogVerbose(stderr,
                      "[DIAG:UiLoop] updateStatsGapMs=%lld mainFrameAgeMs=%lld connected=%d authenticated=%d "
                      "dualStage=%d\n",
                      static_cast<long long>(loopGap),
                      static_cast<long long>(snap.lastArrivalMs > 0 ? now - snap.lastArrivalMs : -1),
                      ctx_.connected.load() ? 1 : 0, ctx_.authenticated.load() ? 1 : 0, links_.dualStage());
    }

    // The pipeline's rate is believed only while output is recent. With decodeFps at 60 and the
    // last output 1,500 ms ago, 0 is published, so a stopped stream does not keep showing its old
    // rate.
    const int fps = snap.lastOutputMs >= 0 && now - snap.lastOutputMs <= kFpsStaleMs ? snap.decodeFps : 0;
    const bool live = ctx_.connected.load();
    session::RemoteSession* session = ctx_.session;
    // -1 stands for no round trip: no session, not connected, or a negative reading from the
    // session.
    const int rtt = session && live && session->srttMs() >= 0 ? session->srttMs() : -1;

    bool audioOn = false;
    bool driftValid = false;
    int drift = 0;
    if (live && ctx_.authenticated.load() && audio_.audioSupported()) {
        // A negative time means no audio reception is known. This covers reception alone; the
        // drift below also asks that sound was audible within the same 2 s.
        const std::int64_t rx = audio_.lastAudioRxMs();
        audioOn = rx >= 0 && now - rx < kAudioRecentMs;
        // Under the player lock: the picture's times and the gate's alignment are of one moment.
        audio_.readAvClock([&](AvClock* clock) {
            const VideoPipelineStats fresh = presentation_.pipeline().statsSnapshot();
            const std::int64_t audible = audio_.lastAudibleMs();
            if (audioOn && !audio_.muted() && clock && fresh.lastDeliveredPts >= 0 && fresh.lastDeliveredMs >= 0 &&
                audible >= 0 && now - audible < kAudioRecentMs) {
                // While output is recent the delivered stamp is used as it is. Once it stops, the
                // time since delivery is added to the picture's time; otherwise the sound playing
                // on would make the drift grow against a stamp that stands still. If the last
                // delivery was 3,010 ms ago, driftMs adds 3,010,000 us.
                const std::int64_t staleness = fresh.lastOutputMs >= 0 && now - fresh.lastOutputMs <= kFpsStaleMs
                                                   ? 0
                                                   : now - fresh.lastDeliveredMs;
                const std::int64_t audio = clock->playedPtsUs();
                // Without an epoch offset the two timelines cannot be compared, so the drift stays
                // invalid. A missing baseline is no obstacle and counts as 0.
                if (audio > 0 && clock->epochOffsetUs() != AvClock::kUnaligned) {
                    const std::int64_t baseline = clock->baselineUs() == AvClock::kUnaligned ? 0 : clock->baselineUs();
                    drift = driftMs(fresh.lastDeliveredPts, staleness, clock->epochOffsetUs(), audio, baseline);
                    driftValid = true;
                }
            }
        });
    }

    if (audioWindowStartMs_ == 0) audioWindowStartMs_ = now;
    else if (now - audioWindowStartMs_ >= kWindowMs) logAudioWindow(now, snap);

    QString channel;
    int udpLoss = 0;
    int udpRtt = -1;
    updateMediaChannel(now, snap, channel, udpLoss, udpRtt);

    bool stalled = false;
    if (live && ctx_.authenticated.load() && snap.decodingActive) {
        // The stall test asks whether the path that carries the media is alive: the UDP link while
        // the runtime is on UDP, otherwise the control session's transport. On a dead path the
        // flag stays false, since silence there is not the stream's own stall.
        const bool overUdp = udpRuntime_ && udpChannel_ && udpRuntime_->mediaChannel() == kChannelUdp;
        const bool transportAlive = overUdp ? udpChannel_->isLinkHealthy() : session && session->transportConnected();
        // Silence alone is not a stall; a key-frame request must have gone unanswered for over 10
        // s as well. With the last frame 12 s ago and the first open request 4 s ago the flag is
        // false; once both exceed 10 s it turns true.
        stalled = transportAlive && snap.lastArrivalMs > 0 && now - snap.lastArrivalMs > kVideoStalledMs &&
                  snap.firstUnansweredRequestMs > 0 && now - snap.firstUnansweredRequestMs > kVideoStalledMs;
    }

    // Runs on every tick, also when disconnected, so the audio side then receives audioOn false
    // and an invalid drift instead of keeping old ones.
    const bool playbackChanged = audio_.storePlaybackStats(audioOn, drift, driftValid);
    if (playbackChanged || fps != fps_ || rtt != rttMs_ || udpLoss != udpLoss_ || udpRtt != udpRtt_ ||
        channel != mediaChannel_ || stalled != videoStalled_) {
        // All members are assigned before the signal, so a slot that reads the getters sees one
        // consistent tick.
        fps_ = fps;
        rttMs_ = rtt;
        udpLoss_ = udpLoss;
        udpRtt_ = udpRtt;
        mediaChannel_ = channel;
        videoStalled_ = stalled;
        emit statsChanged();
    }

    if (wakeWindowStartMs_ == 0) wakeWindowStartMs_ = now;
    else if (now - wakeWindowStartMs_ >= kWindowMs) logRecoveryWakeWindow(now);
}

void StatisticsFeature::logAudioWindow(std::int64_t now, const VideoPipelineStats& snap) {
    audioWindowStartMs_ = now;
    const AudioPlayer::Snapshot p = audio_.playerSnapshot();
    // The player's count is a running total. A total below the last one means it started again,
    // and then the whole value is the delta: 40 then 46 gives 6, 40 then 3 gives 3.
    const std::uint64_t timeCapDelta = p.timeCapDrop >= lastTimeCapDrop_ ? p.timeCapDrop - lastTimeCapDrop_ : p.timeCapDrop;
    lastTimeCapDrop_ = p.timeCapDrop;

    std::uint64_t redundancy = 0;
    if (udpRuntime_ && udpChannel_ && udpRuntime_->mediaChannel() == kChannelUdp) {
        // Same restart rule as the time-cap delta. The baseline is also set by applyMediaChannel
        // and onUdpFallback, so a window that spans a switch counts from the switch.
        const std::uint64_t current = udpChannel_->counters().audioRedRecovered;
        redundancy = current >= redundancyBaseline_ ? current - redundancyBaseline_ : current;
        redundancyBaseline_ = current;
    } else {
        redundancyBaseline_ = 0;
    }

    // Both -1 without a voice or a running clock; the clock saturates, so neither wraps.
    const std::int64_t produced =
        p.hasVoice ? audioClockUs(p.anchorPtsUs, p.anchorSamples, p.samplesPlayed, p.sampleRate) : -1;
    // Samples handed to the output are heard outputLatencyUs later, so what is audible now lies
    // that far behind what was produced.
    const std::int64_t audible = produced >= 0 ? produced - p.outputLatencyUs : -1;
    const std::int64_t video = snap.lastDeliveredPts;
    // Both times are checked to be non-negative first, so the larger minus the smaller cannot
    // overflow. Video 7,000,000 and audible 6,950,000 share an epoch and log a delta of 50,000;
    // across epochs the delta is logged as 0, and sameEpoch=0 tells that apart from a true zero.
    const bool sameEpoch = video >= 0 && audible >= 0 && std::max(video, audible) - std::min(video, audible) <= kSameEpochUs;
    const AudioWindowCounters n = audio_.takeWindowCounters();
    appLogVerbose(
        stderr,
        "[DIAG:Audio] 5s rx=%lld decodeOut=%lld decodeFail=%lld pendingMax=%lld softwareDrop=%lld dedupeDrop=%llu "
        "ageDrop=%llu buffersQueued=%u pendingUs=%lld outputLatencyUs=%lld timeCapDrop=%llu timeCapDropDelta=%llu "
        "timeCapDropLastPendingUs=%lld timeCapDropMaxPendingUs=%lld timeCapDropBuffersQueued=%u bufferCapDrop=%llu "
        "submitError=%llu redPreviousDirectLowerBound=%llu playerDropTotal=%llu latestPtsUs=%lld producedPtsUs=%lld "
        "audiblePtsUs=%lld videoPtsUs=%lld sameEpoch=%d rawAvDeltaUs=%lld\n",
        static_cast<long long>(n.rx), static_cast<long long>(n.decodeOut), static_cast<long long>(n.decodeFail),
        static_cast<long long>(n.pendingMax), static_cast<long long>(n.softwareDrop),
        static_cast<unsigned long long>(n.dedupeDrop), static_cast<unsigned long long>(n.ageDrop), p.buffersQueued,
        static_cast<long long>(p.pendingUs), static_cast<long long>(p.outputLatencyUs),
        static_cast<unsigned long long>(p.timeCapDrop), static_cast<unsigned long long>(timeCapDelta),
        static_cast<long long>(p.timeCapDropLastPendingUs), static_cast<long long>(p.timeCapDropMaxPendingUs),
        p.timeCapDropBuffersQueued, static_cast<unsigned long long>(p.bufferCapDrop),
        static_cast<unsigned long long>(p.submitError), static_cast<unsigned long long>(redundancy),
        static_cast<unsigned long long>(p.playerDropTotal), static_cast<long long>(audio_.latestPtsUs()),
        static_cast<long long>(produced), static_cast<long long>(audible), static_cast<long long>(video),
        sameEpoch ? 1 : 0, static_cast<long long>(sameEpoch ? video - audible : 0));
}

// Gathers running totals, not differences. The same function supplies both the baseline kept at a
// switch and the current values of a health check, so the two are comparable field by field.
// Without a channel, the three link counts keep their defaults.
UdpHealthCounters StatisticsFeature::udpHealthCounters() const {
    UdpHealthCounters c;
    if (udpChannel_) {
        const UdpLinkStatus link = udpChannel_->linkStatus();
        c.channelFrames = link.videoFramesDelivered;
        c.gapDrops = link.gapDrops;
        c.timeoutDrops = link.timeoutDrops;
    }
    c.markerDrops = udpMarkerDrops_.load();
    c.pipelineDelivered = presentation_.pipeline().statsSnapshot().delivered;
    c.avDropped = audio_.avDroppedFrames();
    return c;
}

// The outputs are first set to the TCP answer: no loss and a round trip of -1. They change only if
// the session is connected and authenticated, the UDP path is built and the runtime is on UDP.
void StatisticsFeature::updateMediaChannel(std::int64_t now, const VideoPipelineStats& snap, QString& channel,
                                           int& loss, int& udpRtt) {
    channel = QStringLiteral("TCP");
    loss = 0;
    udpRtt = -1;
    if (ctx_.connected.load() && ctx_.authenticated.load() && udpChannel_ && udpRuntime_) {
        // Repeated on each tick while the pipeline waits, whichever channel carries the media, so
        // one lost request does not leave the picture waiting.
        if (snap.waitingForKeyFrame) presentation_.pipeline().requestKeyFrame();
        // Asked again each second while media is not on UDP, which is also how a later return from
        // TCP can begin.
        if (!links_.crossNetworkMode() && udpRuntime_->mediaChannel() != kChannelUdp) udpRuntime_->launchNegotiation();
        if (udpRuntime_->mediaChannel() == kChannelUdp) {
            channel = QStringLiteral("UDP");
            // With two switches announced and one applied, the health check is skipped for this
            // tick, but round trip and loss are still read.
            if (udpSwitchesApplied_ == udpSwitchesAnnounced_.load()) {
                const UdpLinkStatus link = udpChannel_->linkStatus();
                // Gets the kept state, the link, the current totals and the time since the last
                // switch. Any verdict but Healthy starts the fallback, with the verdict as its
                // reason.
                const UdpHealthVerdict verdict =
                    checkUdpHealth(udpHealth_, link, udpHealthCounters(), now, now - lastMediaChannelChangeMs_);
                if (verdict != UdpHealthVerdict::Healthy)
                    udpRuntime_->fallbackToTcp(udpFallbackReason(verdict));
            }
            udpRtt = udpChannel_->smoothedRttMs();
            // Adding 0.5 before the cast rounds to the nearest percent: a ratio of 0.034 gives 3
            // and 0.036 gives 4. The clamp keeps the published value within 0 to 100.
            loss = std::clamp(static_cast<int>(udpChannel_->lossRatio() * 100.0 + 0.5), 0, 100);
            // Logged only after at least one frame was delivered, so a stream that has not begun
            // is not reported. The second age limits a lasting stall to one line in over 5 s.
            if (snap.delivered > 0 && snap.lastArrivalMs >= 1 && now - snap.lastArrivalMs > kStallAgeMs &&
                now - lastStallLogMs_ > kStallLogEveryMs) {
                lastStallLogMs_ = now;
                appLog(stderr,
                       "[DIAG:Stall] stream=0 no complete video frame for %lldms (waiting=%d refBroken=%d "
                       "drops=%d lossHook=%d%% ackAgo=%lldms)\n",
                       static_cast<long long>(now - snap.lastArrivalMs), snap.waitingForKeyFrame ? 1 : 0,
                       snap.referenceBroken ? 1 : 0, snap.damageSinceDecode, loss,
                       static_cast<long long>(udpChannel_->msSinceLastEcho()));
            }
        }
    }
}

// Reports how long key-frame requests took to wake, as the pipeline's histogram counted them; with
// no samples it may instead report damage that is still waiting.
void StatisticsFeature::logRecoveryWakeWindow(std::int64_t now) {
    wakeWindowStartMs_ = now;
    const VideoPipeline::RequestWakeHistogram h = presentation_.pipeline().takeRequestWakeHistogram();
    std::uint64_t samples = 0;
    for (std::uint64_t b : h.buckets) samples += b;
    if (samples > 0) {
        static constexpr const char* kLabels[] = {"10", "25", "50", "100", ">100"};
        // The 95th percentile's rank, rounded up: 30 samples give 29. With buckets 20, 6, 2, 1, 1
        // the running sum reaches 29 in the fourth, so the line says p95<=100ms. The labels must
        // stay in step with the buckets, since one index serves both.
        const std::uint64_t target = (samples * 95 + 99) / 100;
        std::uint64_t running = 0;
        const char* label = kLabels[4];
        for (std::size_t i = 0; i < h.buckets.size(); ++i) {
            running += h.buckets[i];
            if (running >= target) {
                label = kLabels[i];
                break;
            }
        }
        appLogVerbose(stderr,
                      "[DIAG:RecoveryWake] 5s samples=%llu p95<=%sms max=%llums "
                      "buckets=10:%llu,25:%llu,50:%llu,100:%llu,gt100:%llu\n",
                      static_cast<unsigned long long>(samples), label, static_cast<unsigned long long>(h.maxMs),
                      static_cast<unsigned long long>(h.buckets[0]), static_cast<unsigned long long>(h.buckets[1]),
                      static_cast<unsigned long long>(h.buckets[2]), static_cast<unsigned long long>(h.buckets[3]),
                      static_cast<unsigned long long>(h.buckets[4]));
    } else if (h.firstDamageMs > 0 && now - h.firstDamageMs > 49) {
        // No request was counted in this window, yet damage has been pending for 50 ms or more;
        // shorter waits are left out of the log.
        appLogVerbose(stderr, "[DIAG:RecoveryWake] waitingForIdrReq=%lldms (throttled or queued)\n",
                      static_cast<long long>(now - h.firstDamageMs));
    }
}

// Starts the health check afresh for the new channel: pending damage is forgotten and the present
// totals become the baseline, so losses from before the switch are not held against it.
void StatisticsFeature::applyMediaChannel(int channel) {
    udpHealth_.damageStartMs = 0;
    udpHealth_.lastDamageMs = 0;
    UdpHealthCounters baseline = udpHealthCounters();
    // Off UDP the link's three counts start from 0, while the marker, pipeline and audio totals
    // keep their present values.
    if (!(channel == static_cast<int>(kChannelUdp) && udpChannel_)) {
        baseline.channelFrames = 0;
        baseline.gapDrops = 0;
        baseline.timeoutDrops = 0;
        redundancyBaseline_ = 0;
    } else {
        // Recoveries made before the switch are thus left out of the next audio line.
        redundancyBaseline_ = udpChannel_->counters().audioRedRecovered;
    }
    udpHealth_.baseline = baseline;
}

void StatisticsFeature::onUdpMediaChannelChanged(int channel) {
    // Counted even during destruction, and before the baselines are renewed. That order is
    // harmless because ticks run on this same thread and cannot see the state in between.
    ++udpSwitchesApplied_;
    if (ctx_.destroying.load()) return;
    lastMediaChannelChangeMs_ = ControllerContext::steadyNowMs();
    applyMediaChannel(channel);
}

// Leaves the same state as applyMediaChannel does for TCP and restarts the time since the last
// switch. It does not touch udpSwitchesApplied_, which counts channel notices alone; adding to it
// here would upset the match that updateMediaChannel tests.
void StatisticsFeature::onUdpFallback(const QString& reason) {
    if (ctx_.destroying.load()) return;
    udpHealth_.damageStartMs = 0;
    udpHealth_.lastDamageMs = 0;
    UdpHealthCounters baseline = udpHealthCounters();
    baseline.channelFrames = 0;
    baseline.gapDrops = 0;
    baseline.timeoutDrops = 0;
    udpHealth_.baseline = baseline;
    redundancyBaseline_ = 0;
    lastMediaChannelChangeMs_ = ControllerContext::steadyNowMs();
    // Both numbers are running totals at the moment of fallback, not the amounts since the last
    // switch.
    appLogVerbose(stderr, "[UdpMedia] fallback applied: marker=%llu presented=%llu reason=%s\n",
                  static_cast<unsigned long long>(baseline.markerDrops),
                  static_cast<unsigned long long>(baseline.pipelineDelivered), reason.toUtf8().constData());
}

}  // namespace koc::controller
