/*
 * Filters one received datagram and routes its plaintext. handleDatagram decrypts into the member
 * buffer plaintext_, and the routing below works on pointers into that buffer, so one datagram
 * must be finished before the next is handled. Media goes through handleMediaChunk into the video
 * or audio store. A frame that a store gives back reaches the events object through deliver,
 * either straight from ingestion or drained by deliverReleased. begin must run before datagrams of
 * a session can match its id and token.
 */
#include "udp/udp_receive_handler.h"

#include <cstring>

#include "udp/udp_chunk.h"

namespace koc::udp {

namespace {

// Compares only the first 8 bytes of the 32-byte token. The caller must have at least 8 readable
// bytes at `at`, which the length rule below ensures.
bool tokenMatches(const std::uint8_t* at, const UdpToken& token) {
    return std::memcmp(at, token.data(), kUdpTokenPrefixBytes) == 0;
}

// The type's length rule, on the whole datagram.
bool lengthFits(std::uint8_t type, std::size_t length) {
    // Cannot wrap below zero, because parsePacketHeader has already refused anything under 16
    // bytes.
    const std::size_t sealed = length - kUdpHeaderBytes;
    switch (static_cast<UdpPacketType>(type)) {
    // 16 header + 24 payload + 16 tag = 56; the repair-status reply is likewise 16 + 29 + 16 = 61.
    // The open-ended types get a minimum instead: 48 sealed bytes leave 32 of plaintext, and 44
    // leave 28.
    case UdpPacketType::HeartbeatEcho: return length == 56;
    case UdpPacketType::RepairStatusReply: return length == 61;
    case UdpPacketType::MediaChunk:
    case UdpPacketType::FileFramePiece: return sealed >= 48;
    case UdpPacketType::FileFrameAck: return sealed >= 44;
    default: return false;
    }
}

}  // namespace

UdpReceiveHandler::UdpReceiveHandler() = default;

// end() has to come first: it blanks session_ and turns status queries off, so running it later
// would undo the two lines that follow.
void UdpReceiveHandler::begin(const UdpReceiveSession& session) {
    end();
    session_ = session;
    video_.setStatusQueriesEnabled(session.frameRepair);
}

// Zeroes the counters too, so totals of a finished session must be read before this call.
void UdpReceiveHandler::end() {
    session_ = {};
    replay_.reset();
    video_.reset();
    audio_.reset();
    video_.setStatusQueriesEnabled(false);
    counters_.wrongSession = 0;
    counters_.decryptFailures = 0;
    counters_.replayRejected = 0;
    counters_.videoFramesDelivered = 0;
    counters_.audioFramesDelivered = 0;
    counters_.audioRedRecovered = 0;
}

UdpReceiveHandler::Result UdpReceiveHandler::handleDatagram(UdpCryptoSession& crypto, const std::uint8_t* d,
                                                            std::size_t length, std::uint64_t nowUs,
                                                            UdpReceiveEvents& events) {
    const auto header = parsePacketHeader(d, length);
    // The upper bound keeps the plaintext within plaintext_, which has 2048 bytes.
    if (!header || length > kUdpMaxDatagramBytes) return Result::Dropped;
    if (header->sessionId != session_.sessionId) {
        counters_.wrongSession.fetch_add(1, std::memory_order_relaxed);
        return Result::Dropped;
    }
    const std::uint8_t type = header->type;
    // Unhandled types leave here as Ignored, before the length rule, whose default case would turn
    // them into Dropped.
    switch (static_cast<UdpPacketType>(type)) {
    case UdpPacketType::MediaChunk:
    case UdpPacketType::HeartbeatEcho:
    case UdpPacketType::RepairStatusReply:
    case UdpPacketType::FileFramePiece:
    case UdpPacketType::FileFrameAck: break;
    default: return Result::Ignored;
    }
    if (!lengthFits(type, length)) return Result::Dropped;
    if (type == std::uint8_t(UdpPacketType::RepairStatusReply) && !session_.frameRepair) return Result::Dropped;
    // Only media chunks and echoes report the missing crypto session; the other accepted types are
    // plain drops.
    if (!crypto.ready()) {
        const bool ending = type == std::uint8_t(UdpPacketType::MediaChunk) ||
                            type == std::uint8_t(UdpPacketType::HeartbeatEcho);
        return ending ? Result::NoCrypto : Result::Dropped;
    }
    const std::size_t sealedLength = length - kUdpHeaderBytes;
    if (!crypto.open(header->seq, d, d + kUdpHeaderBytes, sealedLength, plaintext_)) {
        counters_.decryptFailures.fetch_add(1, std::memory_order_relaxed);
        return Result::Dropped;
    }
    // Checked after decryption, so a datagram that fails to open does not use up its sequence
    // number in the window.
    if (!replay_.accept(header->seq)) {
        counters_.replayRejected.fetch_add(1, std::memory_order_relaxed);
        return Result::Dropped;
    }
    const std::size_t plainLength = sealedLength - kUdpTagBytes;
    const std::uint8_t* p = plaintext_;
    if (type == std::uint8_t(UdpPacketType::MediaChunk)) {
        // Media plaintext starts with a kind byte, so its token prefix sits at bytes 1 to 8; the
        // other types carry it at bytes 0 to 7.
        if ((p[0] != kChunkKindVideo && p[0] != kChunkKindAudio) || !tokenMatches(p + 1, session_.token))
            return Result::Dropped;
        handleMediaChunk(p, plainLength, nowUs, events);
        // Returned even when handleMediaChunk discards the chunk: the result speaks for the
        // datagram's checks, not for its content.
        return Result::Authenticated;
    }
    if (!tokenMatches(p, session_.token)) return Result::Dropped;
    switch (static_cast<UdpPacketType>(type)) {
    case UdpPacketType::HeartbeatEcho:
        if (const auto sent = parseHeartbeatEcho(p, plainLength)) events.onHeartbeatEcho(*sent);
        break;
    case UdpPacketType::RepairStatusReply:
        if (const auto reply = parseRepairStatusReply(p, plainLength)) events.onRepairStatusReply(*reply);
        break;
    // The pointer refers to plaintext_, which the next opened datagram overwrites, so a receiver
    // that needs the bytes later must copy them.
    case UdpPacketType::FileFramePiece: events.onFileFramePiece(p, plainLength); break;
    case UdpPacketType::FileFrameAck: events.onFileFrameAck(p, plainLength); break;
    default: break;
    }
    return Result::Authenticated;
}

void UdpReceiveHandler::handleMediaChunk(const std::uint8_t* p, std::size_t length, std::uint64_t nowUs,
                                         UdpReceiveEvents& events) {
    const auto h = readChunkHeader(p, length);
    if (!h || !isValidChunkFlags(h->flags, h->reserved, h->kind)) return;
    const bool fec = h->flags & UdpChunkFlags::Fec;
    const bool marker = h->flags & UdpChunkFlags::DropMarker;
    // For FEC chunks k must lie in 1..chunkCount: with chunkCount 12, k = 10 passes while 0 and 13
    // are refused. Drop markers are exempt from this test.
    if (fec && !marker && (h->k == 0 || h->k > h->chunkCount || h->frameSize == 0)) return;
    const std::uint8_t* payload = p + h->headerBytes;
    const std::size_t payloadLength = length - h->headerBytes;

    ChunkInput in;
    in.frameId = h->frameId;
    in.chunkIndex = h->chunkIndex;
    in.chunkCount = h->chunkCount;
    in.pts = h->pts;
    in.payload = payload;
    in.length = payloadLength;
    in.fec = fec;
    in.k = h->k;
    in.frameSize = h->frameSize;
    in.dropMarker = marker;
    in.blocked = h->flags & UdpChunkFlags::Blocks;
    in.blockIndex = h->blockIndex;
    in.blockCount = h->blockCount;

    CompletedFrame released;
    if (h->kind == kChunkKindVideo) {
        const bool got = video_.ingestChunk(in, nowUs, released, true);
        // Drops are reported before any frame from this chunk is delivered, and also when the
        // chunk completes nothing.
        if (const DropEventSummary drops = video_.takeDropSummary(); !drops.empty()) events.onVideoDrops(drops);
        if (got) deliver(true, std::move(released), events);
        deliverReleased(true, events);
        return;
    }
    // A redundancy bundle must be a whole frame in a single chunk, so any FEC, marker or block
    // flag, or a chunk count other than 1, discards it.
    if (h->flags & UdpChunkFlags::AudioRed) {
        if (!session_.audioRedundancy || (h->flags & (UdpChunkFlags::Fec | UdpChunkFlags::DropMarker | UdpChunkFlags::Blocks)) ||
            h->k != 0 || h->frameSize != 0 || h->chunkCount != 1 || h->chunkIndex != 0)
            return;
        const auto bundle = parseAudioRedBundle(payload, payloadLength);
        if (!bundle) return;
        ChunkInput one;
        one.chunkCount = 1;
        // The redundant frame is offered before the primary, so the store can use it before it
        // sees the newer chunk's own frame id.
        if (bundle->hasRedundant) {
            one.frameId = bundle->redundantFrameId;
            one.pts = bundle->redundantPts;
            one.payload = bundle->redundant;
            one.length = bundle->redundantLength;
            if (audio_.ingestChunk(one, nowUs, released, false)) {
                // Ingestion may release a frame with another id; that one is still delivered but
                // does not count as recovered.
                if (released.frameId == bundle->redundantFrameId)
                    counters_.audioRedRecovered.fetch_add(1, std::memory_order_relaxed);
                deliver(false, std::move(released), events);
            }
        }
        // Reuses the same input: all four fields set for the redundant frame are overwritten, and
        // chunkCount stays 1.
        one.frameId = h->frameId;
        one.pts = h->pts;
        one.payload = bundle->primary;
        one.length = bundle->primaryLength;
        if (audio_.ingestChunk(one, nowUs, released, false)) deliver(false, std::move(released), events);
        deliverReleased(false, events);
        return;
    }
    if (audio_.ingestChunk(in, nowUs, released, false)) deliver(false, std::move(released), events);
    deliverReleased(false, events);
}

// Counts before handing over, so a counter read inside onFrame already includes this frame.
void UdpReceiveHandler::deliver(bool video, CompletedFrame&& frame, UdpReceiveEvents& events) {
    (video ? counters_.videoFramesDelivered : counters_.audioFramesDelivered).fetch_add(1, std::memory_order_relaxed);
    events.onFrame(video, std::move(frame));
}

// Drains through deliver, so these frames are counted like those released directly by ingestion.
void UdpReceiveHandler::deliverReleased(bool video, UdpReceiveEvents& events) {
    for (CompletedFrame& f : (video ? video_ : audio_).takeCompletedFrames()) deliver(video, std::move(f), events);
}

}  // namespace koc::udp
