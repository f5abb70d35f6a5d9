// The audio intake between the receive threads and the worker: duplicates from both
// transports, frames left behind, and the bounds on count and bytes.
#include <gtest/gtest.h>

#include "media/audio_intake_queue.h"
#include "session/framing.h"

namespace {

using koc::AudioIntakeQueue;

// Cases give pts as a signed value while the frame stores it unsigned, hence the cast below. The
// default of 300 payload bytes stays far from the size caps, so tests about duplicates and age are
// not disturbed by them.
koc::session::BinaryFrame frame(std::uint32_t id, std::int64_t pts, std::size_t bytes = 300) {
    koc::session::BinaryFrame f;
    f.frameId = id;
    f.pts = static_cast<std::uint64_t>(pts);
    f.payload.assign(bytes, 0x21);
    return f;
}

// The case names treat id 0 as the TCP copy and a nonzero id as UDP. At equal pts the second frame
// is a duplicate if either id is 0 or both ids match: 0 then 77 at 1000 is refused, 77 then 78 at
// 1000 is kept.
struct DuplicateCase {
    const char* name;
    std::uint32_t firstId, secondId;
    std::int64_t firstPts, secondPts;
    bool secondKept;
};

class IntakeDuplicates : public ::testing::TestWithParam<DuplicateCase> {};

TEST_P(IntakeDuplicates, SecondCopy) {
    const DuplicateCase& c = GetParam();
    AudioIntakeQueue q;
    ASSERT_TRUE(q.push(frame(c.firstId, c.firstPts), 1, 0).queued);
    const auto r = q.push(frame(c.secondId, c.secondPts), 1, 0);
    EXPECT_EQ(r.queued, c.secondKept);
    EXPECT_EQ(r.duplicate, !c.secondKept);
    EXPECT_EQ(q.size(), c.secondKept ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Transports, IntakeDuplicates,
    ::testing::Values(DuplicateCase{"TcpThenUdp", 0, 77, 1000, 1000, false},
                      DuplicateCase{"UdpThenTcp", 77, 0, 1000, 1000, false},
                      DuplicateCase{"UdpRedundantCopy", 77, 77, 1000, 1000, false},
                      DuplicateCase{"TwoUdpFramesSameTime", 77, 78, 1000, 1000, true},
                      DuplicateCase{"TcpNextFrame", 0, 0, 1000, 22333, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioIntakeQueue, TheSixtyFifthFramePushesTheOldestOutOfTheRing) {
    AudioIntakeQueue q;
    for (int i = 0; i < 65; ++i) {
        ASSERT_TRUE(q.push(frame(0, i * 21333), 1, 0).queued);
        // Popping after each push keeps at most one frame queued, so neither the count cap nor the
        // age rule interferes. The duplicate memory outlives the pop.
        q.pop();
    }
    // Frame 1 is still remembered; frame 0 left the ring when frame 64 came.
    EXPECT_TRUE(q.push(frame(0, 1 * 21333), 1, 0).duplicate);
    // Has to follow the check of frame 1: a frame that is queued enters the ring and would push
    // frame 1 out.
    EXPECT_TRUE(q.push(frame(0, 0), 1, 0).queued);
}

struct BehindCase {
    const char* name;
    std::int64_t newerPts;
    std::uint32_t ageDrops;
};

class IntakeBehind : public ::testing::TestWithParam<BehindCase> {};

TEST_P(IntakeBehind, HeadDroppedOnlyBeyond120ms) {
    AudioIntakeQueue q;
    q.push(frame(0, 1'000'000), 1, 0);
    // The head's age is measured against the newcomer's pts, not the clock argument, which stays
    // 0. 1'120'000 - 1'000'000 = 120'000 keeps the head; one microsecond more drops it.
    const auto r = q.push(frame(0, GetParam().newerPts), 1, 0);
    EXPECT_EQ(r.ageDrops, GetParam().ageDrops);
    EXPECT_EQ(q.size(), 2u - GetParam().ageDrops);
}

INSTANTIATE_TEST_SUITE_P(Edges, IntakeBehind,
                         ::testing::Values(BehindCase{"Exactly120000", 1'120'000, 0},
                                           BehindCase{"By120001", 1'120'001, 1},
                                           // A stamp near the top of the range must not wrap.
                                           BehindCase{"HugeStamp", std::numeric_limits<std::int64_t>::max(), 1},
                                           BehindCase{"EarlierFrame", 10, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct CapCase {
    const char* name;
    std::vector<std::size_t> sizes;  // payload bytes pushed in order, 21 ms apart
    std::size_t size, bytes;
    // Counts old frames evicted to make room as well as new ones refused for their size.
    std::uint32_t overflowDrops;     // in all
};

class IntakeCaps : public ::testing::TestWithParam<CapCase> {};

TEST_P(IntakeCaps, Bounded) {
    const CapCase& c = GetParam();
    AudioIntakeQueue q;
    std::uint32_t drops = 0;
    // Steps of 10'000 µs give each frame its own pts, so none is a duplicate, and nine frames span
    // only 80'000 µs, too little for the age rule to drop any.
    for (std::size_t i = 0; i < c.sizes.size(); ++i)
        drops += q.push(frame(0, static_cast<std::int64_t>(i) * 10'000, c.sizes[i]), 1, 0).overflowDrops;
    EXPECT_EQ(q.size(), c.size);
    EXPECT_EQ(q.bytes(), c.bytes);
    EXPECT_EQ(drops, c.overflowDrops);
}

// Two caps apply together, 8 frames and 256 KiB: five frames of 64 KiB make 320 KiB, so the oldest
// goes although the count is only 5. A refused frame evicts nothing, so the 300-byte frame queued
// ahead of it survives.
INSTANTIATE_TEST_SUITE_P(
    Bounds, IntakeCaps,
    ::testing::Values(CapCase{"EightFit", std::vector<std::size_t>(8, 300), 8, 2400, 0},
                      CapCase{"NinthDropsTheOldest", std::vector<std::size_t>(9, 300), 8, 2400, 1},
                      CapCase{"FourLargeFit", std::vector<std::size_t>(4, 64 * 1024), 4, 256 * 1024, 0},
                      CapCase{"FifthLargeDropsByBytes", std::vector<std::size_t>(5, 64 * 1024), 4, 256 * 1024, 1},
                      CapCase{"FrameAbove64KiBRefused", {300, 64 * 1024 + 1, 300}, 2, 600, 1},
                      CapCase{"EmptyFrameRefused", {0, 300}, 1, 300, 1},
                      // A 64 MiB record (the framing's limit) never enters the queue.
                      CapCase{"RecordOf64MiB", {300, 64u * 1024 * 1024}, 1, 300, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioIntakeQueue, PopKeepsOrderAndCountsBytes) {
    AudioIntakeQueue q;
    q.push(frame(0, 100, 10), 4, 50);
    q.push(frame(0, 200, 20), 4, 60);
    auto first = q.pop();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->pts, 100);
    // Generation and intake time are the second and third arguments of push, handed back with the
    // frame.
    EXPECT_EQ(first->generation, 4u);
    EXPECT_EQ(first->intakeMs, 50);
    EXPECT_EQ(q.bytes(), 20u);
    q.clear();
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.bytes(), 0u);
    // clear also forgets the duplicate ring.
    EXPECT_TRUE(q.push(frame(0, 100, 10), 5, 0).queued);
}

}  // namespace
