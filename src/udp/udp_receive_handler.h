#pragma once
// UdpReceiveHandler: what happens to one received datagram on the channel's receive thread.
// It runs the opening checks in their order (header, session id, the type's length rule,
// decryption, replay window, token prefix), then hands the plaintext to its type: media
// chunks into the video or audio frame store (audio redundancy bundles included), echoes,
// repair-status replies and file-frame pieces to the events object. Completed frames leave
// through the events object in frame-id order.
//
// Thread affinity: one thread at a time (the receive thread); begin()/end() only while that
// thread is stopped. The counters are atomics so other threads may read them.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "udp/udp_crypto.h"
#include "udp/udp_frame_assembler.h"
#include "udp/udp_wire.h"

namespace koc::udp {

// Called on the handling thread, outside any lock of the handler (it has none).
class UdpReceiveEvents {
public:
    virtual ~UdpReceiveEvents() = default;
    // A frame released in order; `video` tells the store.
    virtual void onFrame(bool video, CompletedFrame&& frame) = 0;
    // Video drops since the last summary; never called with five zero counts.
    virtual void onVideoDrops(const DropEventSummary& /*summary*/) {}
    virtual void onHeartbeatEcho(std::uint64_t /*echoedSendMs*/) {}
    virtual void onRepairStatusReply(const RepairStatusReply& /*reply*/) {}
    // Plaintexts of types 11 and 12 after their token check.
    virtual void onFileFramePiece(const std::uint8_t* /*plaintext*/, std::size_t /*length*/) {}
    virtual void onFileFrameAck(const std::uint8_t* /*plaintext*/, std::size_t /*length*/) {}
};

struct UdpReceiveSession {
    std::uint64_t sessionId = 0;
    UdpToken token{};
    bool audioRedundancy = false;
    bool frameRepair = false;
};

class UdpReceiveHandler {
public:
    enum class Result {
        Dropped,        // failed a check (counted where the check counts)
        Ignored,        // a type the client does not handle
        Authenticated,  // passed every check and reached its handler
        NoCrypto,       // a media chunk or echo found no crypto session: the session is ending
    };

    UdpReceiveHandler();

    // Starts a session: stores its id, token and switches, and empties the replay window,
    // both stores and every counter.
    void begin(const UdpReceiveSession& session);
    void end();

    Result handleDatagram(UdpCryptoSession& crypto, const std::uint8_t* datagram, std::size_t length,
                          std::uint64_t nowUs, UdpReceiveEvents& events);
    // Hands every frame the store has released (after a sweep) to the events object.
    void deliverReleased(bool video, UdpReceiveEvents& events);

    UdpFrameAssembler& videoStore() { return video_; }
    UdpFrameAssembler& audioStore() { return audio_; }
    const UdpReceiveSession& session() const { return session_; }

    struct Counters {
        std::atomic<std::uint64_t> wrongSession{0};
        std::atomic<std::uint64_t> decryptFailures{0};
        std::atomic<std::uint64_t> replayRejected{0};
        std::atomic<std::uint64_t> videoFramesDelivered{0};
        std::atomic<std::uint64_t> audioFramesDelivered{0};
        std::atomic<std::uint64_t> audioRedRecovered{0};
    };
    const Counters& counters() const { return counters_; }

private:
    void handleMediaChunk(const std::uint8_t* plaintext, std::size_t length, std::uint64_t nowUs,
                          UdpReceiveEvents& events);
    void deliver(bool video, CompletedFrame&& frame, UdpReceiveEvents& events);

    UdpReceiveSession session_;
    UdpReplayWindow replay_;
    UdpFrameAssembler video_{220, 8};
    UdpFrameAssembler audio_{60, 64};
    Counters counters_;
    std::uint8_t plaintext_[kUdpMaxDatagramBytes];
};

}  // namespace koc::udp
