// SessionViewModel: the connection lifecycle. Connecting and the asynchronous disconnect run
// on worker threads; everything else, and every change the user interface sees, runs on the
// GUI thread. A worker posts its result with the connect generation of the attempt or
// disconnect it belongs to; the GUI side drops it once that generation is no longer current.
//
// No running worker is ever joined on the GUI thread, except by the synchronous disconnect: a
// new attempt hands a still-running previous attempt to its own worker, which cancels and
// joins it first; the disconnect worker cancels the session before it joins the connect
// worker, and the file connection before it joins the paste and receive workers.
#include "ui/qt/sessionviewmodel.h"
#include "controller/receive/receive_feature.h"
#include "controller/transfers/interface.h"
#include "controller/paste/paste_feature.h"

#include "base/log.h"
#include "controller/audio/audio_feature.h"
#include "controller/clipboard/clipboard_text_feature.h"
#include "controller/dualscreen/dual_screen_feature.h"
#include "base/settings.h"
#include "base/settings_keys.h"
#include "controller/presentation/presentation_feature.h"
#include "controller/presentation/statistics_feature.h"
#include "media/video_pipeline.h"
#include "session/remote_session.h"
#include "session/session_transport.h"
#include "controller/controls/session_controls_feature.h"
#include "controller/crossnet/crossnet_feature.h"
#include "controller/displays/displays_feature.h"
#include "ui/qt/connection_form.h"
#include "platform/thread_start.h"

#include <QSettings>

#include <cstring>

namespace sk = koc::settingskey;

namespace {

// The user's text for a failed connect, or nothing when the session already reported the
// outcome itself (a VERSION_GATE message) or a disconnect cancelled the attempt.
std::optional<QString> connectFailureText(koc::TcpFailureKind kind, int result) {
    switch (kind) {
    case koc::TcpFailureKind::Resolve: return QStringLiteral("Server address could not be resolved");
    case koc::TcpFailureKind::Connect: return QStringLiteral("Unable to reach server");
    case koc::TcpFailureKind::TlsSetup: return QStringLiteral("Secure connection could not be initialized");
    case koc::TcpFailureKind::TlsHandshake: return QStringLiteral("Secure handshake failed");
    case koc::TcpFailureKind::HandshakeClosed:
        return QStringLiteral("Device closed connection during secure handshake");
    case koc::TcpFailureKind::None: break;
    }
    if (result == -2) return std::nullopt;
    if (result == -1) return QStringLiteral("Unable to reach server");
    return QStringLiteral("Connection failed");
}

void wipe(std::string& secret) {
    std::memset(secret.data(), 0, secret.size());
    secret.clear();
}

}  // namespace

void SessionViewModel::connectToServer() {
    if (m_crossnet->crossNetworkMode()) {
        setStatusText(QStringLiteral("Choose an online Vavezoz device to request approval"), false);
        return;
    }
    if (m_disconnecting) return;
    m_connectionFailed = false;
    // Not disconnecting: the worker has posted its completion as its last act, so this join
    // returns at once.
    if (m_disconnectThread.joinable()) m_disconnectThread.join();

    const koc::ConnectionForm form = koc::validateConnectionForm(m_host, m_port, m_pairingCode);
    if (!form.ok) {
        // Stored and signalled even when unchanged, so the user sees the refusal again.
        m_statusText = form.refusal;
        emit statusTextChanged();
        return;
    }

    const std::uint64_t generation = m_ctx.connectGeneration.fetch_add(1) + 1;

    m_clipboardText->forgetOutgoing();

    if (m_versionNoticeVisible) {
        m_versionNoticeVisible = false;
        emit versionNoticeChanged();
    }
    m_versionNoticeKind.clear();
    m_versionNoticeReason.clear();
    m_serverVersion = m_minimumClientVersion = m_recommendedClientVersion = QStringLiteral("Unknown");
    emit serverInfoChanged();

    resetFileTransferState();
    m_displays->reset();

    // A previous attempt that is still running is handed to the new worker, which cancels and
    // joins it before it connects; one that has finished is joined here at once.
    std::thread previousAttempt;
    {
        std::lock_guard<std::mutex> lock(m_connectThreadMutex);
        if (m_connectThread.joinable()) {
            if (m_connectWorkerDone && m_connectWorkerDone->load())
                m_connectThread.join();
            else
                previousAttempt = std::move(m_connectThread);
        }
    }

    m_busy = true;
    emit busyChanged();
    m_statusText = QStringLiteral("Connecting to %1:%2...").arg(QString::fromUtf8(form.host), m_port);
    emit statusTextChanged();

    // With a previous attempt in flight its transport is necessarily busy; the worker checks
    // again once that attempt is gone.
    if (!previousAttempt.joinable() && !prepareDirectTransport()) {
        setFailed(QStringLiteral("Connection could not be prepared"));
        return;
    }

    m_presentation->clearVideoDisplay(true);
    m_stats->resetUdp();
    setUdpSecret(form.pairingCode.toStdString());
    m_session->setPreferHevc(m_preferHevc);
    m_presentation->invalidateSurfaceGpu();
    m_connectedHost = form.host;
    m_connectedPort.store(form.port);

    m_connectWorkerDone = std::make_shared<std::atomic<bool>>(false);
    ConnectJob job{form.host.toStdString(), form.port, form.pairingCode.toStdString(), generation,
                   std::move(previousAttempt), m_connectWorkerDone};
    std::lock_guard<std::mutex> lock(m_connectThreadMutex);
    m_connectThread = koc::platform::startThread([this, job = std::move(job)]() mutable { connectWorker(std::move(job)); });
}

// GUI thread. Under the transport's lock: refuses while a connect is in flight or any path is
// connected, and otherwise selects the direct path.
bool SessionViewModel::prepareDirectTransport() {
    auto& t = *m_transport;
    std::unique_lock<std::mutex> lock(t.transportLock());
    auto refused = [&t] {
        return t.connectInFlightLocked() || t.tcp().isConnected() || t.rtc().isConnected() ||
               t.overlay().isConnected();
    };
    if (refused()) return false;
    if (t.modeLocked() != koc::crossnet::kModeTcp) {
        const int mode = t.modeLocked();
        lock.unlock();
        if (mode == koc::crossnet::kModeOverlay)
            t.overlay().close();
        else
            t.rtc().close();
        lock.lock();
        if (refused()) return false;
        t.setModeLocked(koc::crossnet::kModeTcp);
    }
    return true;
}

// connectThread.
void SessionViewModel::connectWorker(ConnectJob job) {
    if (job.previousAttempt.joinable()) {
        // Cancel the superseded attempt's wait so the join is short, and drop whatever
        // connection it may still have made.
        disconnectSession();
        job.previousAttempt.join();
        disconnectSession();
    }
    std::optional<QString> failure;
    {
        auto& t = *m_transport;
        std::lock_guard<std::mutex> lock(t.transportLock());
        if (t.modeLocked() != koc::crossnet::kModeTcp || t.tcp().isConnected() || t.rtc().isConnected())
            failure = QStringLiteral("Connection could not be prepared");
        else
            t.tcp().secret = job.pairingCode;
    }
    if (!failure) {
        disconnectSession();
        m_session->clearCrossNetTicket();
        m_session->setPairingCode(job.pairingCode);
        // A disconnect, a newer attempt or the controller's end that began meanwhile makes this
        // attempt moot.
        if (job.generation == m_ctx.connectGeneration.load() && !m_ctx.destroying.load()) {
            // From here the session's reports belong to this attempt. Set only now, after
            // the superseded connection is gone, so its last reports keep the old stamp.
            m_sessionGeneration.store(job.generation);
            const int result = m_session->connect(job.host, job.port);
            if (result != 0) failure = connectFailureText(m_transport->tcp().failureKind(), result);
        }
    }
    wipe(job.pairingCode);
    if (failure && !m_ctx.destroying.load()) {
        const std::uint64_t generation = job.generation;
        const QString text = *failure;
        m_ctx.post([this, generation, text] { connectResultSlot(generation, text); });
    }
    job.done->store(true);
}

void SessionViewModel::disconnectSession() {
    std::lock_guard<std::mutex> lock(m_sessionDisconnectMutex);
    m_session->disconnect();
}

void SessionViewModel::joinConnectThread() {
    std::lock_guard<std::mutex> lock(m_connectThreadMutex);
    if (m_connectThread.joinable()) m_connectThread.join();
}

void SessionViewModel::connectResultSlot(std::uint64_t generation, const QString& text) {
    if (m_ctx.destroying.load() || generation != m_ctx.connectGeneration.load()) return;
    m_connectionFailed = true;
    setStatusText(text, false);
}

void SessionViewModel::onConnStateSlot(koc::ConnState state, const QString& text, std::uint64_t generation) {
    if (m_ctx.destroying.load() || generation != m_ctx.connectGeneration.load()) return;
    const bool up = state == koc::ConnState::Connected;
    if (!up && m_disconnecting) return;
    const bool wasAuthenticated = m_ctx.authenticated;
    const bool wasConnected = m_ctx.connected;
    if (m_ctx.connected != up) {
        m_ctx.connected = up;
        emit connectedChanged();
    }
    if (up) {
        m_connectionFailed = false;
        const auto settings = koc::controller::ControllerContext::openSettings();
        settings->setValue(QLatin1String(sk::kConnectionLastHost), m_host);
        settings->setValue(QLatin1String(sk::kConnectionLastPort), m_port);
        settings->sync();
        m_crossnet->onControlChannelOpen();
        setStatusText(QStringLiteral("Connected - waiting for authentication"), true);
        return;
    }

    // One line per lost connection (later reports of the same end find it down already).
    if (wasConnected)
        koc::appLog(stderr, "[Session] connection to the device lost: %s (authenticated=%d)\n",
                    state == koc::ConnState::Lost ? "the device closed it or the link failed" : "closed",
                    wasAuthenticated ? 1 : 0);
    if (m_ctx.authenticated) {
        m_ctx.authenticated = false;
        emit authenticatedChanged();
    }
    resetRemoteCursorStyle();
    m_crossnet->onConnectionLost();
    m_ctx.connectGeneration.fetch_add(1);
    resetFileTransferState();
    m_clipboardText->reset();
    m_displays->reset();
    m_dual->stop(QString(), false);
    m_presentation->pipeline().clearFirstDamage();
    m_presentation->pipeline().clearDecodeFps();
    if (!m_connectionFailed) {
        if (wasAuthenticated) {
            m_connectionFailed = true;
            setStatusText(QStringLiteral("Connection interrupted"), false);
        } else if (m_busy) {
            m_connectionFailed = true;
            setStatusText(QStringLiteral("Device closed connection before authentication"), false);
        } else {
            setStatusText(text, false);
        }
    }
    m_stats->resetUdp();
    setUdpSecret({});
    m_audio->reset();
}

void SessionViewModel::handleAuthFailure(int code, const QString& reason) {
    m_ctx.authenticated = false;
    emit authenticatedChanged();
    if (code == 426) {
        setVersionNotice(QStringLiteral("rejected"), reason);
        const QString text = QStringLiteral("Version requirements not met");
        if (m_crossnet->crossNetworkMode()) {
            m_crossnet->failConnection(text);
            return;
        }
        setFailed(text);
    } else {
        if (m_crossnet->crossNetworkMode()) {
            m_crossnet->failConnection(QStringLiteral("Cross-network authentication failed"));
            return;
        }
        setFailed(QStringLiteral("Pairing code rejected"));
    }
    disconnectFromServerAsync();
}

void SessionViewModel::disconnectFromServer() {
    if (m_ctx.destroying.load() || m_disconnecting) return;
    if (m_disconnectThread.joinable()) m_disconnectThread.join();
    FileWorkers fileWorkers;
    const std::uint64_t generation = beginDisconnect(fileWorkers);
    performDisconnect(std::move(fileWorkers));
    finishDisconnect(generation);
}

void SessionViewModel::disconnectFromServerAsync() {
    if (m_ctx.destroying.load() || m_disconnecting) return;
    // Not disconnecting: a previous worker has already posted its completion.
    if (m_disconnectThread.joinable()) m_disconnectThread.join();
    FileWorkers fileWorkers;
    const std::uint64_t generation = beginDisconnect(fileWorkers);
    m_disconnectThread = koc::platform::startThread([this, generation, fileWorkers = std::move(fileWorkers)]() mutable {
        performDisconnect(std::move(fileWorkers));
        if (m_ctx.destroying.load()) return;
        m_ctx.post([this, generation] { finishDisconnect(generation); });
    });
}

std::uint64_t SessionViewModel::beginDisconnect(FileWorkers& taken) {
    koc::appLog(stderr, "[Disconnect] begin\n");
    // The file connection's credentials end with the connection, so no paste or receive
    // starts while the disconnect runs; the running ones go to performDisconnect.
    m_transfers->clearToken();
    taken.paste = m_paste->takeWorker();
    taken.receive = m_receive->takeWorker();
    taken.receiveTarget = m_receive->takeTargetWorker();
    m_dual->stop(QString(), true);
    const std::uint64_t generation = m_ctx.connectGeneration.fetch_add(1) + 1;
    m_disconnectingGeneration = generation - 1;
    m_presentation->pipeline().clearFirstDamage();
    m_disconnecting = true;
    emit disconnectingChanged();
    m_crossnet->onDisconnectBegun();
    if (!m_connectionFailed) setStatusText(QStringLiteral("Disconnecting..."), true);
    return generation;
}

// disconnectThread, or the GUI thread for the synchronous disconnect.
void SessionViewModel::performDisconnect(FileWorkers workers) {
    if (m_crossnet->crossNetworkMode()) m_transport->close();
    // Cancel a connect attempt still waiting (for the device or its answer) before waiting for
    // its worker, so the join does not sit out the attempt's time-outs.
    disconnectSession();
    joinConnectThread();
    // Cancelled, the file connection tells the device to abort and ends the workers' waits
    // and sends at once (the cancel never blocks on the device); a worker still connecting is
    // bounded by its own time-outs. Their results carry this connection's generation, which
    // the GUI thread no longer takes.
    m_transfers->cancelActiveFileChannel();
    if (workers.paste.joinable()) workers.paste.join();
    if (workers.receive.joinable()) workers.receive.join();
    if (workers.receiveTarget.joinable()) workers.receiveTarget.join();
    {
        std::lock_guard lock(m_transfers->channelMutex);
        m_transfers->activeChannel.reset();
    }
    m_audio->reset();
    m_stats->resetUdp();
    setUdpSecret({});
    disconnectSession();
    koc::appLog(stderr, "[Disconnect] session disconnected\n");
    m_presentation->endStream();
    koc::appLog(stderr, "[Disconnect] worker done\n");
}

void SessionViewModel::finishDisconnect(std::uint64_t generation) {
    if (m_ctx.destroying.load() || generation != m_ctx.connectGeneration.load()) return;
    resetRemoteCursorStyle();
    if (m_disconnectThread.joinable()) m_disconnectThread.join();
    resetFileTransferState();
    m_clipboardText->reset();
    m_disconnectingGeneration = 0;
    if (m_disconnecting) {
        m_disconnecting = false;
        emit disconnectingChanged();
    }
    if (!m_connectionFailed) setStatusText(QStringLiteral("Disconnected"), false);
    m_displays->clearScreenShare();
    m_controls->reset();
    if (m_ctx.connected) {
        m_ctx.connected = false;
        emit connectedChanged();
    }
    if (m_ctx.authenticated) {
        m_ctx.authenticated = false;
        emit authenticatedChanged();
    }
    m_dual->clearRestarts();
    koc::appLog(stderr, "[Disconnect] done\n");
}
