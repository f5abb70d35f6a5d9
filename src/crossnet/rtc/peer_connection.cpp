/*
 * Forwards the public peer connection calls to a shared PeerCore, which holds the descriptions,
 * states and callbacks. Getters return copies taken under the core's `mutex_`, and callback
 * setters store their function under the same lock. Closing, channel creation and setting
 * descriptions are passed on without locking here. The selected pair is read from the ICE agent
 * instead of the core's fields.
 */
#include "crossnet/rtc/peer_connection.h"

#include <stdexcept>

#include "crossnet/rtc/peer_core.h"

namespace koc::rtc {

PeerConnection::PeerConnection(const Configuration& config) {
    // The certificate comes first because the core takes it over; on failure the constructor
    // throws before a core exists, and the destructor then does not run.
    auto certificate = Certificate::generate();
    if (!certificate)
        throw std::runtime_error("Certificate generation failed");
    core_ = std::make_shared<PeerCore>(config, std::move(certificate));
}

PeerConnection::~PeerConnection() {
    // The core is shared and may outlive this object, so it is closed and its worker stopped
    // explicitly, not left to the last reference.
    core_->close();
    core_->worker->stop();
}

void PeerConnection::close() { core_->close(); }

std::shared_ptr<DataChannel> PeerConnection::createDataChannel(std::string label, DataChannelInit init) {
    return core_->createDataChannel(std::move(label), std::move(init));
}

void PeerConnection::setLocalDescription(Description::Type type) { core_->setLocalDescription(type); }
void PeerConnection::setRemoteDescription(const Description& description) { core_->setRemoteDescription(description); }

std::optional<Description> PeerConnection::localDescription() const {
    std::lock_guard lock(core_->mutex_);
    return core_->local;
}

std::optional<Description> PeerConnection::remoteDescription() const {
    std::lock_guard lock(core_->mutex_);
    return core_->remote;
}

bool PeerConnection::getSelectedCandidatePair(Candidate* local, Candidate* remote) {
    auto ice = core_->currentIce();
    // Filled first so that the caller's objects stay untouched when there is no transport or no
    // selected pair; either pointer may be null.
    Candidate l, r;
    if (!ice || !ice->agent().selectedPair(l, r))
        return false;
    if (local)
        *local = l;
    if (remote)
        *remote = r;
    return true;
}

PeerConnection::State PeerConnection::state() const {
    std::lock_guard lock(core_->mutex_);
    return core_->state;
}
PeerConnection::IceState PeerConnection::iceState() const {
    std::lock_guard lock(core_->mutex_);
    return core_->iceState;
}
PeerConnection::GatheringState PeerConnection::gatheringState() const {
    std::lock_guard lock(core_->mutex_);
    return core_->gatheringState;
}

// There is one slot per event: registering again replaces the earlier callback.
void PeerConnection::onStateChange(std::function<void(State)> callback) {
    std::lock_guard lock(core_->mutex_);
    core_->onStateChange = std::move(callback);
}
void PeerConnection::onIceStateChange(std::function<void(IceState)> callback) {
    std::lock_guard lock(core_->mutex_);
    core_->onIceStateChange = std::move(callback);
}
void PeerConnection::onGatheringStateChange(std::function<void(GatheringState)> callback) {
    std::lock_guard lock(core_->mutex_);
    core_->onGatheringStateChange = std::move(callback);
}
void PeerConnection::onLocalCandidate(std::function<void(Candidate)> callback) {
    std::lock_guard lock(core_->mutex_);
    core_->onLocalCandidate = std::move(callback);
}
void PeerConnection::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) {
    std::lock_guard lock(core_->mutex_);
    core_->onDataChannel = std::move(callback);
}

}  // namespace koc::rtc
