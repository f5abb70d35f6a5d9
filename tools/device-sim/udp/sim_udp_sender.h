#pragma once
// SimUdpSender: the simulated device's UDP media sender for one session. It cuts video and
// audio frames into sealed media-chunk datagrams (no FEC; one FEC group up to 64 data
// chunks; FEC blocks above; a short last data chunk), bundles audio with a redundant copy of
// the previous audio frame, marks abandoned frames, and answers the client's datagrams:
// heartbeat echoes, repairs (the named data chunks sealed again under new sequence numbers),
// repair-status replies (3 after a resend, 4 when the frame is no longer kept, 5 when it was
// never sent), and keeps the newest receiver report.
//
// Thread affinity: one thread at a time; the caller serialises.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "device-sim/udp/sim_udp_codec.h"

namespace koc::sim {

struct SimUdpMaterial {
    std::uint64_t sessionId = 0;
    Bytes32 token{};
    Bytes32 salt{};
    Bytes32 key{};  // simUdpKey(pairing code)
};

struct SimReceiverReport {
    std::uint32_t reportSeq = 0, delivered = 0, lost = 0, timeoutDrops = 0, gapDrops = 0, evictDrops = 0,
                  integrityDrops = 0, fecRecovered = 0, repairRequests = 0, srttMs = 0, rttVarMs = 0;
};

class SimUdpSender {
public:
    explicit SimUdpSender(const SimUdpMaterial& material);
    ~SimUdpSender();

    // parityPercent 0: no FEC. Otherwise ceil(D × percent / 100) parity chunks (at least 1) per
    // group or block of D data chunks, at most 255 shards in all.
    std::vector<Bytes> videoFrame(std::uint32_t frameId, std::uint64_t pts, const std::uint8_t* data, std::size_t size,
                                  unsigned parityPercent);
    // redundant: a bundle that also carries the previous audio frame when both fit in one chunk.
    std::vector<Bytes> audioFrame(std::uint32_t frameId, std::uint64_t pts, const std::uint8_t* data, std::size_t size,
                                  bool redundant);
    Bytes dropMarker(bool video, std::uint32_t frameId, std::uint64_t pts);

    // Answers one client datagram (heartbeat, repair, status request, receiver report);
    // nothing for anything else or a datagram that fails to open.
    // `authenticated` (optional) tells whether the datagram opened with this session's key and token.
    std::vector<Bytes> answer(const std::uint8_t* datagram, std::size_t length, bool* authenticated = nullptr);

    // Sealing of any plaintext, for tests that build their own datagrams.
    Bytes seal(std::uint8_t type, const std::uint8_t* plaintext, std::size_t length);
    Bytes sealWithSeq(std::uint8_t type, std::uint32_t seq, const std::uint8_t* plaintext, std::size_t length);
    // The plaintext of a media chunk, as videoFrame would seal it.
    Bytes chunkPlaintext(std::uint8_t kind, std::uint32_t frameId, std::uint16_t index, std::uint16_t count,
                         std::uint64_t pts, std::uint8_t flags, std::uint8_t k, std::uint32_t frameSize,
                         const std::uint8_t* payload, std::size_t length, std::uint16_t blockIndex = 0,
                         std::uint16_t blockCount = 0) const;

    const std::optional<SimReceiverReport>& lastReport() const { return lastReport_; }
    std::uint64_t chunksResent() const { return chunksResent_; }
    std::uint64_t repairRequestsSeen() const { return repairRequests_; }
    std::uint64_t statusRequestsSeen() const { return statusRequests_; }
    std::uint64_t heartbeatsSeen() const { return heartbeats_; }
    SimUdpCrypto& crypto() { return *crypto_; }
    const SimUdpMaterial& material() const { return material_; }

    static constexpr std::size_t kKeptFrames = 128;
    static constexpr std::size_t kSentRemembered = 4096;

private:
    struct KeptFrame {
        std::uint64_t pts = 0;
        bool blocked = false;
        std::vector<std::vector<Bytes>> groups;  // [block][shard] plaintexts; one group without blocks
        bool resent = false;
    };
    void keep(std::uint32_t frameId, KeptFrame&& frame);
    std::vector<Bytes> answerRepair(const Bytes& p);
    std::vector<Bytes> answerStatus(const Bytes& p);

    SimUdpMaterial material_;
    std::unique_ptr<SimUdpCrypto> crypto_;
    std::uint32_t seq_ = 1;
    std::map<std::uint32_t, KeptFrame> kept_;
    std::deque<std::uint32_t> keptOrder_;
    std::set<std::uint32_t> sentVideo_;  // the newest kSentRemembered ids sent
    std::deque<std::uint32_t> sentOrder_;
    Bytes previousAudio_;
    std::uint32_t previousAudioId_ = 0;
    std::uint64_t previousAudioPts_ = 0;
    std::optional<SimReceiverReport> lastReport_;
    std::uint64_t chunksResent_ = 0, repairRequests_ = 0, statusRequests_ = 0, heartbeats_ = 0;
};

}  // namespace koc::sim
