/*
 * Reaches a host through a provider's local tunnel: connect opens the tunnel, joins its loopback
 * port over TCP and writes the provider's line before returning. Teardown runs in reverse, TCP
 * first and then the tunnel.
 */
#include "session/overlay_transport.h"

namespace koc::crossnet {

OverlayTransport::~OverlayTransport() {
    tcp_.setOnData({});
    tcp_.setOnState({});
    close();
}

bool OverlayTransport::isConnected() {
    std::lock_guard lock(lock_);
    return tunnelOpen_ && tcp_.isConnected();
}

void OverlayTransport::closeTunnel() {
    std::lock_guard lock(lock_);
    // The open flag makes repeated calls harmless: the provider closes each opened tunnel once.
    if (tunnelOpen_ && provider_) provider_->closeTunnel(tunnelHandle_, tunnelFlag_);
    tunnelOpen_ = false;
    localPort_ = 0;
    tunnelHandle_ = 0;
}

int OverlayTransport::connect(const std::string& host, std::uint16_t port) {
    std::uint16_t localPort = 0;
    std::string line;
    {
        std::lock_guard lock(lock_);
        if (!provider_ || tunnelOpen_ || tcp_.isConnected()) return -1;
        host_ = host;
        port_ = port;
        std::uint64_t handle = 0;
        if (provider_->openTunnel(host, port, 8000, handle, localPort, line) != 0) return -1;
        tunnelHandle_ = handle;
        localPort_ = localPort;
        tunnelFlag_ = 1;
        tunnelOpen_ = true;
    }
    // Runs without lock_, because the failure paths call closeTunnel, which takes that
    // non-recursive mutex itself.
    if (tcp_.connect("127.0.0.1", localPort) != 0) {
        closeTunnel();
        return -1;
    }
    line.push_back('\n');
    // A short write counts as failure, since the tunnel needs the whole line first.
    if (tcp_.send(reinterpret_cast<const std::uint8_t*>(line.data()), line.size(), true) !=
        static_cast<int>(line.size())) {
        tcp_.close();
        closeTunnel();
        return -1;
    }
    return 0;
}

void OverlayTransport::close() {
    tcp_.close();
    closeTunnel();
}

}  // namespace koc::crossnet
