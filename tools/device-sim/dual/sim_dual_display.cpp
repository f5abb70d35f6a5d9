/*
 * Streams a second display to each client that is granted one, over a UDP session separate from
 * the main stream. AUTH lines record whether a client wants HEVC; openStream() then opens the
 * session, registers it under the peer id and starts a picture, whose own thread passes every
 * encoded frame to deliver(). deliver() decides under mutex_ whether the frame is sent, dropped or
 * ends the picture. closeStream() undoes all of this and serves both a closed connection and a
 * repeated open.
 */
#include "device-sim/dual/sim_dual_display.h"

#include <cstdio>
#include <optional>

#include "base/json.h"
#include "device-sim/device_sim.h"
#include "device-sim/udp/service/sim_udp_service.h"
#include "device-sim/video/whole_frame_record.h"

namespace koc::sim {

LiveVideoSource::Config SimDualDisplay::defaultVideo() {
    LiveVideoSource::Config video;
    video.encoder.width = 640;
    video.encoder.height = 360;
    video.reference = kReferenceGreen;
    return video;
}

SimDualDisplay::SimDualDisplay(Config config) : config_(std::move(config)) {}

SimDualDisplay::~SimDualDisplay() {
    // Pictures go first, because their threads send through the endpoint until they have stopped.
    pictures_.stopAll();
    endpoint_.stop();
}

bool SimDualDisplay::start(std::uint16_t port, const std::string& address) { return endpoint_.start(port, address); }

void SimDualDisplay::attach(DeviceSim& sim, SimUdpService* mainStream) {
    mainStream_ = mainStream;
    // shared_from_this() throws unless a shared_ptr already owns this object.
    std::shared_ptr<SimDualDisplay> self = shared_from_this();
    sim.addLineHook([self](SimPeer& peer, const session::ProtocolMessage& line) { self->onLine(peer, line); });
    sim.addClosedHook([self](SimPeer& peer) {
        // Called before the lock below, since closeStream() takes mutex_ itself and the mutex is
        // not recursive.
        self->closeStream(peer.id());
        std::lock_guard lock(self->mutex_);
        self->wantsHevc_.erase(peer.id());
    });
}

void SimDualDisplay::withholdKeyFrames(bool on) {
    std::lock_guard lock(mutex_);
    withholdKeyFrames_ = on;
}

void SimDualDisplay::setSendsMedia(bool on) {
    std::lock_guard lock(mutex_);
    sendsMedia_ = on;
}

void SimDualDisplay::reuseMainStreamSalt(bool on) {
    std::lock_guard lock(mutex_);
    reuseMainSalt_ = on;
}

std::uint64_t SimDualDisplay::sessionOf(std::uint64_t peerId) const {
    std::lock_guard lock(mutex_);
    const auto it = streams_.find(peerId);
    return it == streams_.end() ? 0 : it->second.sessionId;
}

std::shared_ptr<LiveVideoSource> SimDualDisplay::waitForSource(std::uint64_t peerId, std::chrono::milliseconds timeout) {
    return pictures_.waitFor(peerId, timeout);
}

std::uint64_t SimDualDisplay::framesSent() const {
    std::lock_guard lock(mutex_);
    return framesSent_;
}

void SimDualDisplay::onLine(SimPeer& peer, const session::ProtocolMessage& line) {
    if (line.type == "AUTH") {
        // An AUTH without a codec compares unequal to "hevc" and so counts as H.264.
        const bool hevc = jsonString(line.payload, "codec") == std::optional<std::string>("hevc");
        std::lock_guard lock(mutex_);
        wantsHevc_[peer.id()] = hevc;
    } else if (line.type == "IDRREQ") {
        // A request that names no stream counts as stream 0, the main display, and is ignored
        // here.
        if (jsonInt64(line.payload, "stream").value_or(0) != 1) return;
        pictures_.with(peer.id(), [](LiveVideoSource& picture) { picture.requestKeyFrame(); });
    } else if (line.type == "MMOVE" || line.type == "MCLICK") {
        if (jsonInt64(line.payload, "s").value_or(0) != 1) return;
        const auto x = jsonNumberInt64(line.payload, "x");
        const auto y = jsonNumberInt64(line.payload, "y");
        // Valid points run from 0 to size minus one; others are dropped, not clamped, which also
        // keeps the scaled marker inside the picture.
        if (!x || !y || *x < 0 || *y < 0 || *x >= config_.width || *y >= config_.height) return;
        // The client points in the display's pixels; the picture is drawn at its encoded size.
        const int px = static_cast<int>(*x * config_.video.encoder.width / config_.width);
        // Multiplying before dividing keeps the precision. With the default sizes, y 1439 becomes
        // 1439 * 360 / 1440 = 359, the last encoded row.
        const int py = static_cast<int>(*y * config_.video.encoder.height / config_.height);
        pictures_.with(peer.id(), [px, py](LiveVideoSource& picture) { picture.setMarker(px, py); });
    }
}

DualMediaSource::Grant SimDualDisplay::openStream(SimPeer& peer) {
    // A repeated request replaces the peer's stream: the old picture and session end before new
    // ones begin.
    closeStream(peer.id());
    std::optional<Bytes32> salt;
    bool hevc = false;
    bool sendsMedia = true;
    {
        std::lock_guard lock(mutex_);
        // When the peer has no main-stream material, the salt stays unset even with this fault on.
        if (reuseMainSalt_ && mainStream_) {
            if (const auto main = mainStream_->endpoint().material(mainStream_->grantedSessionOf(peer.id())))
                salt = main->salt;
        }
        const auto wants = wantsHevc_.find(peer.id());
        // HEVC needs both the configured codec and the client's wish; if either is absent,
        // startPicture() falls back to H.264.
        hevc = config_.video.encoder.codec == SimCodec::Hevc && wants != wantsHevc_.end() && wants->second;
        sendsMedia = sendsMedia_;
    }
    const SimUdpMaterial material = endpoint_.openSession(simUdpKey(config_.pairingCode), salt);
    {
        std::lock_guard lock(mutex_);
        // Registered before the picture starts, because deliver() returns false for a session it
        // does not find and that would end the picture on its first frame.
        streams_[peer.id()] = Stream{material.sessionId};
    }
    if (sendsMedia) startPicture(peer.id(), material.sessionId, hevc);
    return Grant{material.sessionId, simHex(material.token), simHex(material.salt)};
}

void SimDualDisplay::closeStream(std::uint64_t peerId) {
    std::uint64_t sessionId = 0;
    {
        std::lock_guard lock(mutex_);
        const auto it = streams_.find(peerId);
        if (it != streams_.end()) {
            sessionId = it->second.sessionId;
            // Once the entry is gone, a frame still on its way gets false from deliver(). The
            // session is closed only after the picture has stopped, so nothing is being sent on it
            // by then.
            streams_.erase(it);
        }
    }
    pictures_.stopFor(peerId);
    if (sessionId != 0) endpoint_.closeSession(sessionId);
}

void SimDualDisplay::startPicture(std::uint64_t peerId, std::uint64_t sessionId, bool hevc) {
    pictures_.startFor(peerId, [&]() -> std::shared_ptr<LiveVideoSource> {
        LiveVideoSource::Config video = config_.video;
        // deliver() parses whole-frame records, so this framing overrides whatever the
        // configuration holds.
        video.framing = LiveVideoSource::Framing::WholeFrames;
        if (!hevc) video.encoder.codec = SimCodec::H264;
        auto picture = std::make_shared<LiveVideoSource>(video);
        // The hooks hold this object while the server runs, and every picture stops before
        // the object goes, so the sender never outlives it.
        if (!picture->start([this, peerId, sessionId](const std::vector<std::uint8_t>& records) {
                return deliver(peerId, sessionId, records);
            })) {
            std::fprintf(stderr, "[DeviceSim] no second display for peer %llu: %s\n",
                         static_cast<unsigned long long>(peerId), picture->error().c_str());
            return nullptr;
        }
        return picture;
    });
}

bool SimDualDisplay::deliver(std::uint64_t peerId, std::uint64_t sessionId, const std::vector<std::uint8_t>& records) {
    const std::optional<WholeFrameView> frame = readWholeFrameRecord(records);
    // True means "carry on": a record that is not a whole frame is skipped without ending the
    // picture.
    if (!frame) return true;
    const bool keyFrame = holdsKeyFrame(frame->data, frame->size);
    bool askKeyFrame = false;
    {
        std::lock_guard lock(mutex_);
        const auto it = streams_.find(peerId);
        // The session id is compared as well as the peer, so a picture left from an earlier stream
        // cannot send into its successor.
        if (it == streams_.end() || it->second.sessionId != sessionId) return false;
        Stream& stream = it->second;
        if (keyFrame && withholdKeyFrames_) return true;
        if (!endpoint_.clientKnown(sessionId)) {
            // Frames are dropped while the endpoint does not know the client, so what it gets
            // later must start at a key frame again.
            stream.waitingForKeyFrame = true;
            return true;
        }
        // A device that withholds its key frames still sends the frames between them.
        if (stream.waitingForKeyFrame && !keyFrame && !withholdKeyFrames_) {
            // The client could not decode this: ask the picture for a starting point, once.
            askKeyFrame = !stream.keyFrameAsked;
            // Remembered until a frame is sent, so a run of undecodable frames causes one request
            // and not one per frame.
            stream.keyFrameAsked = true;
        } else {
            stream.waitingForKeyFrame = false;
            stream.keyFrameAsked = false;
            // Only frames that are sent take an id: if two frames are dropped while waiting, the
            // key frame after them still goes out as frame 1.
            endpoint_.sendVideo(sessionId, stream.nextFrameId++, frame->ptsUs, frame->data, frame->size,
                                config_.parityPercent);
            ++framesSent_;
        }
    }
    // Asked after mutex_ is released, so the lock is not held while calling into the picture.
    if (askKeyFrame)
        if (auto picture = pictures_.get(peerId)) picture->requestKeyFrame();
    return true;
}

}  // namespace koc::sim
