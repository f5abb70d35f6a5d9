/*
 * Rebuilds video frames from datagram chunks that may be lost, repeated or out of order, and hands
 * them out in serial id order. ingestChunk validates a chunk, moves the id window, and stores the
 * payload in a plain chunk frame or a frame of FEC blocks. A frame ends once, either completed
 * into completed_ or dropped into dropped_. finish then advances nextUnfinished_, and release
 * walks nextRelease_ over both sets to fill ready_. The state has no lock here, so callers must
 * serialise the calls, and reset starts a new stream.
 */
#include "udp/udp_frame_assembler.h"

#include <algorithm>
#include <cstring>

#include "udp/fec.h"
#include "udp/udp_chunk.h"

namespace koc::udp {

namespace {

constexpr std::size_t kSlot = kChunkPayloadBytes;
constexpr std::uint32_t kBlockDataShards = 64;
constexpr std::size_t kBlockBytes = kBlockDataShards * kSlot;  // 76,800
constexpr std::uint32_t kMaxFrameBytes = 1u << 24;
constexpr std::uint32_t kMaxChunksPerFrame = 13982;  // ceil(2^24 / 1200)
constexpr std::size_t kRecentIds = 256;
constexpr std::size_t kMaxOutcomes = 256;
constexpr std::size_t kMaxDropRecords = 8;
constexpr std::size_t kMaxMissingListed = 8;

// Signed distance from b to a that survives wrap-around: serial(2, 0xFFFFFFFF) is 3. The sign is
// meaningful while the two ids are less than 2^31 apart.
std::int32_t serial(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }
std::int64_t toMs(std::uint64_t us) { return static_cast<std::int64_t>(us / 1000); }
std::uint16_t sat16(std::uint64_t v) { return v > 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(v); }
std::uint32_t dataChunksOf(std::uint32_t frameSize) { return (frameSize + kSlot - 1) / kSlot; }

}  // namespace

// The code is the index into the table, so the order of the words must follow the numeric values
// of FrameDropReason. Codes from 6 up give "?".
const char* frameDropReasonWord(std::uint8_t code) {
    static const char* const words[] = {"timeout", "gap", "marker", "evict", "hdr", "fecfail"};
    return code < 6 ? words[code] : "?";
}

// Sizes the page table without allocating pages; cell() creates each on first use. 100 cells make
// two pages, of 64 and 36 cells. The assertion keeps one page equal to one full block, which the
// single copy in storeShard depends on.
void UdpFrameAssembler::CellPages::reset(std::size_t cells) {
    static_assert(kCellsPerPage == kBlockDataShards);
    cells_ = cells;
    pages_.clear();
    pages_.resize((cells + kCellsPerPage - 1) / kCellsPerPage);
}

// The last page holds just the remaining cells: with 100 cells, page 1 is 36 × 1200 = 43,200
// bytes. The page index must be within the table, or the subtraction wraps.
std::size_t UdpFrameAssembler::CellPages::pageBytes(std::size_t page) const {
    return std::min(kCellsPerPage, cells_ - page * kCellsPerPage) * kSlot;
}

// make_unique zeroes the new page, which gives short chunks their padding. Cells of one page are
// contiguous, and the pointer stays valid until the next reset.
std::uint8_t* UdpFrameAssembler::CellPages::cell(std::size_t i) {
    std::unique_ptr<std::uint8_t[]>& page = pages_[i / kCellsPerPage];
    if (!page) page = std::make_unique<std::uint8_t[]>(pageBytes(i / kCellsPerPage));
    return page.get() + (i % kCellsPerPage) * kSlot;
}

// Appends the first n bytes in cell order. A page that was not allocated contributes zeros, so
// later bytes keep their offsets. For n = 80,000, page 0 gives 76,800 bytes and page 1 gives
// 3,200.
void UdpFrameAssembler::CellPages::appendTo(std::vector<std::uint8_t>& out, std::size_t n) const {
    out.reserve(out.size() + n);
    for (std::size_t p = 0; p < pages_.size() && n > 0; ++p) {
        const std::size_t take = std::min(n, pageBytes(p));
        if (pages_[p]) out.insert(out.end(), pages_[p].get(), pages_[p].get() + take);
        else out.resize(out.size() + take);
        n -= take;
    }
}

// Buffers for fecRecover: every data cell (a missing one is rebuilt in place) and the parity
// cells received; a missing parity cell is never read, so it takes no page.
std::vector<std::uint8_t*> UdpFrameAssembler::shardPointers(Slots& s) {
    std::vector<std::uint8_t*> shards(s.count, nullptr);
    for (std::uint16_t j = 0; j < s.count; ++j)
        if (j < s.k || s.received[j]) shards[j] = s.bytes.cell(j);
    return shards;
}

// dataCount is the number of data cells and is 0 for a frame without FEC, which has no data/parity
// split. The flags start false, and receivedCount must stay equal to the number of true ones.
void UdpFrameAssembler::Slots::allocate(std::uint16_t n, std::uint16_t dataCount) {
    count = n;
    k = dataCount;
    receivedCount = 0;
    lengths.assign(n, 0);
    bytes.reset(n);
    received.reset(new bool[n]());
    diag = {};
}

// A limit of 0 or above 8 becomes 8. The limit must be at least 1, because the eviction loops run
// while the count has reached it and take the first entry of a map that must not be empty.
UdpFrameAssembler::UdpFrameAssembler(std::int64_t minFrameWaitMs, std::size_t maxFramesInFlight)
    : minFrameWaitMs_(minFrameWaitMs),
      maxFramesInFlight_(maxFramesInFlight == 0 || maxFramesInFlight > 8 ? 8 : maxFramesInFlight) {}

UdpFrameAssembler::~UdpFrameAssembler() = default;

// Every set keyed by frame id except the records and the ready queue.
void UdpFrameAssembler::clearIdBookkeeping() {
    missing_.clear();
    recentFinished_.clear();
    finishedAhead_.clear();
    recentFecFrames_.clear();
    recentSingleChunkVideo_.clear();
    dropped_.clear();
    outcomes_.clear();
    outcomeOrder_.clear();
    completed_.clear();
    candidates_.clear();
    queried_.clear();
    queriedWithData_.clear();
    statusDeadline_.clear();
}

// Unlike reanchor, this also discards finished frames still waiting in ready_, the drop records
// and the counters. With haveHighest_ false, the next valid chunk anchors the window at its own
// id.
void UdpFrameAssembler::reset() {
    chunkFrames_.clear();
    blockFrames_.clear();
    ready_.clear();
    clearIdBookkeeping();
    dropRecords_.clear();
    counters_ = {};
    summary_ = {};
    highest_ = 0;
    haveHighest_ = false;
    nextUnfinished_ = nextRelease_ = 1;
    rttBaseMs_ = -1;
}

UdpFrameAssembler::Sizes UdpFrameAssembler::sizes() const {
    return {chunkFrames_.size(),   blockFrames_.size(), missing_.size(),  recentFinished_.size(),
            finishedAhead_.size(), outcomes_.size(),    completed_.size(), dropped_.size(),
            ready_.size(),         candidates_.size(),  queried_.size()};
}

// Runs before any state changes, because the storing code indexes blocks, cells and flags without
// further bounds checks. It also ties the sizes in the header to each other, so that a frame's
// length cannot exceed its data cells.
bool UdpFrameAssembler::checkChunk(const ChunkInput& c) {
    if (c.chunkCount == 0 || c.chunkIndex >= c.chunkCount) return false;
    if (c.length > 0 && c.payload == nullptr) return false;
    if (c.length > kSlot) return false;
    const bool shortChunk = c.length < kSlot;
    if (c.blocked) {
        if (c.blockCount == 0 || c.frameSize < 1 || c.frameSize > kMaxFrameBytes) return false;
        // Block layout follows from the frame size alone. 100,000 bytes give d = 84 data chunks
        // and so 2 blocks, with k = 64 for block 0 and k = 20 for block 1. The blockIndex test
        // must precede the computation of k, whose unsigned subtraction would otherwise wrap.
        const std::uint32_t d = dataChunksOf(c.frameSize);
        if (c.blockCount != (d + kBlockDataShards - 1) / kBlockDataShards || c.blockIndex >= c.blockCount) return false;
        const std::uint32_t k = std::min<std::uint32_t>(d - kBlockDataShards * c.blockIndex, kBlockDataShards);
        if (c.k != k || k == 0 || c.chunkCount < k || c.chunkCount > 255) return false;
        if (c.fec && c.chunkCount == k) return false;
        // A chunk below 1200 bytes is accepted at two places: the last data chunk of the last
        // block, or the last chunk of any block. Elsewhere it would leave a hole of zeros inside
        // the frame.
        if (shortChunk && !((c.blockIndex == c.blockCount - 1 && c.chunkIndex == k - 1) ||
                            c.chunkIndex == c.chunkCount - 1))
            return false;
        return true;
    }
    if (c.chunkCount > kMaxChunksPerFrame) return false;
    if (shortChunk && !(c.chunkIndex == c.chunkCount - 1 || (c.fec && c.chunkIndex + 1 == c.k))) return false;
    // frameSize must fit in the k data cells, since completion cuts the payload to frameSize and
    // would otherwise run into parity cells.
    if (c.fec && (c.k < 1 || c.k > 255 || c.k > c.chunkCount || c.frameSize == 0 ||
                  c.frameSize > std::uint32_t(c.k) * kSlot))
        return false;
    return true;
}

// Hands over at most one frame per call. When a release frees several, the rest stay queued for
// later calls or for takeCompletedFrames.
bool UdpFrameAssembler::popReady(CompletedFrame& out) {
    if (ready_.empty()) return false;
    out = std::move(ready_.front());
    ready_.pop_front();
    return true;
}

// Both sets are needed: recentFinished_ keeps a bounded number of ids, while finishedAhead_ holds
// those finished beyond a gap until nextUnfinished_ reaches them.
bool UdpFrameAssembler::isFinished(std::uint32_t frameId) const {
    return recentFinished_.count(frameId) || finishedAhead_.count(frameId);
}

bool UdpFrameAssembler::isTracked(std::uint32_t frameId) const {
    return missing_.count(frameId) || chunkFrames_.count(frameId) || blockFrames_.count(frameId);
}

// Delivery starts at this id. Chunks of earlier ids then fall behind nextUnfinished_ and count as
// late.
void UdpFrameAssembler::anchor(std::uint32_t frameId) {
    nextUnfinished_ = nextRelease_ = highest_ = frameId;
    haveHighest_ = true;
}

void UdpFrameAssembler::reanchor(std::uint64_t nowUs) {
    // Every frame in progress and every placeholder ends once; then all ids up to the highest
    // are finished and the release moves what completed into the ready queue in order.
    ++counters_.reanchors;
    // The ids are copied first because dropFrame erases from the maps being walked.
    std::vector<std::uint32_t> ids;
    for (const auto& [id, f] : chunkFrames_) ids.push_back(id);
    for (const auto& [id, f] : blockFrames_) ids.push_back(id);
    for (std::uint32_t id : ids) {
        dropFrame(id, FrameDropReason::Timeout, nowUs, false);
        ++counters_.partTO;
    }
    ids.clear();
    // Read after the first pass on purpose: dropFrame has removed the placeholders of the frames
    // in progress, so an id present in both places is not dropped twice.
    for (const auto& [id, noticed] : missing_) ids.push_back(id);
    std::sort(ids.begin(), ids.end(), SerialLess{});
    for (std::uint32_t id : ids) {
        dropFrame(id, FrameDropReason::Gap, nowUs, false);
        ++counters_.gapTO;
        ++counters_.fullyLost;
    }
    // Must come before the bookkeeping is cleared, which empties completed_ and dropped_. Frames
    // moved to ready_ here survive the re-anchoring.
    release(nowUs);
    clearIdBookkeeping();
    haveHighest_ = false;
}

// Holds at most 8 distinct ids; further ones are ignored until some are removed.
void UdpFrameAssembler::queueCandidate(std::uint32_t frameId) {
    if (candidates_.size() >= 8) return;
    if (std::find(candidates_.begin(), candidates_.end(), frameId) != candidates_.end()) return;
    candidates_.push_back(frameId);
}

void UdpFrameAssembler::noteMissing(std::uint32_t frameId, std::int64_t nowMs, bool single) {
    if (missing_.count(frameId)) return;  // an existing placeholder keeps its noticed time
    // With the placeholder table full, the id is given up at once, so that it cannot hold back
    // later frames. The release is left to a later step because the caller is still walking the
    // gap.
    if (missing_.size() >= kMaxPlaceholders) {
        dropFrame(frameId, FrameDropReason::Gap, nowMs * 1000, false);
        ++counters_.gapTO;
        ++counters_.fullyLost;
        return;
    }
    missing_.emplace(frameId, nowMs);
    if (single && statusQueries_) queueCandidate(frameId);
}

// Splits late chunks by how their frame ended. An id with no stored outcome, such as one pushed
// out of the bounded table, counts as settled. A failed repair also adds to the separate late
// total.
void UdpFrameAssembler::countLate(std::uint32_t frameId) {
    ++counters_.lateChunks;
    const auto it = outcomes_.find(frameId);
    const FrameOutcome o = it == outcomes_.end() ? FrameOutcome::Settled : it->second;
    switch (o) {
    case FrameOutcome::Settled: ++counters_.lateSettled; break;
    case FrameOutcome::TimedOut: ++counters_.lateTimeout; break;
    case FrameOutcome::Marked: ++counters_.lateMarker; break;
    case FrameOutcome::RepairFailed:
        ++counters_.lateRepair;
        ++counters_.late;
        break;
    }
}

// True means out holds the next frame in release order, which can have another id than this chunk.
// False covers rejected and duplicate chunks as well as chunks that made nothing ready. Some of
// those exits skip popReady, so a queued frame can wait for a later call.
bool UdpFrameAssembler::ingestChunk(const ChunkInput& c, std::uint64_t nowUs, CompletedFrame& out, bool isVideo) {
    if (!checkChunk(c)) return false;
    const std::int64_t nowMs = toMs(nowUs);
    const std::uint32_t id = c.frameId;

    // Tested before the gap loop below, which bounds that loop to kReanchorAhead steps when an id
    // jumps far ahead.
    if (haveHighest_ && (serial(id, highest_) > std::int32_t(kReanchorAhead) ||
                         serial(id, nextUnfinished_) > std::int32_t(kReanchorSpan) ||
                         serial(id, nextUnfinished_) < -std::int32_t(kReanchorBehind)))
        reanchor(nowUs);

    if (!haveHighest_) {
        anchor(id);
    } else {
        const std::int32_t d = serial(id, highest_);
        // Each skipped id gets a placeholder unless it has already finished. With highest_ 10 and
        // id 12, just 11 is missing, d is 2, and it may become a status query candidate. With id
        // 14, ids 11 to 13 are noted but not queued here.
        if (d > 0) {
            for (std::uint32_t m = highest_ + 1; m != id; ++m)
                if (!recentFinished_.count(m)) noteMissing(m, nowMs, d == 2);
            highest_ = id;
        } else if (!c.dropMarker && !isTracked(id) && isFinished(id)) {
            // Surplus chunks are normal after completion, as any k chunks complete an FEC frame
            // and the others still arrive. These and repeats of a single-chunk video frame are
            // ignored without counting as late.
            if ((isVideo && c.chunkCount == 1 && c.chunkIndex == 0 && recentSingleChunkVideo_.count(id)) ||
                recentFecFrames_.count(id))
                return false;
            countLate(id);
            return false;
        }
        // Catches ids behind the window that the test above let through, such as drop markers and
        // ids no longer remembered as finished. Storing them would build a frame that release has
        // already passed.
        if (serial(id, nextUnfinished_) < 0) {
            countLate(id);
            return popReady(out);
        }
    }

    // A marker ends an unfinished frame even if no chunk of it was seen, which can free later
    // completed frames at once. For a finished id it just clears the repair state.
    if (c.dropMarker) {
        ++counters_.marker;
        if (isFinished(id)) {
            removeRepairBookkeeping(id);
        } else {
            dropFrame(id, FrameDropReason::Marker, nowUs);
        }
        return popReady(out);
    }

    if (c.blocked) {
        if (chunkFrames_.count(id)) {
            dropFrame(id, FrameDropReason::Header, nowUs);
            return popReady(out);
        }
        auto it = blockFrames_.find(id);
        if (it == blockFrames_.end()) {
            // Block frames have their own limit and also share the overall one with chunk frames.
            // Under the shared limit a chunk frame goes first, and a block frame goes when no
            // chunk frame exists.
            for (;;) {
                if (blockFrames_.size() >= kMaxBlockFrames)
                    evictOldest(true, nowUs);
                else if (chunkFrames_.size() + blockFrames_.size() >= maxFramesInFlight_)
                    evictOldest(chunkFrames_.empty(), nowUs);
                else
                    break;
            }
            BlockFrame f;
            f.blockCount = c.blockCount;
            f.pts = c.pts;
            f.frameSize = c.frameSize;
            f.firstChunkMs = f.lastChunkMs = nowMs;
            f.timing.firstChunkUs = f.timing.reassembledUs = nowUs;
            f.timing.chunksExpected = sat16(dataChunksOf(c.frameSize));
            f.frame.reset(dataChunksOf(c.frameSize));
            f.blocks.resize(c.blockCount);
            it = blockFrames_.emplace(id, std::move(f)).first;
            // Marks a queried id whose data has now begun to arrive; settleQueriedCompletion reads
            // the mark to count partialOK.
            if (queried_.count(id)) queriedWithData_.insert(id);
        } else if (it->second.blockCount != c.blockCount || it->second.frameSize != c.frameSize ||
                   it->second.pts != c.pts) {
            dropFrame(id, FrameDropReason::Header, nowUs);
            return popReady(out);
        }
        FecBlock& b = it->second.blocks[c.blockIndex];
        // The first chunk of a block fixes its shard count and k. A later chunk that disagrees
        // drops the whole frame, since its index would refer to a different layout.
        if (!b.started) {
            b.started = true;
            b.cells.allocate(c.chunkCount, c.k);
        } else if (b.cells.count != c.chunkCount || b.cells.k != c.k) {
            dropFrame(id, FrameDropReason::Header, nowUs);
            return popReady(out);
        }
        // The done test matters beyond duplicates: a finished block has released its pages, so
        // storing into it would index an empty page table.
        if (b.done || b.cells.received[c.chunkIndex]) return false;
        storeShard(it->second, id, c, nowUs);
        return popReady(out);
    }

    if (blockFrames_.count(id)) {
        // One id never holds two records: a chunk without blocks contradicts the block frame.
        dropFrame(id, FrameDropReason::Header, nowUs);
        return popReady(out);
    }
    auto it = chunkFrames_.find(id);
    if (it == chunkFrames_.end()) {
        while (chunkFrames_.size() >= maxFramesInFlight_) evictOldest(false, nowUs);
        // The first chunk replaces the placeholder. A queried id keeps its repair state, so that
        // its completion can still be counted as an answer to the query.
        if (!queried_.count(id)) removeRepairBookkeeping(id);
        ChunkFrame f;
        f.pts = c.pts;
        f.fec = c.fec;
        f.headerK = c.k;
        f.frameSize = c.frameSize;
        f.firstChunkMs = f.lastChunkMs = nowMs;
        f.timing.firstChunkUs = f.timing.reassembledUs = nowUs;
        f.timing.chunksExpected = c.chunkCount;
        f.cells.allocate(c.chunkCount, c.fec ? c.k : 0);
        it = chunkFrames_.emplace(id, std::move(f)).first;
        if (queried_.count(id)) queriedWithData_.insert(id);
    } else {
        const ChunkFrame& f = it->second;
        if (f.cells.count != c.chunkCount || f.fec != c.fec || f.headerK != c.k ||
            f.frameSize != c.frameSize) {
            dropFrame(id, FrameDropReason::Header, nowUs);
            return popReady(out);
        }
    }
    // Counting a duplicate would raise receivedCount without filling a cell and could complete the
    // frame with a hole in it.
    if (it->second.cells.received[c.chunkIndex]) return false;
    storeChunk(it->second, id, c, nowUs);
    return popReady(out);
}

// The chunk must already be validated and not yet received. Reaching the threshold hands over to
// completeChunkFrame, which removes the frame from the map, so f must not be used after that call.
void UdpFrameAssembler::storeChunk(ChunkFrame& f, std::uint32_t frameId, const ChunkInput& c, std::uint64_t nowUs) {
    Slots& s = f.cells;
    const std::uint16_t i = c.chunkIndex;
    f.timing.chunksStored = sat16(std::uint64_t(f.timing.chunksStored) + 1);
    std::uint8_t* slot = s.bytes.cell(i);
    if (c.length) std::memcpy(slot, c.payload, c.length);
    s.lengths[i] = static_cast<std::uint16_t>(c.length);
    // Slots start zeroed, so a short last data chunk is already zero-padded.
    s.received[i] = true;
    ++s.receivedCount;
    s.diag.highestIndex = std::max(s.diag.highestIndex, i);
    s.diag.seen = true;
    // tail records that the end of the data was reached: with FEC, the last data chunk or any
    // parity; without FEC, the last chunk.
    if (f.fec) {
        if (i >= s.k) s.diag.parity = true;
        if (i + 1 == s.k || i >= s.k) s.diag.tail = true;
    } else if (i + 1 == s.count) {
        s.diag.tail = true;
    }
    f.lastChunkMs = toMs(nowUs);
    f.timing.lastChunkUs = nowUs;
    // With FEC any k of the count chunks suffice, so k = 10 and count = 12 tolerate two losses.
    // Without FEC every chunk is needed.
    if (s.receivedCount >= (f.fec ? s.k : s.count)) {
        f.timing.reassembledUs = nowUs;
        completeChunkFrame(frameId, nowUs);
    }
}

void UdpFrameAssembler::completeChunkFrame(std::uint32_t frameId, std::uint64_t nowUs) {
    // Taking the node out keeps the buffers alive for the copy below while the id leaves the map.
    auto node = chunkFrames_.extract(frameId);
    ChunkFrame& f = node.mapped();
    Slots& s = f.cells;
    std::size_t size;
    if (!f.fec) {
        // All chunks but the last are full: three chunks with a last one of 500 bytes give 2 ×
        // 1200 + 500 = 2900.
        size = kSlot * (s.count - 1) + s.lengths[s.count - 1];
    } else {
        std::uint64_t dataHere = 0;
        for (std::uint16_t j = 0; j < s.k; ++j) dataHere += s.received[j];
        const std::vector<std::uint8_t*> shards = shardPointers(s);
        if (!fecRecover(shards.data(), s.k, s.count - s.k, s.received.get())) {
            // Put back so that dropFrame can still describe the frame in its drop record.
            chunkFrames_.insert(std::move(node));
            dropFrame(frameId, FrameDropReason::FecFail, nowUs);
            return;
        }
        // frameSize removes the zero padding of the last data cell; with k = 3 and frameSize 2900,
        // 700 bytes of padding are cut.
        size = std::min<std::size_t>(std::size_t(s.count) * kSlot, f.frameSize);
        if (dataHere < s.k) {
            ++counters_.fecRec;
            f.timing.fecRecovered = 1;
        }
        insertKeepLargest(recentFecFrames_, frameId, kRecentIds);
    }
    settleQueriedCompletion(frameId);
    CompletedFrame done;
    done.pts = f.pts;
    done.frameId = frameId;
    s.bytes.appendTo(done.payload, size);
    done.timing = f.timing;
    done.timing.pts = f.pts;
    done.timing.frameId = frameId;
    const bool singleVideo = !f.fec && s.count == 1;
    // The frame must be in completed_ before release runs, which otherwise stops at this id.
    completed_.emplace(frameId, std::move(done));
    if (singleVideo) insertKeepLargest(recentSingleChunkVideo_, frameId, kRecentIds);
    finish(frameId);
    release(nowUs);
}

// Stores one shard and, once its block has k of them, recovers the block and copies its data into
// the frame. Both a failed recovery and the last block remove the frame from its map, so f, b and
// s are dead after either call.
void UdpFrameAssembler::storeShard(BlockFrame& f, std::uint32_t frameId, const ChunkInput& c, std::uint64_t nowUs) {
    FecBlock& b = f.blocks[c.blockIndex];
    Slots& s = b.cells;
    const std::uint16_t i = c.chunkIndex;
    std::uint8_t* slot = s.bytes.cell(i);
    if (c.length) std::memcpy(slot, c.payload, c.length);
    s.lengths[i] = static_cast<std::uint16_t>(c.length);
    s.received[i] = true;
    ++s.receivedCount;
    f.timing.chunksStored = sat16(std::uint64_t(f.timing.chunksStored) + 1);
    s.diag.highestIndex = std::max(s.diag.highestIndex, i);
    s.diag.seen = true;
    if (i >= s.k) s.diag.parity = true;
    if (i + 1 == s.k || i >= s.k) s.diag.tail = true;
    f.diag.highestIndex = std::max(f.diag.highestIndex, i);
    f.diag.seen = true;
    f.diag.parity |= s.diag.parity;
    f.diag.tail |= s.diag.tail;
    f.lastChunkMs = toMs(nowUs);
    f.timing.lastChunkUs = nowUs;

    if (s.receivedCount < s.k) return;
    std::uint64_t dataHere = 0;
    for (std::uint16_t j = 0; j < s.k; ++j) dataHere += s.received[j];
    // Without parity, k received shards are all the data, so there is nothing to recover.
    if (s.count > s.k) {
        const std::vector<std::uint8_t*> shards = shardPointers(s);
        if (!fecRecover(shards.data(), s.k, s.count - s.k, s.received.get())) {
            dropFrame(frameId, FrameDropReason::FecFail, nowUs);
            return;
        }
    }
    if (dataHere < s.k) ++counters_.fecRec;
    // For a 100,000-byte frame, block 1 starts at 76,800 and copies min(23,200, 20 × 1200) =
    // 23,200 bytes, leaving out the padding.
    const std::size_t offset = kBlockBytes * c.blockIndex;
    const std::size_t bytes = std::min<std::size_t>(f.frameSize - offset, std::size_t(s.k) * kSlot);
    // A block's k ≤ 64 data cells are its first page, and the frame's page of that block
    // (the last block's page holds only its k cells).
    std::memcpy(f.frame.cell(std::size_t(c.blockIndex) * kBlockDataShards), s.bytes.cell(0), bytes);
    b.done = true;
    // The shards are no longer needed; free them now rather than with the frame.
    s.bytes.reset(0);
    s.lengths = {};
    ++f.blocksDone;
    if (f.blocksDone == f.blockCount) {
        f.timing.reassembledUs = nowUs;
        completeBlockFrame(frameId, nowUs);
    }
}

void UdpFrameAssembler::completeBlockFrame(std::uint32_t frameId, std::uint64_t nowUs) {
    auto node = blockFrames_.extract(frameId);
    BlockFrame& f = node.mapped();
    settleQueriedCompletion(frameId);
    CompletedFrame done;
    done.pts = f.pts;
    done.frameId = frameId;
    f.frame.appendTo(done.payload, f.frameSize);
    done.timing = f.timing;
    done.timing.pts = f.pts;
    done.timing.frameId = frameId;
    completed_.emplace(frameId, std::move(done));
    // Remembered for block frames with or without parity, so that chunks trailing in after
    // completion are not counted as late.
    insertKeepLargest(recentFecFrames_, frameId, kRecentIds);
    finish(frameId);
    release(nowUs);
}

// Counts a completion that followed a status query. It must read queried_ and queriedWithData_
// before the cleanup on its last line erases them.
void UdpFrameAssembler::settleQueriedCompletion(std::uint32_t frameId) {
    if (queried_.count(frameId)) {
        ++counters_.reassembled;
        if (queriedWithData_.count(frameId)) ++counters_.partialOK;
    }
    removeRepairBookkeeping(frameId);
}

// The first map entry is taken as the oldest frame. The caller must make sure that the chosen map
// is not empty.
void UdpFrameAssembler::evictOldest(bool blockFrame, std::uint64_t nowUs) {
    const std::uint32_t id = blockFrame ? blockFrames_.begin()->first : chunkFrames_.begin()->first;
    dropFrame(id, FrameDropReason::Evict, nowUs);
    ++counters_.evict;
}

FrameDropRecord UdpFrameAssembler::dropRecordFor(std::uint32_t frameId, FrameDropReason reason,
                                                 std::int64_t nowMs) const {
    FrameDropRecord r;
    r.frameId = frameId;
    r.reason = reason;
    r.repairQueried = queried_.count(frameId) > 0;
    // Times are relative to the first chunk, and -1 means that no request was made. First chunk at
    // 1000, last at 1040, request at 1060 and drop at 1100 give age 100, idle 60 and request age
    // 60.
    auto fillRepair = [&](std::int64_t first, std::int64_t last, const RepairState& rs) {
        r.ageMs = nowMs - first;
        r.idleMs = nowMs - last;
        r.firstRequestAgeMs = rs.firstRequestMs >= 0 ? rs.firstRequestMs - first : -1;
        r.lastRequestAgeMs = rs.lastRequestMs >= 0 ? rs.lastRequestMs - first : -1;
    };
    if (auto it = chunkFrames_.find(frameId); it != chunkFrames_.end()) {
        const ChunkFrame& f = it->second;
        const Slots& s = f.cells;
        fillRepair(f.firstChunkMs, f.lastChunkMs, f.repair);
        r.chunks = s.count;
        r.received = static_cast<std::uint16_t>(s.receivedCount);
        r.fec = f.fec;
        r.k = f.headerK;
        for (std::uint16_t j = 0; j < s.count && r.missing.size() < kMaxMissingListed; ++j)
            if (!s.received[j]) r.missing.push_back(j);
        r.highestIndex = s.diag.highestIndex;
        r.seen = s.diag.seen;
        r.tail = s.diag.tail;
        r.parity = s.diag.parity;
    } else if (auto bt = blockFrames_.find(frameId); bt != blockFrames_.end()) {
        const BlockFrame& f = bt->second;
        fillRepair(f.firstChunkMs, f.lastChunkMs, f.repair);
        r.fec = true;
        std::uint64_t chunks = 0, received = 0, k = 0;
        // Sums cover blocks that have started but are not done. The listed missing indices count
        // within their own block, so entries from different blocks can repeat a number.
        for (const FecBlock& b : f.blocks) {
            if (!b.started) {
                ++r.unknownBlocks;
                continue;
            }
            if (b.done) continue;
            chunks += b.cells.count;
            received += b.cells.receivedCount;
            k += b.cells.k;
            for (std::uint16_t j = 0; j < b.cells.count && r.missing.size() < kMaxMissingListed; ++j)
                if (!b.cells.received[j]) r.missing.push_back(j);
        }
        r.chunks = sat16(chunks);
        r.received = sat16(received);
        r.k = sat16(k);
        r.doneBlocks = f.blocksDone;
        r.highestIndex = f.diag.highestIndex;
        r.seen = f.diag.seen;
        r.tail = f.diag.tail;
        r.parity = f.diag.parity;
    }
    return r;
}

// Ends an id as lost, whether it has a frame, a placeholder or neither. Callers' references into
// the frame are invalid afterwards. With releaseNow false the caller must see that a release
// follows, or later completed frames keep waiting.
void UdpFrameAssembler::dropFrame(std::uint32_t frameId, FrameDropReason reason, std::uint64_t nowUs,
                                  bool releaseNow) {
    setOutcome(frameId, reason == FrameDropReason::Marker                                  ? FrameOutcome::Marked
                        : reason == FrameDropReason::Timeout || reason == FrameDropReason::Gap ? FrameOutcome::TimedOut
                                                                                               : FrameOutcome::Settled);
    // Must precede the erasures below, as the record is read from the frame and from queried_.
    dropRecords_.push_back(dropRecordFor(frameId, reason, toMs(nowUs)));
    if (dropRecords_.size() > kMaxDropRecords) dropRecords_.pop_front();
    dropped_.insert(frameId);
    ++counters_.framesDropped;
    switch (reason) {
    case FrameDropReason::Marker: ++summary_.marker; break;
    case FrameDropReason::Gap: ++summary_.gap; break;
    case FrameDropReason::Timeout: ++summary_.timeout; break;
    case FrameDropReason::Evict: ++summary_.evict; break;
    case FrameDropReason::Header:
    case FrameDropReason::FecFail: ++summary_.integrity; break;
    }
    chunkFrames_.erase(frameId);
    blockFrames_.erase(frameId);
    removeRepairBookkeeping(frameId);
    finish(frameId);
    if (releaseNow) release(nowUs);
}

void UdpFrameAssembler::removeRepairBookkeeping(std::uint32_t frameId) {
    missing_.erase(frameId);
    queried_.erase(frameId);
    queriedWithData_.erase(frameId);
    statusDeadline_.erase(frameId);
    candidates_.erase(std::remove(candidates_.begin(), candidates_.end(), frameId), candidates_.end());
}

void UdpFrameAssembler::setOutcome(std::uint32_t frameId, FrameOutcome outcome) {
    // A changed outcome keeps its place in the order list. Each id is thus listed once, and
    // trimming the front past 256 removes exactly its map entry.
    auto [it, inserted] = outcomes_.try_emplace(frameId, outcome);
    if (!inserted) {
        it->second = outcome;
        return;
    }
    outcomeOrder_.push_back(frameId);
    while (outcomeOrder_.size() > kMaxOutcomes) {
        outcomes_.erase(outcomeOrder_.front());
        outcomeOrder_.pop_front();
    }
}

void UdpFrameAssembler::insertKeepLargest(IdSet& set, std::uint32_t id, std::size_t keep) {
    // Ids far behind the newest would break serial order once the stream has moved 2^31 on.
    while (!set.empty() && serial(id, *set.begin()) > (1 << 30)) set.erase(set.begin());
    set.insert(id);
    while (set.size() > keep) set.erase(set.begin());
}

// Shared end of completed and dropped frames. An outcome set earlier by dropFrame is kept. With
// nextUnfinished_ at 5 and ids 6 and 7 finished ahead, finishing 5 moves it to 8.
void UdpFrameAssembler::finish(std::uint32_t frameId) {
    if (!outcomes_.count(frameId)) setOutcome(frameId, FrameOutcome::Settled);
    insertKeepLargest(recentFinished_, frameId, kRecentIds);
    const std::int32_t d = serial(frameId, nextUnfinished_);
    if (d < 0) return;
    if (d > 0) {
        finishedAhead_.insert(frameId);
        return;
    }
    ++nextUnfinished_;
    for (auto it = finishedAhead_.find(nextUnfinished_); it != finishedAhead_.end();
         it = finishedAhead_.find(nextUnfinished_)) {
        finishedAhead_.erase(it);
        ++nextUnfinished_;
    }
}

// Stops at the first id that is neither completed nor dropped, which is what keeps delivery in
// order. If 6 is complete but 5 is open, nothing moves; once 5 is dropped, it is skipped and 6
// goes out with its waiting time recorded.
void UdpFrameAssembler::release(std::uint64_t nowUs) {
    for (;;) {
        if (auto it = completed_.find(nextRelease_); it != completed_.end()) {
            media::FrameTiming& t = it->second.timing;
            if (t.reassembledUs != 0 && t.reassembledUs < nowUs) {
                const std::uint64_t w = nowUs - t.reassembledUs;
                if (w >= 1000) ++counters_.deliveryWaits;
                counters_.deliveryWaitMaxMs = std::max(counters_.deliveryWaitMaxMs, w / 1000);
                t.deliveryWaitMs = sat16(w / 1000);
            }
            t.releasedUs = nowUs;
            ready_.push_back(std::move(it->second));
            completed_.erase(it);
            ++nextRelease_;
        } else if (dropped_.erase(nextRelease_)) {
            ++nextRelease_;
        } else {
            return;
        }
    }
}

std::vector<CompletedFrame> UdpFrameAssembler::takeCompletedFrames() {
    std::vector<CompletedFrame> frames;
    frames.reserve(ready_.size());
    for (auto& f : ready_) frames.push_back(std::move(f));
    ready_.clear();
    return frames;
}

// Reading clears the summary, so each drop is reported once. The running totals in counters_ are
// not touched.
DropEventSummary UdpFrameAssembler::takeDropSummary() {
    const DropEventSummary s = summary_;
    summary_ = {};
    return s;
}

// Consumes the same summary as takeDropSummary, so a caller using both gets each drop from just
// one of them.
std::uint64_t UdpFrameAssembler::takeDropCount() {
    const DropEventSummary s = takeDropSummary();
    return s.marker + s.gap + s.timeout + s.evict + s.integrity;
}

// Moves out the newest records, at most 8, as dropFrame discards older ones when they are not
// collected in time.
std::vector<FrameDropRecord> UdpFrameAssembler::takeDropRecords() {
    std::vector<FrameDropRecord> records(std::make_move_iterator(dropRecords_.begin()),
                                         std::make_move_iterator(dropRecords_.end()));
    dropRecords_.clear();
    return records;
}

}  // namespace koc::udp
