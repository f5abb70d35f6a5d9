// SessionViewModel: asking the device's user for a new receive folder. The request runs on
// m_receiveTargetThread over a file connection of its own and posts its result, stamped with
// the connect generation. GUI thread only, except the worker.
#include "base/log.h"
#include "files/file_channel.h"
#include "files/receive_worker.h"
#include "session/remote_session.h"
#include "ui/qt/sessionviewmodel.h"
#include "controller/transfers/interface.h"
#include "controller/paste/paste_feature.h"
#include "platform/thread_start.h"

bool SessionViewModel::reapReceiveTargetThread() {
    if (!m_receiveTargetThread.joinable()) return true;
    if (m_receiveTargetDone && !m_receiveTargetDone->load()) return false;
    m_receiveTargetThread.join();
    return true;
}

void SessionViewModel::changeReceiveTarget() {
    if (crossNetworkMode()) {
        setStatusText(QStringLiteral("File transfer is not available in cross-network sessions"), false);
        return;
    }
    if (m_receiveTargetBusy || m_paste->sending() || m_receivePhase == 1 ||
        m_receivePhase == 4 || m_receiveWorkerActive.load())
        return;
    if (!m_session || !m_ctx.authenticated.load() || m_transfers->token.isEmpty()) {
        m_paste->showFileNotice(QStringLiteral("receiveTargetNotConnected"));
        return;
    }
    // A worker of an earlier request that still winds down is not waited for here.
    if (!reapReceiveTargetThread()) return;
    m_receiveTargetBusy = true;
    const std::uint64_t request = ++m_receiveTargetRequest;
    emit receiveTargetBusyChanged();

    const std::string host = m_host.trimmed().toStdString();
    const std::uint16_t port = koc::receivePort(m_transfers->tokenPort, m_port.trimmed());
    const std::string secret = m_pairingCode.trimmed().toStdString();
    const std::string token = m_transfers->token.toStdString();
    const std::uint64_t connectGeneration = m_ctx.connectGeneration.load();
    auto channel = std::make_shared<koc::FileChannel>(m_transfers->timeouts);
    {
        std::lock_guard lock(m_transfers->channelMutex);
        m_transfers->targetChannel = channel;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        m_receiveTargetThread = koc::platform::startThread([this, host, port, secret, token, request, connectGeneration,
                                                            channel, done] {
            int result = channel->open(host, port, secret, token);
            std::string target;
            if (result == 0) result = channel->prepareTree("", true, &target, {}, false, false);
            channel->close();
            m_transfers->releaseTargetChannel(channel);
            m_ctx.post([this, request, connectGeneration, result, target] {
                if (!m_ctx.destroying.load()) onReceiveTargetResult(request, connectGeneration, result, target);
            });
            done->store(true);
        });
        m_receiveTargetDone = done;
    } catch (const std::system_error&) {
        // No worker: the request ends here with its notice, and the button is free again.
        m_transfers->releaseTargetChannel(channel);
        m_receiveTargetBusy = false;
        emit receiveTargetBusyChanged();
        m_paste->showFileNotice(QStringLiteral("receiveTargetUnavailable"));
    }
}

void SessionViewModel::onReceiveTargetResult(std::uint64_t request, std::uint64_t connectGeneration, int result,
                                             const std::string& target) {
    reapReceiveTargetThread();
    // A result of an older connection shows nothing, but the request it ended is over: the
    // flag would otherwise stay set and refuse every later request and offer. Only the
    // latest request's own result clears it: an older one's, posted before a reconnect and run
    // after a newer request started, would free the button while that request runs.
    if (request == m_receiveTargetRequest && m_receiveTargetBusy) {
        m_receiveTargetBusy = false;
        emit receiveTargetBusyChanged();
    }
    if (connectGeneration != m_ctx.connectGeneration.load()) return;
    switch (result) {
    case 0:
        m_paste->showFileNotice(QStringLiteral("receiveTargetChanged"), {QString::fromStdString(target)});
        break;
    case -2:
        m_paste->showFileNotice(QStringLiteral("receiveTargetCancelled"));
        break;
    case -3:
    case -4:
        m_paste->showFileNotice(QStringLiteral("receiveTargetTimeout"));
        break;
    case -9:
        m_paste->showFileNotice(QStringLiteral("receiveTargetPeerUnsupported"));
        break;
    case -11:
        break;  // cancelled with the connection: nothing to tell
    default:
        m_paste->showFileNotice(QStringLiteral("receiveTargetUnavailable"));
        break;
    }
}
