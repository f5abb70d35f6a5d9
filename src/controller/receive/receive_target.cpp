// ReceiveFeature: asking the device's user for a new receive folder. The request runs on
// targetThread_ over a file connection of its own and posts its result, stamped with
// the connect generation. GUI thread only, except the worker.
#include "base/log.h"
#include "files/file_channel.h"
#include "files/receive_worker.h"
#include "controller/context/controller_context.h"
#include "controller/receive/receive_feature.h"
#include "controller/paste/interface.h"
#include "controller/crossnet/interface.h"
#include "controller/transfers/interface.h"
#include "platform/thread_start.h"

namespace koc::controller {

bool ReceiveFeature::reapTargetThread() {
    if (!targetThread_.joinable()) return true;
    if (targetDone_ && !targetDone_->load()) return false;
    targetThread_.join();
    return true;
}

void ReceiveFeature::changeReceiveTarget() {
    if (crossnet_.crossNetworkMode()) {
        ctx_.setStatus(QStringLiteral("File transfer is not available in cross-network sessions"), false);
        return;
    }
    if (targetBusy_ || paste_.sending() || phase_ == 1 ||
        phase_ == 4 || workerActive_.load())
        return;
    if (!ctx_.session || !ctx_.authenticated.load() || transfers_.token.isEmpty()) {
        paste_.showFileNotice(QStringLiteral("receiveTargetNotConnected"));
        return;
    }
    // A worker of an earlier request that still winds down is not waited for here.
    if (!reapTargetThread()) return;
    targetBusy_ = true;
    const std::uint64_t request = ++targetRequest_;
    emit receiveTargetBusyChanged();

    const Needs::Endpoint endpoint = needs_.endpoint();
    const std::string host = endpoint.host.toStdString();
    const std::uint16_t port = koc::receivePort(transfers_.tokenPort, endpoint.port);
    const std::string secret = endpoint.pairingCode.toStdString();
    const std::string token = transfers_.token.toStdString();
    const std::uint64_t connectGeneration = ctx_.connectGeneration.load();
    auto channel = std::make_shared<koc::FileChannel>(transfers_.timeouts);
    {
        std::lock_guard lock(transfers_.channelMutex);
        transfers_.targetChannel = channel;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        targetThread_ = koc::platform::startThread([this, host, port, secret, token, request, connectGeneration,
                                                            channel, done] {
            koc::platform::nameThisThread("receive target");
            int result = channel->open(host, port, secret, token);
            std::string target;
            if (result == 0) result = channel->prepareTree("", true, &target, {}, false, false);
            channel->close();
            transfers_.releaseTargetChannel(channel);
            ctx_.post([this, request, connectGeneration, result, target] {
                if (!ctx_.destroying.load()) onReceiveTargetResult(request, connectGeneration, result, target);
            });
            done->store(true);
        });
        targetDone_ = done;
    } catch (const std::system_error&) {
        // No worker: the request ends here with its notice, and the button is free again.
        transfers_.releaseTargetChannel(channel);
        targetBusy_ = false;
        emit receiveTargetBusyChanged();
        paste_.showFileNotice(QStringLiteral("receiveTargetUnavailable"));
    }
}

void ReceiveFeature::onReceiveTargetResult(std::uint64_t request, std::uint64_t connectGeneration, int result,
                                             const std::string& target) {
    reapTargetThread();
    // A result of an older connection shows nothing, but the request it ended is over: the
    // flag would otherwise stay set and refuse every later request and offer. Only the
    // latest request's own result clears it: an older one's, posted before a reconnect and run
    // after a newer request started, would free the button while that request runs.
    if (request == targetRequest_ && targetBusy_) {
        targetBusy_ = false;
        emit receiveTargetBusyChanged();
    }
    if (connectGeneration != ctx_.connectGeneration.load()) return;
    switch (result) {
    case 0:
        paste_.showFileNotice(QStringLiteral("receiveTargetChanged"), {QString::fromStdString(target)});
        break;
    case -2:
        paste_.showFileNotice(QStringLiteral("receiveTargetCancelled"));
        break;
    case -3:
    case -4:
        paste_.showFileNotice(QStringLiteral("receiveTargetTimeout"));
        break;
    case -9:
        paste_.showFileNotice(QStringLiteral("receiveTargetPeerUnsupported"));
        break;
    case -11:
        break;  // cancelled with the connection: nothing to tell
    default:
        paste_.showFileNotice(QStringLiteral("receiveTargetUnavailable"));
        break;
    }
}

}  // namespace koc::controller
