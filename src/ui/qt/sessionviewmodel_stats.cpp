// SessionViewModel: the once-a-second statistics of the stream. Every published value is
// measured afresh on each tick from the pipeline's snapshot, the control session, the audio
// player and the UDP channel, so a device that stops sending shows within seconds (fps 0,
// audio off, drift invalid). The tick also writes the diagnostic lines of the presentation,
// audio and recovery paths, keeps a waiting stream asking for key frames and watches the UDP
// path's health. GUI thread only; statsChanged only when a published value changed.
#include "ui/qt/sessionviewmodel.h"

#include "udp/kop_session_runtime.h"

#include "base/log.h"
#include "controller/audio/audio_feature.h"
#include "controller/dualscreen/dual_screen_feature.h"
#include "media/audio_clock.h"
#include "media/surface_presenter.h"
#include "media/video_pipeline.h"
#include "session/remote_session.h"
#include "session/session_transport.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Turns the pipeline's snapshot into the displayed numbers on each tick and compares them as one
// set, so a single statsChanged covers them all. Three log windows of about five seconds hang on
// the same tick, each with its own start time. UDP health is judged against a baseline of counters
// that is taken anew at every channel switch or fallback, so that losses from before the switch do
// not count against what follows.
constexpr std::int64_t kWindowMs = 5'000;
constexpr std::int64_t kFpsStaleMs = 1'200;
constexpr std::int64_t kAudioRecentMs = 2'000;
constexpr std::int64_t kStallAgeMs = 3'000;
constexpr std::int64_t kStallLogEveryMs = 5'000;
constexpr std::int64_t kVideoStalledMs = 10'000;
// In microseconds, unlike the limits above. Picture and sound stamps further apart than this are
// treated as unrelated, and the audio log gives no difference for them.
constexpr std::int64_t kSameEpochUs = 10'000'000;
constexpr std::int32_t kChannelUdp = 1;

// An empty window gives 0.0 instead of a division by zero. A total of 30,000 us over 4 samples
// gives 7.5 ms.
double meanMs(std::uint64_t totalUs, std::uint64_t count) {
    return count ? static_cast<double>(totalUs) / static_cast<double>(count) / 1000.0 : 0.0;
}

// The A/V drift in milliseconds from device times, which a hostile device can make anything:
// summed in a type wide enough for any five 64-bit terms (a 64-bit mantissa keeps real
// stamps exact), then clamped to what the property carries.
std::int32_t driftMs(std::int64_t videoPts, std::int64_t stalenessMs, std::int64_t epochOffset, std::int64_t audio,
                     std::int64_t baseline) {
    // Positive means the picture is ahead of the sound. Video at 5,000,000 us, offset 1,000,000,
    // audio 3,950,000, with no staleness and no baseline, leaves 50,000 us, or 50 ms.
    const long double us = static_cast<long double>(videoPts) + static_cast<long double>(stalenessMs) * 1000.0L -
                           static_cast<long double>(epochOffset) - static_cast<long double>(audio) -
                           static_cast<long double>(baseline);
    const long double ms = std::trunc(us / 1000.0L);
    // The clamp must come before the cast, because converting a floating value outside the
    // integer's range is undefined behaviour.
    return static_cast<std::int32_t>(std::clamp<long double>(ms, std::numeric_limits<std::int32_t>::min(),
                                                             std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// The pipeline, the audio feature and the dual-screen object are used without a check, so the
// timer may run only while they exist. The presenter, session, transport and UDP objects may be
// null and are tested.
void SessionViewModel::onStatsTimer() {
    const std::int64_t now = koc::controller::ControllerContext::steadyNowMs();
    m_pipeline->logPerfWindow();
    const koc::VideoPipelineStats snap = m_pipeline->statsSnapshot();

    // Shows how late the GUI thread runs: about 1000 is normal for a one-second timer, and 1800
    // means the tick was held up by some 800 ms. The first tick has no predecessor and gives -1.
    const std::int64_t loopGap = m_lastStatsTickMs != 0 ? now - m_lastStatsTickMs : -1;
    m_lastStatsTickMs = now;

    // A start of 0 makes the first tick log at once, unlike the audio and wake windows, which only
    // start their clock then. A window closes on the first tick at or past 5,000 ms, so it may
    // cover a little more than the printed 5s.
    if (m_presentWindowStartMs == 0 || now - m_presentWindowStartMs >= kWindowMs) {
        m_presentWindowStartMs = now;
        if (m_presenter) {
            const koc::media::PresentationStats p = m_presenter->takeStats();
            if (p.presented > 0) {
                koc::appLogVerbose(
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
                    static_cast<unsigned long long>(p.promoted), m_presenter->deferredCount(),
                    static_cast<unsigned long long>(m_presenter->published()),
                    static_cast<unsigned long long>(m_presenter->coalesced()),
                    static_cast<unsigned long long>(m_presenter->drained()));
            }
        }
        koc::appLogVerbose(stderr,
                           "[DIAG:UiLoop] updateStatsGapMs=%lld mainFrameAgeMs=%lld connected=%d authenticated=%d "
                           "dualStage=%d\n",
                           static_cast<long long>(loopGap),
                           static_cast<long long>(snap.lastArrivalMs > 0 ? now - snap.lastArrivalMs : -1),
                           m_ctx.connected.load() ? 1 : 0, m_ctx.authenticated.load() ? 1 : 0, m_dual->dualScreenStage());
    }

    // The decode rate counts only while output is recent: with the last picture 1,000 ms ago it is
    // shown, at 1,300 ms it becomes 0. The limit is longer than one tick, so slight jitter does
    // not blank it.
    const int fps = snap.lastOutputMs >= 0 && now - snap.lastOutputMs <= kFpsStaleMs ? snap.decodeFps : 0;
    const bool live = m_ctx.connected.load();
    // -1 stands for unknown: no session, not connected, or no measurement yet.
    const int rtt = m_session && live && m_session->srttMs() >= 0 ? m_session->srttMs() : -1;

    bool audioOn = false;
    bool driftValid = false;
    int drift = 0;
    koc::controller::IAudioFeature& sound = *m_audio;
    if (live && m_ctx.authenticated.load() && sound.audioSupported()) {
        const std::int64_t rx = sound.lastAudioRxMs();
        audioOn = rx >= 0 && now - rx < kAudioRecentMs;
        // Under the player lock: the picture's times and the gate's alignment are of one moment.
        sound.readAvClock([&](koc::controller::AvClock* clock) {
            const koc::VideoPipelineStats fresh = m_pipeline->statsSnapshot();
            const std::int64_t audible = sound.lastAudibleMs();
            // Drift needs sound that is really heard and a picture that was really delivered. If
            // any condition fails, driftValid stays false and drift stays 0, so that 0 must not be
            // read as perfect sync.
            if (audioOn && !sound.muted() && clock && fresh.lastDeliveredPts >= 0 && fresh.lastDeliveredMs >= 0 &&
                audible >= 0 && now - audible < kAudioRecentMs) {
                // While pictures flow, the last stamp counts as current. Once output is older than
                // 1,200 ms the stamp is moved on by its age: a picture delivered 3,000 ms ago
                // gains 3,000,000 us in driftMs. Without this, a still picture would look like
                // sound running ever further ahead.
                const std::int64_t staleness = fresh.lastOutputMs >= 0 && now - fresh.lastOutputMs <= kFpsStaleMs
                                                   ? 0
                                                   : now - fresh.lastDeliveredMs;
                const std::int64_t audio = clock->playedPtsUs();
                if (audio > 0 && clock->epochOffsetUs() != koc::controller::AvClock::kUnaligned) {
                    // A baseline not yet set is a marker value, not a time, so it counts as 0 and
                    // must not enter the sum.
                    const std::int64_t baseline =
                        clock->baselineUs() == koc::controller::AvClock::kUnaligned ? 0 : clock->baselineUs();
                    drift = driftMs(fresh.lastDeliveredPts, staleness, clock->epochOffsetUs(), audio, baseline);
                    driftValid = true;
                }
            }
        });
    }

    if (m_audioWindowStartMs == 0) m_audioWindowStartMs = now;
    else if (now - m_audioWindowStartMs >= kWindowMs) logAudioWindow(now, snap);

    QString channel;
    int udpLoss = 0;
    int udpRtt = -1;
    updateMediaChannel(now, snap, channel, udpLoss, udpRtt);

    bool stalled = false;
    if (live && m_ctx.authenticated.load() && snap.decodingActive) {
        // The link to test is the one that carries the media now; the other may be healthy and say
        // nothing about the stream.
        const bool overUdp = m_udpRuntime && m_udpChannel && m_udpRuntime->mediaChannel() == kChannelUdp;
        const bool transportAlive = overUdp ? m_udpChannel->isLinkHealthy() : m_transport && m_transport->isConnected();
        // Silence alone is not a stall, since a device may simply send nothing. A key frame
        // request must also have gone unanswered for over 10 s, on a link that is still alive.
        stalled = transportAlive && snap.lastArrivalMs > 0 && now - snap.lastArrivalMs > kVideoStalledMs &&
                  snap.firstUnansweredRequestMs > 0 && now - snap.firstUnansweredRequestMs > kVideoStalledMs;
    }

    // Called ahead of the comparison, not inside it, so that short-circuiting can never skip the
    // store.
    const bool playbackChanged = sound.storePlaybackStats(audioOn, drift, driftValid);
    if (playbackChanged || fps != m_fps || rtt != m_rttMs || udpLoss != m_udpLoss || udpRtt != m_udpRtt ||
        channel != m_mediaChannel || stalled != m_videoStalled) {
        // All fields are written before the signal, so a slot sees values from one tick.
        m_fps = fps;
        m_rttMs = rtt;
        m_udpLoss = udpLoss;
        m_udpRtt = udpRtt;
        m_mediaChannel = channel;
        m_videoStalled = stalled;
        emit statsChanged();
    }

    if (m_wakeWindowStartMs == 0) m_wakeWindowStartMs = now;
    else if (now - m_wakeWindowStartMs >= kWindowMs) logRecoveryWakeWindow(now);
}

void SessionViewModel::logAudioWindow(std::int64_t now, const koc::VideoPipelineStats& snap) {
    m_audioWindowStartMs = now;
    koc::controller::IAudioFeature& sound = *m_audio;
    const koc::AudioPlayer::Snapshot p = sound.playerSnapshot();
    // A total lower than the last one means the counter restarted, so the whole new total is the
    // delta: 120 then 150 gives 30, but 120 then 7 gives 7.
    const std::uint64_t timeCapDelta = p.timeCapDrop >= m_lastTimeCapDrop ? p.timeCapDrop - m_lastTimeCapDrop : p.timeCapDrop;
    m_lastTimeCapDrop = p.timeCapDrop;

    std::uint64_t redundancy = 0;
    // Recovered packets are counted only while UDP carries the media. Elsewhere the baseline
    // returns to 0, and applyMediaChannel takes a fresh one on the switch to UDP.
    if (m_udpRuntime && m_udpChannel && m_udpRuntime->mediaChannel() == kChannelUdp) {
        const std::uint64_t current = m_udpChannel->counters().audioRedRecovered;
        redundancy = current >= m_redundancyBaseline ? current - m_redundancyBaseline : current;
        m_redundancyBaseline = current;
    } else {
        m_redundancyBaseline = 0;
    }

    // Both -1 without a voice or a running clock; the clock saturates, so neither wraps.
    const std::int64_t produced =
        p.hasVoice ? koc::audioClockUs(p.anchorPtsUs, p.anchorSamples, p.samplesPlayed, p.sampleRate) : -1;
    // What is heard lags what was played out to the device by its latency: 2,000,000 us produced
    // with 40,000 us latency is audible at 1,960,000.
    const std::int64_t audible = produced >= 0 ? produced - p.outputLatencyUs : -1;
    const std::int64_t video = snap.lastDeliveredPts;
    // Both stamps are known to be non-negative here, so larger minus smaller cannot overflow.
    // Stamps of 12,000,000 and 1,000,000 differ by 11 s, giving sameEpoch=0 and a logged delta of
    // 0; read the flag before trusting that 0.
    const bool sameEpoch = video >= 0 && audible >= 0 && std::max(video, audible) - std::min(video, audible) <= kSameEpochUs;
    const koc::controller::AudioWindowCounters n = sound.takeWindowCounters();
    koc::appLogVerbose(
        stderr,
        "[DIAG:Audio] 5s rx=%lld decodeOut=%lld decodeFail=%lld pendingMax=%lld softwareDrop=%lld dedupeDrop=%llu "
        "ageDrop=%llu buffersQueued=%u pendingUs=%lld outputLatencyUs=%lld timeCapDrop=%llu timeCapDropDelta=%llu "
        "timeCapDropLastPendingUs=%lld timeCapDropMaxPendingUs=%lld timeCapDropBuffersQueued=%u bufferCapDrop=%llu "
        "submitError=%llu redPreviousDirectLowerBound=%llu playerDropTotal=%llu latestPtsUs=%lld producedPtsUs=%lld "
        "audiblePtsUs=%lld videoPtsUs=%lld sameEpoch=%d rawAvDeltaUs=%lld\n",
        static_cast<long long>(n.rx), static_cast<long long>(n.decodeOut), static_cast<long long>(n.decodeFail),
        static_cast<long long>(n.pendingMax), static_cast<long long>(n.softwareDrop),
        static_cast<unsigned long long>(n.dedupeDrop), static_cast<unsigned long long>(n.ageDrop), p.buffersQueued, static_cast<long long>(p.pendingUs),
        static_cast<long long>(p.outputLatencyUs), static_cast<unsigned long long>(p.timeCapDrop),
        static_cast<unsigned long long>(timeCapDelta), static_cast<long long>(p.timeCapDropLastPendingUs),
        static_cast<long long>(p.timeCapDropMaxPendingUs), p.timeCapDropBuffersQueued,
        static_cast<unsigned long long>(p.bufferCapDrop), static_cast<unsigned long long>(p.submitError),
        static_cast<unsigned long long>(redundancy), static_cast<unsigned long long>(p.playerDropTotal),
        static_cast<long long>(sound.latestPtsUs()), static_cast<long long>(produced), static_cast<long long>(audible),
        static_cast<long long>(video), sameEpoch ? 1 : 0, static_cast<long long>(sameEpoch ? video - audible : 0));
}

// Baselines and current readings both come from here, so their fields stay comparable. The sources
// are read one after another, not as one atomic moment.
koc::UdpHealthCounters SessionViewModel::udpHealthCounters() const {
    koc::UdpHealthCounters c;
    if (m_udpChannel) {
        const koc::UdpLinkStatus link = m_udpChannel->linkStatus();
        c.channelFrames = link.videoFramesDelivered;
        c.gapDrops = link.gapDrops;
        c.timeoutDrops = link.timeoutDrops;
    }
    c.markerDrops = m_udpMarkerDrops.load();
    c.pipelineDelivered = m_pipeline->statsSnapshot().delivered;
    c.avDropped = m_audio->avDroppedFrames();
    return c;
}

void SessionViewModel::updateMediaChannel(std::int64_t now, const koc::VideoPipelineStats& snap, QString& channel,
                                          int& loss, int& udpRtt) {
    // The defaults are set first, so each path that skips the UDP branch still reports plain TCP
    // with no loss and an unknown round trip.
    channel = QStringLiteral("TCP");
    loss = 0;
    udpRtt = -1;
    if (m_ctx.connected.load() && m_ctx.authenticated.load() && m_udpChannel && m_udpRuntime) {
        // Repeated on each tick while the stream waits, so one lost request does not leave the
        // picture frozen. It also runs while media still travels over TCP.
        if (snap.waitingForKeyFrame) m_pipeline->requestKeyFrame();
        // Within one network, each tick spent off UDP asks for negotiation again, also after a
        // fallback. The channel is read afresh below because it may have changed by then.
        if (!crossNetworkMode() && m_udpRuntime->mediaChannel() != kChannelUdp) m_udpRuntime->launchNegotiation();
        if (m_udpRuntime->mediaChannel() == kChannelUdp) {
            channel = QStringLiteral("UDP");
            // Unequal counts mean a switch was announced but onUdpMediaChannelChanged has not
            // handled it yet. The baseline then still belongs to the previous channel, and judging
            // against it could cause a false fallback.
            if (m_udpSwitchesApplied == m_udpSwitchesAnnounced.load()) {
                const koc::UdpLinkStatus link = m_udpChannel->linkStatus();
                const koc::UdpHealthVerdict verdict =
                    koc::checkUdpHealth(m_udpHealth, link, udpHealthCounters(), now, now - m_lastMediaChannelChangeMs);
                if (verdict != koc::UdpHealthVerdict::Healthy)
                    m_udpRuntime->fallbackToTcp(koc::udpFallbackReason(verdict));
            }
            udpRtt = m_udpChannel->smoothedRttMs();
            // Adding 0.5 rounds to the nearest percent: a ratio of 0.036 gives 4.1, cut to 4.
            loss = std::clamp(static_cast<int>(m_udpChannel->lossRatio() * 100.0 + 0.5), 0, 100);
            // Only writes a log line and changes no published value. At least one picture must
            // have been delivered, so a stream that is still starting is not reported, and a
            // lasting stall repeats the line only after more than 5 s.
            if (snap.delivered > 0 && snap.lastArrivalMs >= 1 && now - snap.lastArrivalMs > kStallAgeMs &&
                now - m_lastStallLogMs > kStallLogEveryMs) {
                m_lastStallLogMs = now;
                koc::appLog(stderr,
                            "[DIAG:Stall] stream=0 no complete video frame for %lldms (waiting=%d refBroken=%d "
                            "drops=%d lossHook=%d%% ackAgo=%lldms)\n",
                            static_cast<long long>(now - snap.lastArrivalMs), snap.waitingForKeyFrame ? 1 : 0,
                            snap.referenceBroken ? 1 : 0, snap.damageSinceDecode, loss,
                            static_cast<long long>(m_udpChannel->msSinceLastEcho()));
            }
        }
    }
}

void SessionViewModel::logRecoveryWakeWindow(std::int64_t now) {
    m_wakeWindowStartMs = now;
    const koc::VideoPipeline::RequestWakeHistogram h = m_pipeline->takeRequestWakeHistogram();
    std::uint64_t samples = 0;
    for (std::uint64_t b : h.buckets) samples += b;
    if (samples > 0) {
        // Labels and buckets pair up by index, so both must keep five entries in the same order.
        static constexpr const char* kLabels[] = {"10", "25", "50", "100", ">100"};
        // Rounds 95 percent up to a whole sample: 40 samples need 38, and 3 samples need all 3.
        const std::uint64_t target = (samples * 95 + 99) / 100;
        std::uint64_t running = 0;
        const char* label = kLabels[4];
        for (std::size_t i = 0; i < h.buckets.size(); ++i) {
            // With buckets 30, 6, 3, 1, 0 the target is 38; the running sum goes 30, 36, 39, so
            // the third label, 50, is printed. The result is a bucket's upper limit, not an exact
            // time.
            running += h.buckets[i];
            if (running >= target) {
                label = kLabels[i];
                break;
            }
        }
        koc::appLogVerbose(stderr,
                           "[DIAG:RecoveryWake] 5s samples=%llu p95<=%sms max=%llums "
                           "buckets=10:%llu,25:%llu,50:%llu,100:%llu,gt100:%llu\n",
                           static_cast<unsigned long long>(samples), label, static_cast<unsigned long long>(h.maxMs),
                           static_cast<unsigned long long>(h.buckets[0]), static_cast<unsigned long long>(h.buckets[1]),
                           static_cast<unsigned long long>(h.buckets[2]), static_cast<unsigned long long>(h.buckets[3]),
                           static_cast<unsigned long long>(h.buckets[4]));
    } else if (h.firstDamageMs > 0 && now - h.firstDamageMs > 49) {
        // Reached when the window holds no sample but damage has been waiting for at least 50 ms,
        // so a request that is held back still leaves a trace.
        koc::appLogVerbose(stderr, "[DIAG:RecoveryWake] waitingForIdrReq=%lldms (throttled or queued)\n",
                           static_cast<long long>(now - h.firstDamageMs));
    }
}

void SessionViewModel::applyMediaChannel(int channel) {
    // Damage seen on the channel being left must not count towards a verdict on the new one.
    m_udpHealth.damageStartMs = 0;
    m_udpHealth.lastDamageMs = 0;
    koc::UdpHealthCounters baseline = udpHealthCounters();
    if (!(channel == static_cast<int>(kChannelUdp) && m_udpChannel)) {
        // Off UDP the three link counters restart from 0, while marker, pipeline and audio drops
        // keep their current totals as the baseline.
        baseline.channelFrames = 0;
        baseline.gapDrops = 0;
        baseline.timeoutDrops = 0;
        m_redundancyBaseline = 0;
    } else {
        m_redundancyBaseline = m_udpChannel->counters().audioRedRecovered;
    }
    m_udpHealth.baseline = baseline;
}

void SessionViewModel::onUdpMediaChannelChanged(int channel) {
    // Counted before the shutdown check, so each handled switch is matched with its announcement
    // even when the rest is skipped.
    ++m_udpSwitchesApplied;
    if (m_ctx.destroying.load()) return;
    // The health check receives the time since this moment as the age of the current channel.
    m_lastMediaChannelChangeMs = koc::controller::ControllerContext::steadyNowMs();
    applyMediaChannel(channel);
}

// Takes the same baseline as applyMediaChannel does off UDP, and also stamps the change time
// itself. It leaves m_udpSwitchesApplied alone, since that count belongs to announced switches.
void SessionViewModel::onUdpFallback(const QString& reason) {
    if (m_ctx.destroying.load()) return;
    m_udpHealth.damageStartMs = 0;
    m_udpHealth.lastDamageMs = 0;
    koc::UdpHealthCounters baseline = udpHealthCounters();
    baseline.channelFrames = 0;
    baseline.gapDrops = 0;
    baseline.timeoutDrops = 0;
    m_udpHealth.baseline = baseline;
    m_redundancyBaseline = 0;
    m_lastMediaChannelChangeMs = koc::controller::ControllerContext::steadyNowMs();
    // The number printed as presented is the pipeline's delivered total, not a count from the
    // presenter.
    koc::appLogVerbose(stderr, "[UdpMedia] fallback applied: marker=%llu presented=%llu reason=%s\n",
                       static_cast<unsigned long long>(baseline.markerDrops),
                       static_cast<unsigned long long>(baseline.pipelineDelivered), reason.toUtf8().constData());
}
