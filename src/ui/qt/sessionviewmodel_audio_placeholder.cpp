// SessionViewModel: the audio worker until audio decoding and playback exist. The worker
// thread is started and stopped exactly where the final one will be, so start-up and shutdown
// already follow their final order; received audio frames are not decoded yet and no player
// exists, so the A/V gate admits every picture. setMuted keeps the user's choice for the
// player to come.
#include "ui/qt/sessionviewmodel.h"

#include "session/framing.h"

void SessionViewModel::startAudioWorker() {
    m_audioRunning.store(true);
    m_audioThread = std::thread([this] { audioWorkerLoop(); });
}

// audioThread.
void SessionViewModel::audioWorkerLoop() {
    std::unique_lock<std::mutex> lock(m_audioMutex);
    m_audioCondition.wait(lock, [this] { return !m_audioRunning.load(); });
}

void SessionViewModel::stopAudioWorker() {
    {
        std::lock_guard<std::mutex> lock(m_audioMutex);
        m_audioRunning.store(false);
    }
    m_audioCondition.notify_all();
    if (m_audioThread.joinable()) m_audioThread.join();
}

// Receive threads. Nothing decodes audio yet: the frame is not kept.
void SessionViewModel::audioIntake(const koc::session::BinaryFrame&) {}

void SessionViewModel::resetAudio() {
    std::lock_guard<std::mutex> lock(m_audioMutex);
    m_audioGeneration.fetch_add(1);
    m_audioCondition.notify_all();
}

// Under m_playerMutex.
std::int64_t SessionViewModel::audioPlayedPtsUsLocked() const { return kNoAudioPlayer; }

void SessionViewModel::setMuted(bool value) {
    if (value == m_muted.load()) return;
    m_muted.store(value);
    emit mutedChanged();
}

void SessionViewModel::toggleMute() { setMuted(!m_muted.load()); }
