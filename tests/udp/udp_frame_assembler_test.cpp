// The frame store on its own: numbering checks, in-order release, evictions, placeholders,
// header contradictions, wrap-around and re-anchoring, and the repair timetable.
#include <gtest/gtest.h>

#include <vector>

#include "udp/udp_frame_assembler.h"

namespace koc::udp {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint64_t kMs = 1000;

struct Store {
    UdpFrameAssembler a{220, 8};
    std::vector<std::uint32_t> released;
    Bytes payload = Bytes(1200, 0x5A);

    // A chunk without blocks; returns whether a frame came back with it.
    bool chunk(std::uint32_t id, std::uint16_t index, std::uint16_t count, std::uint64_t nowMs, bool fec = false,
               std::uint16_t k = 0, std::size_t length = 1200, bool marker = false, bool video = true) {
        ChunkInput c;
        c.frameId = id;
        c.chunkIndex = index;
        c.chunkCount = count;
        c.pts = id;
        c.payload = payload.data();
        c.length = length;
        c.fec = fec;
        c.k = k;
        c.frameSize = fec ? std::uint32_t(k) * 1200 : std::uint32_t(count) * 1200;
        c.dropMarker = marker;
        return take(c, nowMs, video);
    }
    bool blockChunk(std::uint32_t id, std::uint32_t frameSize, std::uint16_t block, std::uint16_t index,
                    std::uint16_t shards, std::uint64_t nowMs, std::size_t length = 1200) {
        const std::uint32_t d = (frameSize + 1199) / 1200;
        ChunkInput c;
        c.frameId = id;
        c.chunkIndex = index;
        c.chunkCount = shards;
        c.pts = 7;
        c.payload = payload.data();
        c.length = length;
        c.fec = true;
        c.blocked = true;
        c.frameSize = frameSize;
        c.blockCount = std::uint16_t((d + 63) / 64);
        c.blockIndex = block;
        c.k = std::uint16_t(std::min<std::uint32_t>(d - 64u * block, 64));
        return take(c, nowMs, true);
    }
    std::size_t expire(std::uint64_t nowMs) {
        const std::size_t ended = a.expireFrames(nowMs * kMs);
        for (auto& r : a.takeCompletedFrames()) released.push_back(r.frameId);
        return ended;
    }
    bool take(const ChunkInput& c, std::uint64_t nowMs, bool video) {
        CompletedFrame f;
        const bool got = a.ingestChunk(c, nowMs * kMs, f, video);
        if (got) released.push_back(f.frameId);
        for (auto& r : a.takeCompletedFrames()) released.push_back(r.frameId);
        return got;
    }
};

TEST(FrameStore, OneChunkFrameReturnsAtOnceAndOrderIsHeld) {
    Store s;
    EXPECT_TRUE(s.chunk(10, 0, 1, 0));
    EXPECT_FALSE(s.chunk(12, 0, 1, 1));  // 11 missing: 12 waits
    EXPECT_FALSE(s.chunk(11, 0, 2, 2));
    EXPECT_EQ(s.released, (std::vector<std::uint32_t>{10}));
    EXPECT_TRUE(s.chunk(11, 1, 2, 3));  // 11 completes and releases 12 behind it
    EXPECT_EQ(s.released, (std::vector<std::uint32_t>{10, 11, 12}));
}

TEST(FrameStore, LateChunksByOutcome) {
    Store s;
    s.chunk(1, 0, 1, 0);
    s.chunk(1, 0, 1, 1);  // a repaired copy of a one-chunk video frame: ignored silently
    EXPECT_EQ(s.a.counters().lateChunks, 0u);
    s.chunk(2, 0, 2, 2);
    s.chunk(2, 1, 2, 3);
    s.chunk(2, 0, 2, 4);  // a chunk of a finished multi-chunk frame is late
    EXPECT_EQ(s.a.counters().lateChunks, 1u);
    EXPECT_EQ(s.a.counters().lateSettled, 1u);
    s.chunk(3, 0, 1, 5, false, 0, 0, true);  // marker drops 3
    s.chunk(3, 0, 2, 6);
    EXPECT_EQ(s.a.counters().lateMarker, 1u);
    // FEC frames: surplus parity after completion is ignored.
    s.chunk(4, 0, 3, 7, true, 2);
    s.chunk(4, 1, 3, 8, true, 2);
    s.chunk(4, 2, 3, 9, true, 2);
    EXPECT_EQ(s.a.counters().lateChunks, 2u);
    EXPECT_EQ(s.released, (std::vector<std::uint32_t>{1, 2, 4}));
}

TEST(FrameStore, ChecksRefuseAndChangeNothing) {
    struct Row {
        const char* what;
        ChunkInput c;
    };
    Bytes data(1200, 1);
    auto base = [&] {
        ChunkInput c;
        c.frameId = 5;
        c.chunkCount = 2;
        c.payload = data.data();
        c.length = 1200;
        c.frameSize = 2400;
        return c;
    };
    std::vector<Row> rows;
    auto add = [&](const char* what, auto edit) {
        ChunkInput c = base();
        edit(c);
        rows.push_back({what, c});
    };
    add("count 0", [](ChunkInput& c) { c.chunkCount = 0; });
    add("index past count", [](ChunkInput& c) { c.chunkIndex = 2; });
    add("length without bytes", [](ChunkInput& c) { c.payload = nullptr; });
    add("1201 bytes", [](ChunkInput& c) { c.length = 1201; });
    add("short first chunk", [](ChunkInput& c) { c.length = 100; });
    add("13983 chunks", [](ChunkInput& c) { c.chunkCount = 13983; });
    add("fec K 0", [](ChunkInput& c) { c.fec = true; });
    add("fec K above count", [](ChunkInput& c) { c.fec = true; c.k = 3; });
    add("fec size above K chunks", [](ChunkInput& c) { c.fec = true; c.k = 1; });
    add("blocks size 2^24 + 1", [](ChunkInput& c) { c.fec = c.blocked = true; c.frameSize = (1u << 24) + 1; c.blockCount = 219; c.k = 64; c.chunkCount = 70; });
    add("blocks wrong count", [](ChunkInput& c) { c.fec = c.blocked = true; c.frameSize = 2400; c.blockCount = 2; c.k = 2; c.chunkCount = 3; });
    add("blocks wrong K", [](ChunkInput& c) { c.fec = c.blocked = true; c.frameSize = 2400; c.blockCount = 1; c.k = 3; c.chunkCount = 4; });
    add("blocks without parity", [](ChunkInput& c) { c.fec = c.blocked = true; c.frameSize = 2400; c.blockCount = 1; c.k = 2; c.chunkCount = 2; });
    for (const Row& r : rows) {
        UdpFrameAssembler a(220, 8);
        CompletedFrame f;
        EXPECT_FALSE(a.ingestChunk(r.c, 1000, f, true)) << r.what;
        const auto z = a.sizes();
        EXPECT_EQ(z.chunkFrames + z.blockFrames + z.placeholders + z.recentFinished, 0u) << r.what;
        EXPECT_EQ(a.nextUnfinishedFrameId(), 1u) << r.what;  // not even anchored
    }
}

TEST(FrameStore, BlockFrameOfTheLargestSize) {
    Store s;
    // 2^24 bytes: 13,982 data chunks, 219 blocks, the last with 30 data chunks.
    EXPECT_FALSE(s.blockChunk(1, 1u << 24, 218, 29, 31, 0, (1u << 24) - 13981u * 1200));
    EXPECT_EQ(s.a.sizes().blockFrames, 1u);
    EXPECT_FALSE(s.blockChunk(2, (1u << 24) + 1, 0, 0, 70, 0));
    EXPECT_EQ(s.a.sizes().blockFrames, 1u);
}

TEST(FrameStore, EvictionsTakeTheSmallestSerialId) {
    Store s;
    // Ids straddle the 32-bit wrap so that unsigned and serial order differ.
    const std::uint32_t first = 0xFFFFFFFCu;
    for (std::uint32_t i = 0; i < 8; ++i) s.chunk(first + i, 0, 2, i);
    EXPECT_EQ(s.a.sizes().chunkFrames, 8u);
    s.chunk(first + 8, 0, 2, 9);
    EXPECT_EQ(s.a.counters().evict, 1u);
    EXPECT_EQ(s.a.sizes().chunkFrames, 8u);
    EXPECT_EQ(s.a.nextUnfinishedFrameId(), first + 1);  // 0xFFFFFFFC went, not id 0
    // A block frame while 8 records exist evicts the smallest chunk frame first.
    s.blockChunk(first + 9, 2400, 0, 0, 3, 10);
    EXPECT_EQ(s.a.counters().evict, 2u);
    EXPECT_EQ(s.a.sizes().blockFrames, 1u);
    for (std::uint32_t i = 10; i < 14; ++i) s.blockChunk(first + i, 2400, 0, 0, 3, 11);
    EXPECT_EQ(s.a.sizes().blockFrames, 4u);  // the fifth evicted the oldest block frame
    const auto summary = s.a.takeDropSummary();
    EXPECT_EQ(summary.evict, s.a.counters().evict);
}

TEST(FrameStore, PlaceholdersAreBounded) {
    Store s;
    s.chunk(1, 0, 1, 0);
    s.chunk(600, 0, 2, 1);  // 598 ids skipped
    EXPECT_EQ(s.a.sizes().placeholders, 512u);
    EXPECT_EQ(s.a.counters().gapTO, 86u);
    EXPECT_EQ(s.a.counters().fullyLost, 86u);
    // The sweep ends the placeholders after 220 ms on the video store (and frame 600, whose
    // estimate is 220 ms too); 600's second chunk arrives in time.
    EXPECT_EQ(s.expire(221), 0u);
    s.chunk(600, 1, 2, 221);
    EXPECT_EQ(s.expire(222), 512u);
    EXPECT_EQ(s.released.back(), 600u);
    EXPECT_EQ(s.a.nextUnfinishedFrameId(), 601u);
    EXPECT_EQ(s.a.sizes().placeholders, 0u);
    EXPECT_LE(s.a.sizes().recentFinished, 256u);
    EXPECT_EQ(s.a.sizes().finishedAhead, 0u);
}

TEST(FrameStore, AudioPlaceholderEndsAfter60Ms) {
    UdpFrameAssembler a(60, 64);
    Bytes p(10, 1);
    CompletedFrame f;
    ChunkInput c;
    c.chunkCount = 1;
    c.payload = p.data();
    c.length = p.size();
    c.frameId = 1;
    a.ingestChunk(c, 0, f, false);
    c.frameId = 3;
    EXPECT_FALSE(a.ingestChunk(c, 0, f, false));
    EXPECT_EQ(a.expireFrames(60 * kMs), 0u);
    EXPECT_EQ(a.expireFrames(61 * kMs), 1u);
    const auto frames = a.takeCompletedFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].frameId, 3u);
}

TEST(FrameStore, HeaderContradictionsDropTheFrame) {
    Store s;
    s.chunk(1, 0, 1, 0);
    // Blocks after a frame without them, and the reverse: one id, one record, dropped as hdr.
    s.chunk(2, 0, 3, 1);
    s.blockChunk(2, 2400, 0, 0, 3, 2);
    s.blockChunk(3, 2400, 0, 0, 3, 3);
    s.chunk(3, 1, 3, 4);
    // A later chunk with another count.
    s.chunk(4, 0, 3, 5);
    s.chunk(4, 1, 4, 6);
    EXPECT_EQ(s.a.takeDropSummary().integrity, 3u);
    EXPECT_EQ(s.a.sizes().chunkFrames + s.a.sizes().blockFrames, 0u);
    s.chunk(2, 1, 3, 7);  // later chunks of a dropped frame are late
    EXPECT_EQ(s.a.counters().lateChunks, 1u);
    const auto records = s.a.takeDropRecords();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].reason, FrameDropReason::Header);
    EXPECT_EQ(std::string(frameDropReasonWord(std::uint8_t(records[0].reason))), "hdr");
}

TEST(FrameStore, MarkerForAFrameFinishedOutOfOrderDropsNothing) {
    Store s;
    s.chunk(1, 0, 1, 0);
    s.chunk(3, 0, 1, 1);  // finished ahead of 2
    s.chunk(3, 0, 1, 2, false, 0, 0, true);
    EXPECT_EQ(s.a.counters().marker, 1u);
    EXPECT_EQ(s.a.counters().framesDropped, 0u);
    s.chunk(2, 0, 1, 3);
    EXPECT_EQ(s.released, (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(FrameStore, FecWithoutParityCompletesWithoutRecovery) {
    Store s;
    s.chunk(1, 0, 2, 0, true, 2);
    EXPECT_TRUE(s.chunk(1, 1, 2, 1, true, 2, 10));
    EXPECT_EQ(s.a.fecRecoveredCount(), 0u);
}

TEST(FrameStore, FarJumpReanchorsWithoutWalkingTheGap) {
    Store s;
    s.chunk(1, 0, 1, 0);
    s.chunk(2, 0, 2, 1);  // in progress
    s.chunk(5, 0, 1, 2);  // 3 and 4 are placeholders; 5 waits
    s.chunk(0x80000010u, 0, 1, 3);
    // 2 dropped once (timeout), 3 and 4 once (gap), 5 released before the new anchor's frame.
    EXPECT_EQ(s.released, (std::vector<std::uint32_t>{1, 5, 0x80000010u}));
    const auto summary = s.a.takeDropSummary();
    EXPECT_EQ(summary.timeout, 1u);
    EXPECT_EQ(summary.gap, 2u);
    EXPECT_EQ(s.a.nextUnfinishedFrameId(), 0x80000011u);
    const auto z = s.a.sizes();
    EXPECT_EQ(z.placeholders + z.chunkFrames + z.finishedAhead + z.completed, 0u);
    // Far behind the new anchor is a restart too, not a late chunk.
    s.chunk(7, 0, 1, 4);
    EXPECT_EQ(s.released.back(), 7u);
}

TEST(FrameStore, WrapAcross32Bits) {
    Store s;
    std::vector<std::uint32_t> ids{0xFFFFFFFAu};
    s.chunk(ids[0], 0, 1, 0);
    for (std::uint32_t i = 0; i < 8; ++i) ids.push_back(0xFFFFFFFBu + i);
    // Sent in pairs swapped: every second frame arrives before its predecessor.
    for (std::size_t i = 1; i + 1 < ids.size(); i += 2) {
        s.chunk(ids[i + 1], 0, 1, i);
        s.chunk(ids[i], 0, 1, i);
    }
    EXPECT_EQ(s.released, ids);
}

// The repair timetable: without an RTT, a frame with a later one behind it is first asked for
// 5 ms after its first chunk and 5 ms of silence; the second ask no sooner than 16 ms later.
TEST(FrameRepair, TimetableWithoutRtt) {
    Store s;
    s.chunk(1, 0, 4, 100);
    s.chunk(1, 3, 4, 100);
    s.chunk(2, 0, 1, 101);
    struct Row {
        std::uint64_t atMs;
        std::size_t requests;
    };
    const Row rows[] = {{104, 0}, {105, 1}, {110, 0}, {120, 0}, {121, 1}, {200, 0}};
    for (const Row& r : rows) {
        const auto reqs = s.a.collectRepairRequests(r.atMs * kMs, -1);
        ASSERT_EQ(reqs.size(), r.requests) << "at " << r.atMs;
        if (!reqs.empty()) {
            EXPECT_EQ(reqs[0].frameId, 1u);
            EXPECT_EQ(reqs[0].pairs, (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{0xFFFF, 1}, {0xFFFF, 2}}));
        }
    }
    EXPECT_EQ(s.a.repairWindowMs(), 50);
}

TEST(FrameRepair, RequestsNameTheLowestMissingDataChunks) {
    Store s;
    // 50 data chunks with FEC, 40 missing and the tail known through a parity chunk.
    for (std::uint16_t i = 0; i < 10; ++i) s.chunk(1, i, 55, 0, true, 50);
    s.chunk(1, 52, 55, 0, true, 50);
    auto reqs = s.a.collectRepairRequests(100 * kMs, 10);
    ASSERT_EQ(reqs.size(), 1u);
    ASSERT_EQ(reqs[0].pairs.size(), 32u);
    EXPECT_EQ(reqs[0].pairs.front().second, 10);
    EXPECT_EQ(reqs[0].pairs.back().second, 41);
    reqs = s.a.collectRepairRequests(200 * kMs, 10);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].pairs.front().second, 10);  // nothing arrived: the same lowest 32
    EXPECT_TRUE(s.a.collectRepairRequests(900 * kMs, 10).empty());  // two requests at most
}

TEST(FrameRepair, HolesBelowTheHighestChunkFirst) {
    Store s;
    for (std::uint16_t i : {0, 1, 2, 3, 7}) s.chunk(1, i, 12, 0);
    auto reqs = s.a.collectRepairRequests(30 * kMs, -1);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].pairs, (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{0xFFFF, 4}, {0xFFFF, 5}, {0xFFFF, 6}}));
    s.chunk(1, 11, 12, 31);  // the last chunk: the end is known
    reqs = s.a.collectRepairRequests(100 * kMs, -1);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].pairs.size(), 6u);  // 4, 5, 6, 8, 9, 10
    // Parity alone is never a reason to ask.
    Store p;
    p.chunk(9, 5, 6, 0, true, 5);
    EXPECT_TRUE(p.a.collectRepairRequests(500 * kMs, -1).empty());
}

TEST(FrameRepair, StatusQueriesAreBoundedAndHoldTheFrame) {
    Store s;
    s.a.setStatusQueriesEnabled(true);
    s.chunk(1, 0, 1, 0);
    s.chunk(12, 0, 1, 0);  // ten placeholders 2..11
    for (std::uint32_t id = 2; id < 10; ++id) EXPECT_TRUE(s.a.markRepairStatusRequested(id, 300)) << id;
    EXPECT_FALSE(s.a.markRepairStatusRequested(10, 300));
    EXPECT_FALSE(s.a.markRepairStatusRequested(2, 300));  // already queried
    // Queried placeholders wait for their deadline, the others for 220 ms.
    EXPECT_EQ(s.expire(221), 2u);
    EXPECT_TRUE(s.a.abandonFrame(2, 222 * kMs));
    EXPECT_FALSE(s.a.abandonFrame(2, 222 * kMs));
    EXPECT_EQ(s.a.counters().failed, 1u);
    EXPECT_TRUE(s.a.markRepairStatusRequested(10, 400) == false);  // 10 already ended by the sweep
    EXPECT_EQ(s.expire(300), 7u);
    EXPECT_EQ(s.a.counters().failed, 8u);
    EXPECT_EQ(s.released.back(), 12u);
}

TEST(FrameRepair, SingleMissingFrameBecomesACandidateAtOnce) {
    Store s;
    s.a.setStatusQueriesEnabled(true);
    s.chunk(1, 0, 1, 0);
    s.chunk(3, 0, 1, 1);
    EXPECT_EQ(s.a.takeRepairStatusCandidates(2 * kMs, -1, 8), std::vector<std::uint32_t>{2});
}

}  // namespace
}  // namespace koc::udp
