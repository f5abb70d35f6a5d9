#pragma once
// SimDualDisplay: the simulated device's second display, streamed as stream 1 on a UDP
// endpoint of its own (another port than the main stream's). A peer whose stream-1
// UDP_ENABLE_REQ is granted gets a session of its own there (id, token, salt) and a live
// picture of its own: another reference colour than the main display's, and a marker that
// MMOVE and MCLICK with "s" 1 move (given in the display's size, drawn in the encoded one).
// IDRREQ with "stream" 1 asks that picture for a key frame; DUAL_STOP or the peer's end
// closes the session and stops the picture. The picture reaches the client from its first
// key frame after the client's first datagram told the endpoint where it is.
//
// Use: make it with std::make_shared, start() it, set it as the device's
// DualScreenOptions::media and attach() it to the device's server before that starts.
//
// Threads: hooks run on the peers' threads, each picture on its own pacing thread. `mutex_`
// guards the streams and the faults; a picture is always stopped outside it, because its
// pacing thread takes it.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "device-sim/peer_sources.h"
#include "device-sim/sim_dual_screen.h"
#include "device-sim/udp/sim_udp_endpoint.h"
#include "device-sim/video/live_video_source.h"

namespace koc::sim {

class DeviceSim;
class SimUdpService;

class SimDualDisplay final : public DualMediaSource, public std::enable_shared_from_this<SimDualDisplay> {
public:
    struct Config {
        std::string pairingCode;  // the stream key comes from it, as the main stream's does
        int width = 2560;         // the display as the client's input addresses it
        int height = 1440;
        // The encoded picture (its size, codec, rate); the reference block is green unless
        // set otherwise. HEVC only for clients that asked for it, as on the main stream.
        LiveVideoSource::Config video = defaultVideo();
        unsigned parityPercent = 20;
    };
    static LiveVideoSource::Config defaultVideo();

    explicit SimDualDisplay(Config config);
    ~SimDualDisplay() override;  // stops every picture and the endpoint
    SimDualDisplay(const SimDualDisplay&) = delete;
    SimDualDisplay& operator=(const SimDualDisplay&) = delete;

    // Binds the endpoint on `address`, an IPv4 address (port 0: any free port).
    [[nodiscard]] bool start(std::uint16_t port = 0, const std::string& address = "127.0.0.1");
    // Installs the hooks (they keep this object alive). `mainStream`, when given, is where
    // the main stream's salt is read for reuseMainStreamSalt; it must outlive the server.
    void attach(DeviceSim& sim, SimUdpService* mainStream = nullptr);

    // Faults.
    void withholdKeyFrames(bool on);     // only the frames between key frames are sent; requests still count
    void setSendsMedia(bool on);         // off: sessions are granted, no picture is ever sent
    void reuseMainStreamSalt(bool on);   // the grant repeats the peer's main-stream salt
    SimUdpEndpoint& endpoint() { return endpoint_; }  // loss, stall, reports

    // The peer's stream-1 session id, 0 when none is open.
    std::uint64_t sessionOf(std::uint64_t peerId) const;
    // The peer's picture, once its stream was granted; null on time-out.
    std::shared_ptr<LiveVideoSource> waitForSource(std::uint64_t peerId, std::chrono::milliseconds timeout);
    std::uint64_t framesSent() const;

    // DualMediaSource.
    std::uint16_t udpPort() const override { return endpoint_.port(); }
    int width() const override { return config_.width; }
    int height() const override { return config_.height; }
    int encodeWidth() const override { return config_.video.encoder.width; }
    int encodeHeight() const override { return config_.video.encoder.height; }
    Grant openStream(SimPeer& peer) override;
    void closeStream(std::uint64_t peerId) override;

private:
    struct Stream {
        std::uint64_t sessionId = 0;
        std::uint32_t nextFrameId = 1;
        bool waitingForKeyFrame = true;  // the client has none yet, or lost its address
        bool keyFrameAsked = false;
    };
    void onLine(SimPeer& peer, const session::ProtocolMessage& line);
    void startPicture(std::uint64_t peerId, std::uint64_t sessionId, bool hevc);
    // The picture's sender: false once the stream's session is gone, which ends the picture.
    bool deliver(std::uint64_t peerId, std::uint64_t sessionId, const std::vector<std::uint8_t>& records);

    const Config config_;
    SimUdpEndpoint endpoint_;
    SimUdpService* mainStream_ = nullptr;
    PeerSources<LiveVideoSource> pictures_;

    mutable std::mutex mutex_;  // guards everything below
    std::map<std::uint64_t, Stream> streams_;     // by peer id
    std::map<std::uint64_t, bool> wantsHevc_;     // by peer id, from its AUTH
    bool withholdKeyFrames_ = false;
    bool sendsMedia_ = true;
    bool reuseMainSalt_ = false;
    std::uint64_t framesSent_ = 0;
};

}  // namespace koc::sim
