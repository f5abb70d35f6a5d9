#pragma once
// UdpFrameAssembler: the frame store of one media kind (video or audio) of a UDP channel.
// It checks media chunks, rebuilds frames in place (forward error correction for lost data
// chunks), drops what cannot be completed with a reason, and releases completed frames
// strictly in frame-id order. Its repair side (repair requests, repair-status queries, the
// expiry sweep) is in udp_frame_repair.cpp.
//
// Frame ids are 32-bit and wrap: every "smallest", "largest" and ordering below is serial
// order (a before b when int32(a − b) < 0). That order is only well defined while all ids
// the store tracks lie within 2^31 of each other, so a chunk whose id is far from the ids in
// play (more than kReanchorAhead beyond the highest seen, more than kReanchorSpan beyond the
// next unfinished one, or more than kReanchorBehind before it) re-anchors the store: every
// frame in progress is dropped once (Timeout), every placeholder once (Gap), and the chunk is
// taken as a first chunk. This also bounds the gap walk and the finished-id bookkeeping.
//
// Times are passed in (steady clock, microseconds); the store reads no clock, writes no log
// and has no lock: one thread uses it at a time (the channel's receive thread).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "session/frame_timing.h"
#include "udp/udp_wire.h"

namespace koc::udp {

enum class FrameDropReason : std::uint8_t { Timeout = 0, Gap = 1, Marker = 2, Evict = 3, Header = 4, FecFail = 5 };
// "timeout", "gap", "marker", "evict", "hdr", "fecfail"; "?" for any other code.
const char* frameDropReasonWord(std::uint8_t code);

enum class FrameOutcome : std::uint8_t { Settled = 0, TimedOut = 1, Marked = 2, RepairFailed = 3 };

struct CompletedFrame {
    std::uint64_t pts = 0;
    std::uint32_t frameId = 0;
    std::vector<std::uint8_t> payload;
    media::FrameTiming timing;
};

struct FrameDropRecord {
    std::uint32_t frameId = 0;
    std::uint16_t chunks = 0;
    std::uint16_t received = 0;
    std::int64_t ageMs = 0;
    std::int64_t idleMs = 0;
    bool fec = false;
    std::uint16_t k = 0;
    FrameDropReason reason = FrameDropReason::Timeout;
    std::vector<std::uint16_t> missing;  // at most 8
    std::int64_t firstRequestAgeMs = -1;
    std::int64_t lastRequestAgeMs = -1;
    std::uint16_t highestIndex = 0;
    bool seen = false;
    bool tail = false;
    bool parity = false;
    std::uint16_t unknownBlocks = 0;
    std::uint16_t doneBlocks = 0;
    bool repairQueried = false;
};

// Video frames dropped since the last summary, by reason.
struct DropEventSummary {
    std::uint64_t marker = 0;
    std::uint64_t gap = 0;
    std::uint64_t timeout = 0;
    std::uint64_t evict = 0;
    std::uint64_t integrity = 0;
    bool empty() const { return (marker | gap | timeout | evict | integrity) == 0; }
};

// Cumulative until reset; named after the words the channel logs them with.
struct AssemblerCounters {
    std::uint64_t framesDropped = 0;
    std::uint64_t lateChunks = 0, lateSettled = 0, lateTimeout = 0, lateMarker = 0, lateRepair = 0, late = 0;
    std::uint64_t reassembled = 0, partialOK = 0, failed = 0, partialFail = 0;
    std::uint64_t fecRec = 0, marker = 0, gapTO = 0, fullyLost = 0, partTO = 0, evict = 0;
    std::uint64_t deliveryWaits = 0, deliveryWaitMaxMs = 0;
    std::uint64_t reanchors = 0;  // chunks far from the ids in play that restarted the numbering
};

// One chunk as ingestChunk takes it: the chunk header's fields and the chunk payload.
struct ChunkInput {
    std::uint32_t frameId = 0;
    std::uint16_t chunkIndex = 0;
    std::uint16_t chunkCount = 0;
    std::uint64_t pts = 0;
    const std::uint8_t* payload = nullptr;
    std::size_t length = 0;
    bool fec = false;
    std::uint16_t k = 0;
    std::uint32_t frameSize = 0;
    bool dropMarker = false;
    bool blocked = false;
    std::uint16_t blockIndex = 0;
    std::uint16_t blockCount = 0;
};

class UdpFrameAssembler {
public:
    static constexpr std::uint32_t kReanchorAhead = 1024;
    static constexpr std::uint32_t kReanchorBehind = 1024;
    static constexpr std::uint32_t kReanchorSpan = 2048;
    static constexpr std::size_t kMaxPlaceholders = 512;
    static constexpr std::size_t kMaxBlockFrames = 4;
    static constexpr std::size_t kMaxQueried = 8;

    UdpFrameAssembler(std::int64_t minFrameWaitMs, std::size_t maxFramesInFlight);
    ~UdpFrameAssembler();
    UdpFrameAssembler(const UdpFrameAssembler&) = delete;
    UdpFrameAssembler& operator=(const UdpFrameAssembler&) = delete;

    // Handles one chunk. True with the oldest released frame moved into `out` when the ready
    // queue holds one afterwards; false for refused chunks, duplicates, chunks of finished
    // blocks and chunks of finished frames (without looking at the queue), and otherwise
    // when nothing is ready.
    bool ingestChunk(const ChunkInput& chunk, std::uint64_t nowUs, CompletedFrame& out, bool isVideo);
    std::vector<CompletedFrame> takeCompletedFrames();
    DropEventSummary takeDropSummary();
    std::uint64_t takeDropCount();
    std::vector<FrameDropRecord> takeDropRecords();

    // Repair side (udp_frame_repair.cpp).
    std::vector<RepairRequest> collectRepairRequests(std::uint64_t nowUs, std::int64_t srttMs);
    std::vector<std::uint32_t> takeRepairStatusCandidates(std::uint64_t nowUs, std::int64_t srttMs, std::size_t max);
    bool markRepairStatusRequested(std::uint32_t frameId, std::int64_t replyDeadlineMs);
    bool abandonFrame(std::uint32_t frameId, std::uint64_t nowUs);
    std::size_t expireFrames(std::uint64_t nowUs);
    std::int64_t repairWindowMs() const;

    void reset();

    std::uint32_t nextUnfinishedFrameId() const { return nextUnfinished_; }
    std::uint64_t fecRecoveredCount() const { return counters_.fecRec; }
    const AssemblerCounters& counters() const { return counters_; }
    bool statusQueriesEnabled() const { return statusQueries_; }
    void setStatusQueriesEnabled(bool on) { statusQueries_ = on; }

    // Sizes of the bookkeeping, for tests and fuzzers that check the bounds.
    struct Sizes {
        std::size_t chunkFrames, blockFrames, placeholders, recentFinished, finishedAhead, outcomes, completed,
            dropped, ready, candidates, queried;
    };
    Sizes sizes() const;

    struct SerialLess {
        bool operator()(std::uint32_t a, std::uint32_t b) const { return static_cast<std::int32_t>(a - b) < 0; }
    };

private:
    struct RepairState {
        std::uint8_t repairCount = 0;
        std::int64_t lastRequestMs = -1;
        std::int64_t firstRequestMs = -1;
        std::int64_t repairDeadlineMs = -1;
    };
    struct Diagnostics {
        std::uint16_t highestIndex = 0;
        bool seen = false, tail = false, parity = false;
    };
    // 1200-byte cells, zero-filled, in pages of 64 cells (one block's data; the last page
    // holds the cells left) that are taken when a cell in them is first asked for: memory
    // follows the chunks received, not the count or size a frame's first chunk announces.
    class CellPages {
    public:
        static constexpr std::size_t kCellsPerPage = 64;
        void reset(std::size_t cells);  // frees every page
        std::uint8_t* cell(std::size_t i);
        // Appends the first n bytes of the cells in order (those of untaken pages are zeros).
        void appendTo(std::vector<std::uint8_t>& out, std::size_t n) const;

    private:
        std::size_t pageBytes(std::size_t page) const;
        std::size_t cells_ = 0;
        std::vector<std::unique_ptr<std::uint8_t[]>> pages_;
    };
    // A group of 1200-byte cells (a frame without blocks, or one block): the unit FEC works on.
    struct Slots {
        std::uint16_t count = 0;       // chunk count / shard count n
        std::uint16_t k = 0;           // data chunks (FEC) or 0
        std::uint64_t receivedCount = 0;
        std::vector<std::uint16_t> lengths;
        CellPages bytes;  // count cells
        std::unique_ptr<bool[]> received;
        Diagnostics diag;
        void allocate(std::uint16_t n, std::uint16_t dataCount);
    };
    struct ChunkFrame {
        std::uint64_t pts = 0;
        bool fec = false;
        std::uint16_t headerK = 0;  // K as the first chunk gave it (compared even without FEC)
        std::uint32_t frameSize = 0;
        std::int64_t firstChunkMs = 0, lastChunkMs = 0;
        media::FrameTiming timing;
        Slots cells;
        RepairState repair;
    };
    struct FecBlock {
        bool started = false, done = false;
        Slots cells;
    };
    struct BlockFrame {
        std::uint16_t blockCount = 0, blocksDone = 0;
        std::uint64_t pts = 0;
        std::uint32_t frameSize = 0;
        std::int64_t firstChunkMs = 0, lastChunkMs = 0;
        media::FrameTiming timing;
        RepairState repair;
        Diagnostics diag;
        CellPages frame;  // the data cells of every block, block b in page b
        std::vector<FecBlock> blocks;
    };
    using IdSet = std::set<std::uint32_t, SerialLess>;

    static bool checkChunk(const ChunkInput& c);
    static std::vector<std::uint8_t*> shardPointers(Slots& s);
    bool popReady(CompletedFrame& out);
    void anchor(std::uint32_t frameId);
    void reanchor(std::uint64_t nowUs);
    void clearIdBookkeeping();
    void noteMissing(std::uint32_t frameId, std::int64_t nowMs, bool single);
    bool isFinished(std::uint32_t frameId) const;
    bool isTracked(std::uint32_t frameId) const;
    void countLate(std::uint32_t frameId);
    void storeChunk(ChunkFrame& f, std::uint32_t frameId, const ChunkInput& c, std::uint64_t nowUs);
    void storeShard(BlockFrame& f, std::uint32_t frameId, const ChunkInput& c, std::uint64_t nowUs);
    void completeChunkFrame(std::uint32_t frameId, std::uint64_t nowUs);
    void completeBlockFrame(std::uint32_t frameId, std::uint64_t nowUs);
    void settleQueriedCompletion(std::uint32_t frameId);
    void evictOldest(bool blockFrame, std::uint64_t nowUs);
    FrameDropRecord dropRecordFor(std::uint32_t frameId, FrameDropReason reason, std::int64_t nowMs) const;
    void dropFrame(std::uint32_t frameId, FrameDropReason reason, std::uint64_t nowUs, bool releaseNow = true);
    void removeRepairBookkeeping(std::uint32_t frameId);
    void setOutcome(std::uint32_t frameId, FrameOutcome outcome);
    void finish(std::uint32_t frameId);
    void release(std::uint64_t nowUs);
    static void insertKeepLargest(IdSet& set, std::uint32_t id, std::size_t keep);

    // Repair helpers (udp_frame_repair.cpp).
    struct Timetable {
        std::int64_t e, f, g, window;
        std::int64_t resendInterval(std::uint8_t requests, std::int64_t base) const;
    };
    Timetable timetable() const;
    std::int64_t estimate(std::int64_t elapsed, std::uint64_t total, std::uint64_t got) const;
    std::int64_t estimateCompletionMs(const ChunkFrame& f) const;
    std::int64_t estimateCompletionMs(const BlockFrame& f) const;
    bool wantsStatus(std::int64_t age, std::int64_t idle, std::int64_t idleMin, std::uint8_t repairCount,
                     std::int64_t estimateMs) const;
    void queueCandidate(std::uint32_t frameId);

    const std::int64_t minFrameWaitMs_;
    const std::size_t maxFramesInFlight_;
    std::int64_t rttBaseMs_ = -1;
    bool statusQueries_ = false;

    std::uint32_t highest_ = 0;
    bool haveHighest_ = false;
    std::uint32_t nextUnfinished_ = 1;
    std::uint32_t nextRelease_ = 1;

    std::map<std::uint32_t, ChunkFrame, SerialLess> chunkFrames_;
    std::map<std::uint32_t, BlockFrame, SerialLess> blockFrames_;
    std::unordered_map<std::uint32_t, std::int64_t> missing_;  // id -> noticed ms
    IdSet recentFinished_, finishedAhead_, recentFecFrames_, recentSingleChunkVideo_, dropped_;
    std::unordered_map<std::uint32_t, FrameOutcome> outcomes_;
    std::deque<std::uint32_t> outcomeOrder_;
    std::map<std::uint32_t, CompletedFrame, SerialLess> completed_;
    std::deque<CompletedFrame> ready_;

    std::deque<std::uint32_t> candidates_;
    std::unordered_set<std::uint32_t> queried_, queriedWithData_;
    std::unordered_map<std::uint32_t, std::int64_t> statusDeadline_;

    std::deque<FrameDropRecord> dropRecords_;
    AssemblerCounters counters_;
    DropEventSummary summary_;
};

}  // namespace koc::udp
