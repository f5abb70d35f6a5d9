#include "session/session_transport.h"

namespace koc::crossnet {
namespace {

// The control connection fails on its own within about 8 s of a dead link (the session's
// own silence limit covers a peer whose link still acknowledges); the file connections keep
// the kernel's defaults.
constexpr session::TcpLiveness kControlLiveness{.idleS = 4, .intervalS = 2, .count = 3, .userTimeoutMs = 8000};

}  // namespace

SessionTransport::SessionTransport() {
    tcp_.liveness = kControlLiveness;
    installRtcLogFilter();
    installForwarders(tcp_, kModeTcp);
    installForwarders(rtc_, kModeRtc);
    installForwarders(overlay_, kModeOverlay);
}

SessionTransport::~SessionTransport() {
    {
        // A reader that already copied a forwarder may still call it: the flag drops that event.
        std::lock_guard lock(lock_);
        destroying_ = true;
    }
    for (ITransport* inner : {static_cast<ITransport*>(&tcp_), static_cast<ITransport*>(&rtc_),
                              static_cast<ITransport*>(&overlay_)}) {
        inner->setOnData({});
        inner->setOnState({});
    }
    tcp_.close();
    rtc_.close();
    overlay_.close();
    std::lock_guard lock(lock_);
    onData_ = nullptr;
    onState_ = nullptr;
    // Members go in reverse order: overlay, rtc (joins its event thread), tcp.
}

void SessionTransport::installForwarders(ITransport& inner, int mode) {
    inner.setOnData([this, mode](const std::uint8_t* bytes, std::size_t length) {
        DataCallback callback;
        {
            std::lock_guard lock(lock_);
            if (destroying_ || modeOf(mode_) != mode) return;
            callback = onData_;
        }
        if (callback) callback(bytes, length);
    });
    inner.setOnState([this, mode](ConnState state) {
        StateCallback callback;
        {
            std::lock_guard lock(lock_);
            if (destroying_ || modeOf(mode_) != mode) return;
            callback = onState_;
        }
        if (callback) callback(state);
    });
}

ITransport& SessionTransport::selectedLocked() {
    switch (modeOf(mode_)) {
    case kModeTcp: return tcp_;
    case kModeOverlay: return overlay_;
    default: return rtc_;
    }
}

int SessionTransport::connect(const std::string& host, std::uint16_t port) {
    ITransport* selected;
    {
        std::lock_guard lock(lock_);
        if (connectInFlight_) return -1;
        connectInFlight_ = true;
        selected = &selectedLocked();
    }
    const int rc = selected->connect(host, port);
    std::lock_guard lock(lock_);
    connectInFlight_ = false;
    return rc;
}

void SessionTransport::close() {
    ITransport* selected;
    {
        std::lock_guard lock(lock_);
        selected = &selectedLocked();
    }
    selected->close();
}

int SessionTransport::send(const std::uint8_t* data, std::size_t length, bool flag) {
    ITransport* selected;
    {
        std::lock_guard lock(lock_);
        selected = &selectedLocked();
    }
    return selected->send(data, length, flag);
}

void SessionTransport::setOnData(DataCallback callback) {
    std::lock_guard lock(lock_);
    onData_ = std::move(callback);
}

void SessionTransport::setOnState(StateCallback callback) {
    std::lock_guard lock(lock_);
    onState_ = std::move(callback);
}

bool SessionTransport::isConnected() {
    std::lock_guard lock(lock_);
    return selectedLocked().isConnected();
}

std::uint8_t SessionTransport::kind() {
    std::lock_guard lock(lock_);
    return selectedLocked().kind();
}

}  // namespace koc::crossnet
