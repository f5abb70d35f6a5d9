// Key-frame request ids: the counter's rule that an id is never 0, also across a wrap and
// when several threads take ids over it at once.
#include <gtest/gtest.h>

#include "controller/presentation/pipeline_adapters.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <set>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

TEST(RequestIds, AreTakenInTurnAndAWrapSkipsZero) {
    struct Row {
        const char* what;
        std::uint32_t counter;
        std::vector<std::uint32_t> ids;
    };
    // The counter holds the next id to hand out, so starting at kMax - 1 gives kMax - 1 and kMax,
    // then 1 because 0 is passed over; a counter already at 0 also gives 1 first.
    const Row rows[] = {
        {"from the start", 1, {1, 2, 3}},
        {"over the wrap", kMax - 1, {kMax - 1, kMax, 1, 2}},
        {"at zero", 0, {1, 2}},
    };
    for (const Row& r : rows) {
        std::atomic<std::uint32_t> counter{r.counter};
        std::vector<std::uint32_t> ids;
        for (std::size_t i = 0; i < r.ids.size(); ++i) ids.push_back(koc::controller::takeNonZeroId(counter));
        EXPECT_EQ(ids, r.ids) << r.what;
    }
}

TEST(RequestIds, ThreadsTakingIdsOverTheWrapGetNeitherZeroNorTheSameId) {
    constexpr int kThreads = 8;
    constexpr int kEach = 500;
    // Starts 2000 below the maximum for 4000 takes, so the wrap falls midway: 2001 ids up to kMax,
    // then 1 to 1999.
    std::atomic<std::uint32_t> counter{kMax - kThreads * kEach / 2};
    // Sized before the threads start, so each appends to its own inner vector without a lock.
    std::vector<std::vector<std::uint32_t>> taken(kThreads);
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int k = 0; k < kEach; ++k) taken[std::size_t(t)].push_back(koc::controller::takeNonZeroId(counter));
            });
        // Joining must come before the ids are read below.
        for (auto& thread : threads) thread.join();
    }
    std::set<std::uint32_t> all;
    for (const auto& ids : taken) all.insert(ids.begin(), ids.end());
    EXPECT_EQ(all.count(0), 0u);
    // The set drops duplicates, so a repeated id would leave fewer than 4000.
    EXPECT_EQ(all.size(), std::size_t(kThreads * kEach));
}

}  // namespace
