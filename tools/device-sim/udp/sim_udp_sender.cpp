/*
 * Turns frames into sealed datagrams for one session and answers what its client sends. Frames are
 * cut at 1200 bytes, laid out by chunkPlaintext and sealed; video plaintexts are also stored for
 * later, audio ones are not. answer() opens an incoming datagram, checks the token and passes
 * repair and status requests on, and those seal stored plaintexts again. One sequence counter runs
 * through media, echoes and replies. Datagrams are returned to the caller, not sent.
 */
#include "device-sim/udp/sim_udp_sender.h"

#include <algorithm>
#include <cstring>

namespace koc::sim {

namespace {

constexpr std::size_t kChunk = 1200;
constexpr std::size_t kBlockData = 64;
constexpr std::uint8_t kMedia = 1, kHeartbeat = 4, kEcho = 5, kReport = 6, kRepair = 8, kStatusRequest = 9,
                       kStatusReply = 10;
constexpr std::uint8_t kFlagFec = 1, kFlagMarker = 2, kFlagBlocks = 4, kFlagRed = 8;

// Rounds up: 10 chunks at 25 percent give (250 + 99) / 100 = 3. The cap keeps data plus parity
// within 255 shards, so 64 chunks at 400 percent get 191, not 256. Callers pass at most 64 chunks;
// above 255 the unsigned subtraction would wrap.
std::size_t parityFor(std::size_t dataChunks, unsigned percent) {
    if (percent == 0) return 0;
    const std::size_t p = std::max<std::size_t>(1, (dataChunks * percent + 99) / 100);
    return std::min(p, 255 - dataChunks);
}

// Data shards of `count` chunks starting at `from`, each zero-padded to 1200 bytes.
std::vector<Bytes> paddedShards(const std::uint8_t* data, std::size_t size, std::size_t from, std::size_t count) {
    std::vector<Bytes> shards;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = (from + i) * kChunk;
        // Parity is computed over shards of equal length, so a short last chunk is filled with
        // zeros here although videoFrame sends it short.
        Bytes s(kChunk, 0);
        if (at < size) std::memcpy(s.data(), data + at, std::min(kChunk, size - at));
        shards.push_back(std::move(s));
    }
    return shards;
}

}  // namespace

SimUdpSender::SimUdpSender(const SimUdpMaterial& material)
    : material_(material), crypto_(std::make_unique<SimUdpCrypto>(material.key, material.salt)) {}

SimUdpSender::~SimUdpSender() = default;

Bytes SimUdpSender::sealWithSeq(std::uint8_t type, std::uint32_t seq, const std::uint8_t* plaintext, std::size_t length) {
    return crypto_->seal(type, seq, material_.sessionId, plaintext, length);
}

Bytes SimUdpSender::seal(std::uint8_t type, const std::uint8_t* plaintext, std::size_t length) {
    return sealWithSeq(type, seq_++, plaintext, length);
}

// Byte offsets: kind 0, token 1, frame id 9, index 13, count 15, pts 17, flags 25, k 26, frame
// size 27, a zero at 31, then the block fields if kFlagBlocks is set. The payload starts at 32, or
// at 36 with blocks. answerStatus reads bytes 25 and 26 directly, so the layout can't change here
// alone.
Bytes SimUdpSender::chunkPlaintext(std::uint8_t kind, std::uint32_t frameId, std::uint16_t index, std::uint16_t count,
                                   std::uint64_t pts, std::uint8_t flags, std::uint8_t k, std::uint32_t frameSize,
                                   const std::uint8_t* payload, std::size_t length, std::uint16_t blockIndex,
                                   std::uint16_t blockCount) const {
    Bytes p{kind};
    p.insert(p.end(), material_.token.begin(), material_.token.begin() + 8);
    putLe(p, frameId, 4);
    putLe(p, index, 2);
    putLe(p, count, 2);
    putLe(p, pts, 8);
    p.push_back(flags);
    p.push_back(k);
    putLe(p, frameSize, 4);
    p.push_back(0);
    if (flags & kFlagBlocks) {
        putLe(p, blockIndex, 2);
        putLe(p, blockCount, 2);
    }
    if (length) p.insert(p.end(), payload, payload + length);
    return p;
}

// The queue gains an id only when the map does, so both hold the same ids. An id that is still
// kept retains its first content; beyond 128 frames the earliest inserted one goes.
void SimUdpSender::keep(std::uint32_t frameId, KeptFrame&& frame) {
    if (kept_.emplace(frameId, std::move(frame)).second) keptOrder_.push_back(frameId);
    while (keptOrder_.size() > kKeptFrames) {
        kept_.erase(keptOrder_.front());
        keptOrder_.pop_front();
    }
}

std::vector<Bytes> SimUdpSender::videoFrame(std::uint32_t frameId, std::uint64_t pts, const std::uint8_t* data,
                                            std::size_t size, unsigned parityPercent) {
    // An empty frame still yields one chunk, without payload. 3000 bytes make (3000 + 1199) / 1200
    // = 3 chunks, the last of 600 bytes.
    const std::size_t d = std::max<std::size_t>(1, (size + kChunk - 1) / kChunk);
    KeptFrame kept;
    kept.pts = pts;
    const std::uint32_t frameSize = std::uint32_t(size);
    auto dataChunk = [&](std::size_t chunk) {
        const std::size_t at = chunk * kChunk;
        return std::pair(data + std::min(at, size), at < size ? std::min(kChunk, size - at) : std::size_t(0));
    };
    if (parityPercent == 0) {
        std::vector<Bytes> group;
        for (std::size_t i = 0; i < d; ++i) {
            auto [bytes, n] = dataChunk(i);
            group.push_back(chunkPlaintext(1, frameId, std::uint16_t(i), std::uint16_t(d), pts, 0, 0, frameSize, bytes, n));
        }
        kept.groups.push_back(std::move(group));
    } else if (d <= kBlockData) {
        const std::size_t p = parityFor(d, parityPercent);
        const std::uint16_t count = std::uint16_t(d + p);
        std::vector<Bytes> group;
        for (std::size_t i = 0; i < d; ++i) {
            auto [bytes, n] = dataChunk(i);
            group.push_back(chunkPlaintext(1, frameId, std::uint16_t(i), count, pts, kFlagFec, std::uint8_t(d), frameSize,
                                           bytes, n));
        }
        const auto parity = simParity(paddedShards(data, size, 0, d), p);
        for (std::size_t c = 0; c < p; ++c)
            group.push_back(chunkPlaintext(1, frameId, std::uint16_t(d + c), count, pts, kFlagFec, std::uint8_t(d),
                                           frameSize, parity[c].data(), kChunk));
        kept.groups.push_back(std::move(group));
    } else {
        kept.blocked = true;
        const std::size_t blocks = (d + kBlockData - 1) / kBlockData;
        for (std::size_t b = 0; b < blocks; ++b) {
            // Index, count and k start afresh in each block, and the block index tells equal chunk
            // indexes apart. With d = 150 the blocks hold 64, 64 and 22 data chunks.
            const std::size_t k = std::min(kBlockData, d - kBlockData * b);
            const std::size_t p = parityFor(k, parityPercent);
            const std::uint16_t count = std::uint16_t(k + p);
            std::vector<Bytes> group;
            for (std::size_t i = 0; i < k; ++i) {
                auto [bytes, n] = dataChunk(kBlockData * b + i);
                group.push_back(chunkPlaintext(1, frameId, std::uint16_t(i), count, pts, kFlagFec | kFlagBlocks,
                                               std::uint8_t(k), frameSize, bytes, n, std::uint16_t(b),
                                               std::uint16_t(blocks)));
            }
            const auto parity = simParity(paddedShards(data, size, kBlockData * b, k), p);
            for (std::size_t c = 0; c < p; ++c)
                group.push_back(chunkPlaintext(1, frameId, std::uint16_t(k + c), count, pts, kFlagFec | kFlagBlocks,
                                               std::uint8_t(k), frameSize, parity[c].data(), kChunk, std::uint16_t(b),
                                               std::uint16_t(blocks)));
            kept.groups.push_back(std::move(group));
        }
    }
    std::vector<Bytes> out;
    for (const auto& group : kept.groups)
        for (const Bytes& p : group) out.push_back(seal(kMedia, p.data(), p.size()));
    // Ids are remembered longer than plaintexts (4096 against 128), which lets answerStatus tell
    // an evicted frame from one it has no record of.
    if (sentVideo_.insert(frameId).second) sentOrder_.push_back(frameId);
    while (sentOrder_.size() > kSentRemembered) {
        sentVideo_.erase(sentOrder_.front());
        sentOrder_.pop_front();
    }
    keep(frameId, std::move(kept));
    return out;
}

std::vector<Bytes> SimUdpSender::audioFrame(std::uint32_t frameId, std::uint64_t pts, const std::uint8_t* data,
                                            std::size_t size, bool redundant) {
    std::vector<Bytes> out;
    // The bundle header takes 20 bytes (1 + 1 + 2 + 2 + 2 + 4 + 8), which leaves 1180 for audio.
    // An empty or larger frame goes out in plain chunks even when redundant is set.
    if (redundant && size > 0 && size <= kChunk - 20) {
        // 700 bytes now and 500 before exceed 1180, so the copy is left out and its size, id and
        // pts are written as zero. Id 0 stands for no previous frame, so a frame with that id is
        // not copied.
        const bool withCopy = !previousAudio_.empty() && previousAudioId_ != 0 && size + previousAudio_.size() <= kChunk - 20;
        Bytes bundle{1, std::uint8_t(withCopy ? 1 : 0)};
        putLe(bundle, size, 2);
        putLe(bundle, withCopy ? previousAudio_.size() : 0, 2);
        putLe(bundle, 0, 2);
        putLe(bundle, withCopy ? previousAudioId_ : 0, 4);
        putLe(bundle, withCopy ? previousAudioPts_ : 0, 8);
        bundle.insert(bundle.end(), data, data + size);
        if (withCopy) bundle.insert(bundle.end(), previousAudio_.begin(), previousAudio_.end());
        const Bytes p = chunkPlaintext(2, frameId, 0, 1, pts, kFlagRed, 0, 0, bundle.data(), bundle.size());
        out.push_back(seal(kMedia, p.data(), p.size()));
    } else {
        const std::size_t d = std::max<std::size_t>(1, (size + kChunk - 1) / kChunk);
        for (std::size_t i = 0; i < d; ++i) {
            const std::size_t at = i * kChunk, n = at < size ? std::min(kChunk, size - at) : 0;
            const Bytes p = chunkPlaintext(2, frameId, std::uint16_t(i), std::uint16_t(d), pts, 0, 0, std::uint32_t(size),
                                           data + std::min(at, size), n);
            out.push_back(seal(kMedia, p.data(), p.size()));
        }
    }
    // Done last because the bundle above needs the older frame, and on both paths so that the next
    // bundle carries its direct predecessor.
    previousAudio_.assign(data, data + size);
    previousAudioId_ = frameId;
    previousAudioPts_ = pts;
    return out;
}

// A marker has no payload and touches neither kept_ nor sentVideo_, so a video frame announced
// only this way is answered with state 5.
Bytes SimUdpSender::dropMarker(bool video, std::uint32_t frameId, std::uint64_t pts) {
    const Bytes p = chunkPlaintext(video ? 1 : 2, frameId, 0, 1, pts, kFlagMarker, 0, 0, nullptr, 0);
    return seal(kMedia, p.data(), p.size());
}

std::vector<Bytes> SimUdpSender::answer(const std::uint8_t* d, std::size_t length, bool* authenticated) {
    if (authenticated) *authenticated = false;
    if (length < 16 || d[0] != 'K' || d[1] != 'U' || d[2] != 2 || getLe(d + 8, 8) != material_.sessionId) return {};
    Bytes p;
    if (!crypto_->open(d, length, p) || p.size() < 8 || !std::equal(p.begin(), p.begin() + 8, material_.token.begin()))
        return {};
    // Set before the type is looked at: a datagram of unknown type or wrong size still counts as
    // authenticated, though it gets no answer.
    if (authenticated) *authenticated = true;
    switch (d[3]) {
    case kHeartbeat: {
        if (p.size() != 24) return {};
        ++heartbeats_;
        return {seal(kEcho, p.data(), p.size())};
    }
    case kReport: {
        // 8 token bytes and 11 fields of 4 bytes make 52. The order of the array below is the
        // order on the wire.
        if (p.size() != 52) return {};
        SimReceiverReport r;
        std::uint32_t* fields[] = {&r.reportSeq,      &r.delivered,    &r.lost,         &r.timeoutDrops,
                                   &r.gapDrops,       &r.evictDrops,   &r.integrityDrops, &r.fecRecovered,
                                   &r.repairRequests, &r.srttMs,       &r.rttVarMs};
        for (std::size_t i = 0; i < std::size(fields); ++i) *fields[i] = std::uint32_t(getLe(p.data() + 8 + 4 * i, 4));
        lastReport_ = r;
        return {};
    }
    case kRepair: return answerRepair(p);
    case kStatusRequest: return answerStatus(p);
    default: return {};
    }
}

// The frame id is at byte 8, the number of entries at 12, and 4-byte entries start at 16, so 3
// entries need exactly 28 bytes. A request for a frame no longer kept is counted but gets no
// answer.
std::vector<Bytes> SimUdpSender::answerRepair(const Bytes& p) {
    if (p.size() < 16) return {};
    const std::size_t n = p[12];
    if (n == 0 || n > 32 || p.size() != 16 + 4 * n) return {};
    ++repairRequests_;
    const auto it = kept_.find(std::uint32_t(getLe(p.data() + 8, 4)));
    if (it == kept_.end()) return {};
    KeptFrame& f = it->second;
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t first = std::uint16_t(getLe(p.data() + 16 + 4 * i, 2));
        const std::uint16_t second = std::uint16_t(getLe(p.data() + 18 + 4 * i, 2));
        const std::size_t group = f.blocked ? first : 0;
        // The first value is the block index in a blocked frame and must be 0xFFFF otherwise. An
        // entry that doesn't fit is skipped and the others are still served. Parity chunks can be
        // named too, as they follow the data in the group.
        if ((f.blocked == (first == 0xFFFF)) || group >= f.groups.size() || second >= f.groups[group].size()) continue;
        const Bytes& chunk = f.groups[group][second];
        out.push_back(seal(kMedia, chunk.data(), chunk.size()));
        ++chunksResent_;
    }
    if (!out.empty()) f.resent = true;
    return out;
}

std::vector<Bytes> SimUdpSender::answerStatus(const Bytes& p) {
    if (p.size() != 21) return {};
    ++statusRequests_;
    const std::uint32_t requestId = std::uint32_t(getLe(p.data() + 8, 4));
    const std::uint32_t frameId = std::uint32_t(getLe(p.data() + 12, 4));
    std::vector<Bytes> out;
    std::uint8_t state;
    std::uint64_t pts = 0;
    if (const auto it = kept_.find(frameId); it != kept_.end()) {
        // The client is missing it: send every data chunk again, then say so.
        KeptFrame& f = it->second;
        for (const auto& group : f.groups) {
            // Byte 25 holds the flags and byte 26 the data count. With FEC only the first k
            // plaintexts are data; without it that byte is 0, so the whole group is taken.
            const std::size_t k = group.empty() ? 0 : (group[0][25] & kFlagFec ? group[0][26] : group.size());
            for (std::size_t i = 0; i < k && i < group.size(); ++i) {
                out.push_back(seal(kMedia, group[i].data(), group[i].size()));
                ++chunksResent_;
            }
        }
        f.resent = true;
        state = 3;
        pts = f.pts;
    } else {
        state = sentVideo_.count(frameId) ? 4 : 5;
    }
    Bytes reply(p.begin(), p.begin() + 8);
    putLe(reply, requestId, 4);
    reply.push_back(state);
    putLe(reply, frameId, 4);
    putLe(reply, pts, 8);
    putLe(reply, 0, 4);
    // The reply goes behind the resent chunks, so state 3 follows the data it speaks of. For
    // states 4 and 5 pts stays 0.
    out.push_back(seal(kStatusReply, reply.data(), reply.size()));
    return out;
}

}  // namespace koc::sim
