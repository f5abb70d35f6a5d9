// SessionViewModel: the audio path. The intake runs on the receive threads and only copies a
// frame into a short queue (dropping duplicates from both transports and frames that fell
// too far behind); the audio worker decodes, converts and plays, and owns the decoder and the
// player's life: built on a stream's first frame, rebuilt when the default output device
// changes or the player fails, torn down when the device goes or a new stream begins, with a
// 2-second pause after a failed creation.
//
// Locks: m_audioMutex guards the intake queue (with its duplicate ring) only. m_playerMutex guards the
// player pointer and the A/V gate; the player's own lock is taken inside it. Nothing that
// waits for the sound server (starting or stopping a player) runs under m_playerMutex.
#include "ui/qt/sessionviewmodel.h"

#include "base/log.h"
#include "media/audio_decoder_state.h"
#include "media/audio_device_monitor.h"
#include "media/audio_player.h"
#include "session/framing.h"
#include "platform/thread_start.h"

namespace {

constexpr std::int64_t kAudioQueueAgeMs = 120;
constexpr std::int64_t kAudioRetryMs = 2'000;

void raise(std::atomic<std::uint64_t>& value, std::uint64_t candidate) {
    std::uint64_t seen = value.load();
    while (seen < candidate && !value.compare_exchange_weak(seen, candidate)) {
    }
}

}  // namespace

void SessionViewModel::startAudioDeviceMonitor() {
    m_audioDeviceMonitor = std::make_unique<koc::AudioDeviceMonitor>();
    // The monitor's event thread: only atomics, a wake-up and a log line.
    m_audioDeviceMonitor->start([this](bool present) {
        m_audioRetryNotBeforeMs.store(0);
        m_audioCondition.notify_all();
        koc::appLogVerbose(stderr, "[Audio] output device %s\n", present ? "appeared" : "disappeared");
    });
}

void SessionViewModel::startAudioWorker() {
    m_audioRunning.store(true);
    m_audioThread = koc::platform::startThread([this] { audioWorkerLoop(); });
}

void SessionViewModel::stopAudioWorker() {
    {
        std::lock_guard<std::mutex> lock(m_audioMutex);
        m_audioRunning.store(false);
    }
    m_audioCondition.notify_all();
    if (m_audioThread.joinable()) m_audioThread.join();
    std::unique_ptr<koc::AudioPlayer> player;
    {
        std::lock_guard<std::mutex> lock(m_playerMutex);
        player = std::move(m_audioPlayer);
    }
    player.reset();  // stops it, waiting for its output's event thread
    m_audioDecoder.reset();
}

void SessionViewModel::enqueueAudioFrame(const koc::session::BinaryFrame& frame) {
    if (!m_audioSupported.load()) return;
    const std::int64_t now = koc::controller::ControllerContext::steadyNowMs();
    const auto pts = static_cast<std::int64_t>(frame.pts);
    m_lastAudioRxMs.store(now);
    ++m_audioRx;
    m_latestPtsUs.store(pts);
    koc::AudioIntakeQueue::Result result;
    {
        std::lock_guard<std::mutex> lock(m_audioMutex);
        result = m_audioQueue.push(frame, m_audioGeneration.load(), now);
        if (result.queued) raise(m_pendingMax, m_audioQueue.size());
    }
    if (result.duplicate) ++m_dedupeDrop;
    m_ageDrop += result.ageDrops;
    m_softwareDrop += result.overflowDrops;
    if (!result.queued) return;
    m_audioCondition.notify_one();
}

void SessionViewModel::resetAudio() {
    {
        std::lock_guard<std::mutex> lock(m_audioMutex);
        m_audioQueue.clear();
        m_audioGeneration.fetch_add(1);
    }
    m_audioCondition.notify_all();
    m_lastAudioRxMs.store(-1);
    m_lastAudibleMs.store(-1);
}

// audioThread.
void SessionViewModel::audioWorkerLoop() {
    if (!m_audioRunning.load()) return;
    for (;;) {
        std::optional<koc::AudioIntakeQueue::Entry> entry;
        {
            std::unique_lock<std::mutex> lock(m_audioMutex);
            m_audioCondition.wait(lock, [this] { return !m_audioRunning.load() || !m_audioQueue.empty(); });
            entry = m_audioQueue.pop();
        }
        if (!entry) return;  // stopping, nothing left
        processAudioEntry(*entry);
        if (!m_audioRunning.load()) return;
    }
}

bool SessionViewModel::tearDownPlayer(bool resetSync) {
    std::unique_ptr<koc::AudioPlayer> player;
    {
        std::lock_guard<std::mutex> lock(m_playerMutex);
        player = std::move(m_audioPlayer);
        // A new player's clock starts elsewhere: the picture must be aligned afresh.
        if (resetSync) m_avGate.reset();
    }
    if (!player) return false;
    player->flushQueued();
    player->stop();
    return true;
}

bool SessionViewModel::ensureAudioDecoder(std::int64_t nowMs) {
    if (m_audioDecoder) return true;
    const std::uint64_t generation = m_audioGeneration.load();
    m_audioDecoder = koc::AudioDecoderState::create(
        [this, generation](const koc::AudioPcmFrame& block) { onDecodedAudio(block, generation); });
    if (m_audioDecoder) return true;
    koc::appLog(stderr, "[Audio] AAC decoder init failed, audio disabled\n");
    tearDownPlayer(false);
    m_audioRetryNotBeforeMs.store(nowMs + kAudioRetryMs);
    return false;
}

bool SessionViewModel::ensureAudioPlayer(std::int64_t nowMs) {
    {
        std::lock_guard<std::mutex> lock(m_playerMutex);
        if (m_audioPlayer) return true;
    }
    auto player = std::make_unique<koc::AudioPlayer>();
    // A mute changed in the desktop's mixer becomes the controller's, on the GUI thread. The
    // player (and its output's event thread) ends before the controller does.
    player->setMuteObserver([this](bool muted) {
        QMetaObject::invokeMethod(
            this,
            [this, muted] {
                if (!m_ctx.destroying.load()) setMuted(muted);
            },
            Qt::QueuedConnection);
    });
    if (!player->start()) {
        koc::appLog(stderr, "[Audio] XAudio2 start failed, audio disabled\n");
        m_audioDecoder.reset();
        tearDownPlayer(false);
        m_audioRetryNotBeforeMs.store(nowMs + kAudioRetryMs);
        return false;
    }
    player->setMuted(m_muted.load());
    std::unique_ptr<koc::AudioPlayer> previous;
    {
        std::lock_guard<std::mutex> lock(m_playerMutex);
        previous = std::move(m_audioPlayer);
        m_audioPlayer = std::move(player);
    }
    previous.reset();
    m_audioRetryNotBeforeMs.store(0);
    return true;
}

void SessionViewModel::processAudioEntry(koc::AudioIntakeQueue::Entry& entry) {
    const std::int64_t now = koc::controller::ControllerContext::steadyNowMs();
    if (now - entry.intakeMs > kAudioQueueAgeMs) {
        ++m_ageDrop;
        return;
    }
    if (entry.generation != m_audioGeneration.load()) return;

    // No default output device: nothing to play on; free what plays on the old one, once.
    if (m_audioDeviceMonitor && !m_audioDeviceMonitor->devicePresent()) {
        if (!m_audioDeviceGone) {
            m_audioDeviceGone = true;
            const bool hadDecoder = m_audioDecoder != nullptr;
            m_audioDecoder.reset();
            const bool hadPlayer = tearDownPlayer(true);
            if (hadDecoder || hadPlayer)
                koc::appLog(stderr, "[Audio] output device unavailable, decoder/player torn down\n");
        }
        return;
    }
    m_audioDeviceGone = false;

    if (entry.generation != m_decoderGeneration.load()) {
        m_audioDecoder.reset();
        tearDownPlayer(true);
        m_decoderGeneration.store(entry.generation);
    }

    const std::uint64_t changes = m_audioDeviceMonitor ? m_audioDeviceMonitor->changeCount() : 0;
    const char* reason = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_playerMutex);
        if (m_audioPlayer && m_audioPlayer->criticalError()) reason = "engine_stall_or_error";
        else if (changes != m_lastDeviceChangeCount) reason = "default_device_changed";
    }
    m_lastDeviceChangeCount = changes;
    if (reason) {
        if (tearDownPlayer(true)) koc::appLog(stderr, "[Audio] rebuilding XAudio2Player (reason=%s)\n", reason);
        m_audioRetryNotBeforeMs.store(0);
    }

    if (now < m_audioRetryNotBeforeMs.load()) return;
    if (!ensureAudioDecoder(now)) return;
    if (!ensureAudioPlayer(now)) return;

    const int result = m_audioDecoder->decode(entry.payload.data(), entry.payload.size(), entry.pts);
    if (result < 0) ++m_decodeFail;

    if (++m_audioFramesProcessed % 100 == 0) {
        std::lock_guard<std::mutex> lock(m_playerMutex);
        koc::appLogVerbose(stderr, "[Audio] rx=%llu decRet=%d adtsBytes=%zu ptsUs=%lld playerStarted=%d\n",
                           static_cast<unsigned long long>(m_audioFramesProcessed), result, entry.payload.size(),
                           static_cast<long long>(entry.pts), m_audioPlayer && m_audioPlayer->started() ? 1 : 0);
    }
}

// audioThread, inside the decoder's drain.
void SessionViewModel::onDecodedAudio(const koc::AudioPcmFrame& block, std::uint64_t generation) {
    if (generation != m_audioGeneration.load()) return;
    ++m_decodeOut;
    if (koc::pcmAudible(block)) m_lastAudibleMs.store(koc::controller::ControllerContext::steadyNowMs());
    std::lock_guard<std::mutex> lock(m_playerMutex);
    if (generation != m_audioGeneration.load() || !m_audioPlayer || block.sampleCount <= 0) return;
    if (m_audioPlayer->started() && !m_audioPlayer->criticalError()) m_audioPlayer->submit(block);
}

std::int64_t SessionViewModel::audioPlayedPtsUsLocked() const {
    return m_audioPlayer ? m_audioPlayer->playedPtsUs() : kNoAudioPlayer;
}

void SessionViewModel::setMuted(bool value) {
    if (value == m_muted.load()) return;
    m_muted.store(value);
    {
        std::lock_guard<std::mutex> lock(m_playerMutex);
        if (m_audioPlayer) m_audioPlayer->setMuted(value);
    }
    emit mutedChanged();
}

void SessionViewModel::toggleMute() { setMuted(!m_muted.load()); }
