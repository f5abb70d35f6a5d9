/*
 * Decides, frame by frame, whether a peer's video leaves by UDP or stays on its control session.
 * An enable request opens an endpoint session and stores it in peers_; route() then keeps frames
 * on TCP until the endpoint has learned the client's address and a key frame comes by. A disable
 * request, notifyTcp() or a closed connection drops the entry, which by itself sends later frames
 * back to TCP. The endpoint is called with mutex_ held, so its own lock is always the inner one.
 */
#include "device-sim/udp/service/sim_udp_service.h"

#include <cerrno>
#include <cstdlib>

#include "base/json.h"
#include "device-sim/device_sim.h"
#include "device-sim/sim_peer.h"
#include "device-sim/video/sim_video_service.h"
#include "device-sim/video/whole_frame_record.h"

namespace koc::sim {

SimUdpService::SimUdpService(std::string pairingCode) : pairingCode_(std::move(pairingCode)) {}

SimUdpService::~SimUdpService() { stop(); }

void SimUdpService::stop() { endpoint_.stop(); }

// Read once per enable request, so a change affects later requests and leaves sessions already
// granted as they are.
void SimUdpService::setAckMode(AckMode mode) {
    std::lock_guard lock(mutex_);
    ackMode_ = mode;
}

void SimUdpService::setRecoveryStatusGrant(bool on) {
    std::lock_guard lock(mutex_);
    grantRecoveryStatus_ = on;
}

// An entry exists from the grant on, so this works before the video has moved to UDP. The result
// is otherwise that of sendLine.
bool SimUdpService::sendRecoveryStatus(std::uint64_t peerId, const std::string& state, std::int64_t requestId) {
    SimPeer* peer = nullptr;
    {
        std::lock_guard lock(mutex_);
        const auto it = peers_.find(peerId);
        if (it == peers_.end()) return false;
        peer = it->second.peer;
    }
    return peer->sendLine("RECOVERY_STATUS",
                          "{\"state\":" + jsonQuoted(state) + ",\"requestId\":" + std::to_string(requestId) + "}");
}

// Not range-checked here, unlike the value from SET_UDP_TUNE. The next frame routed to UDP uses
// it.
void SimUdpService::setParityPercent(unsigned percent) {
    std::lock_guard lock(mutex_);
    parity_ = percent;
}

std::uint64_t SimUdpService::sessionOf(std::uint64_t peerId) const {
    std::lock_guard lock(mutex_);
    const auto it = peers_.find(peerId);
    // The condition groups as (no entry or not on UDP), so a session that is granted but still
    // waiting for its key frame reads as 0 here and as its id in grantedSessionOf().
    return it == peers_.end() || !it->second.onUdp ? 0 : it->second.sessionId;
}

std::uint64_t SimUdpService::grantedSessionOf(std::uint64_t peerId) const {
    std::lock_guard lock(mutex_);
    const auto it = peers_.find(peerId);
    return it == peers_.end() ? 0 : it->second.sessionId;
}

unsigned SimUdpService::parityPercent() const {
    std::lock_guard lock(mutex_);
    return parity_;
}

std::uint64_t SimUdpService::tunesHandled() const {
    std::lock_guard lock(mutex_);
    return tunesHandled_;
}

std::uint64_t SimUdpService::udpFramesSent() const {
    std::lock_guard lock(mutex_);
    return framesSent_;
}

// The hooks capture this, so the service has to outlive their use by the simulator and the video
// service.
void SimUdpService::attach(DeviceSim& sim, SimVideoService& video) {
    video_ = &video;
    // On the listener's address too: the client sends its datagrams to the host it connected to.
    sim.setPortClaim([this, &sim](std::uint16_t port) { return endpoint_.start(port, sim.config().bindAddress); });
    // The router's result picks the path: true means the record was taken for UDP, false leaves it
    // to the control session.
    video.setRouter([this](SimPeer& peer, const std::vector<std::uint8_t>& records) { return route(peer, records); });
    sim.addLineHook([this](SimPeer& peer, const session::ProtocolMessage& line) {
        // A request without "stream" counts as stream 0; one for another stream gets no answer
        // from this hook.
        if (line.type == "UDP_ENABLE_REQ" && jsonInt64(line.payload, "stream").value_or(0) == 0) {
            onEnableRequest(peer, line.payload);
        } else if (line.type == "UDP_DISABLE_REQ") {
            toTcp(peer.id());
        } else if (line.type == "SET_UDP_TUNE") {
            // The parity share of the video frames; out-of-range values leave it as it is.
            const auto fec = jsonInt64(line.payload, "fecPercent");
            std::lock_guard lock(mutex_);
            if (fec && *fec >= 0 && *fec <= 100) parity_ = unsigned(*fec);
            ++tunesHandled_;
        }
    });
    // Removes the entry together with its SimPeer pointer, which must not stay in the map once the
    // peer is gone. Unlike toTcp() it asks for no key frame, as nobody is left to watch.
    sim.addClosedHook([this](SimPeer& peer) {
        std::lock_guard lock(mutex_);
        const auto it = peers_.find(peer.id());
        if (it == peers_.end()) return;
        endpoint_.closeSession(it->second.sessionId);
        peers_.erase(it);
    });
}

// Grants a session, or replaces the one the peer has. A request without an attemptId is ignored,
// since the acknowledgement has to name the attempt it answers.
void SimUdpService::onEnableRequest(SimPeer& peer, const std::string& body) {
    const auto attempt = jsonString(body, "attemptId");
    if (!attempt) return;
    AckMode mode;
    bool recoveryStatus;
    {
        std::lock_guard lock(mutex_);
        mode = ackMode_;
        recoveryStatus = grantRecoveryStatus_ && jsonInt64(body, "recoveryStatus").value_or(0) == 1;
    }
    // Returns before a session is opened, so one granted earlier stays in use.
    if (mode == AckMode::Silent) return;
    const SimUdpMaterial m = endpoint_.openSession(simUdpKey(pairingCode_));
    {
        std::lock_guard lock(mutex_);
        PeerState& s = peers_[peer.id()];
        // A new entry holds id 0, meaning no session to close. On a repeated request the old
        // session goes and the video waits for a key frame again, but nextFrameId keeps counting.
        if (s.sessionId) endpoint_.closeSession(s.sessionId);
        s.sessionId = m.sessionId;
        s.onUdp = false;
        s.keyFrameAsked = false;
        s.peer = &peer;
    }
    std::string token = simHex(m.token);
    if (mode == AckMode::BadToken) token.pop_back();
    std::string attemptId = *attempt;
    if (mode == AckMode::Stale) {
        // Another attempt's id: a well-formed number one above the client's (never 0).
        char* end = nullptr;
        errno = 0;
        const unsigned long long id = std::strtoull(attempt->c_str(), &end, 10);
        // "41" becomes "42". Text that is not a number, a value too large for 64 bits and the
        // largest 64-bit value, whose successor wraps to 0, become "1".
        attemptId = std::to_string(errno == 0 && *end == 0 && id + 1 != 0 ? id + 1 : 1);
    }
    // The session id is sent as a quoted decimal string, so its full 64 bits survive a JSON reader
    // that holds numbers as doubles.
    peer.sendLine("UDP_ENABLE_ACK", "{\"sessionId\":\"" + std::to_string(m.sessionId) + "\",\"token\":\"" + token +
                                        "\",\"salt\":\"" + simHex(m.salt) + "\",\"attemptId\":\"" + attemptId +
                                        "\",\"audioRed\":1,\"frameRepair\":1,\"recoveryStatus\":" +
                                        (recoveryStatus ? "1}" : "0}"));
}

void SimUdpService::toTcp(std::uint64_t peerId) {
    std::lock_guard lock(mutex_);
    const auto it = peers_.find(peerId);
    if (it == peers_.end()) return;
    endpoint_.closeSession(it->second.sessionId);
    peers_.erase(it);
    // The client needs a key frame to start decoding on the new path; without one it would wait
    // for the next that happens to come.
    if (video_)
        if (auto source = video_->sourceFor(peerId)) source->requestKeyFrame();
}

// Peers are collected first because toTcp() locks mutex_ itself and erases from peers_, which
// would deadlock and break the loop if done inside it. Peers with a grant but still on TCP are
// left alone and keep their session.
void SimUdpService::notifyTcp() {
    std::vector<std::pair<std::uint64_t, SimPeer*>> moved;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, s] : peers_)
            if (s.onUdp) moved.emplace_back(id, s.peer);
    }
    for (auto& [id, peer] : moved) {
        peer->sendLine("MEDIA_CHANNEL_NOTIFY", "{\"channel\":\"tcp\"}");
        toTcp(id);
    }
}

// For a new session whose client address is known, delta, delta, key gives false, false, true: the
// first delta asks for the key frame, and the key frame is the first to travel on UDP.
bool SimUdpService::route(SimPeer& peer, const std::vector<std::uint8_t>& records) {
    const std::optional<WholeFrameView> frame = readWholeFrameRecord(records);
    if (!frame) return false;
    std::lock_guard lock(mutex_);
    const auto it = peers_.find(peer.id());
    if (it == peers_.end() || !endpoint_.clientKnown(it->second.sessionId)) return false;
    PeerState& s = it->second;
    if (!s.onUdp) {
        // The picture moves at a key frame, asked for once the client's address is known:
        // one sent earlier would reach it on TCP.
        if (!holdsKeyFrame(frame->data, frame->size)) {
            if (!s.keyFrameAsked && video_)
                if (auto source = video_->sourceFor(peer.id())) source->requestKeyFrame();
            // Keeps the following delta frames from asking again; a new grant clears it.
            s.keyFrameAsked = true;
            return false;
        }
        s.onUdp = true;
    }
    // The endpoint's result is not used: a frame it refuses, as during a stall, still counts as
    // sent and is not repeated on TCP.
    endpoint_.sendVideo(s.sessionId, s.nextFrameId++, frame->ptsUs, frame->data, frame->size, parity_);
    ++framesSent_;
    return true;
}

}  // namespace koc::sim
