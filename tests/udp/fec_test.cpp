// Erasure decoding against the simulated device's own encoder and fixed known answers.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "device-sim/udp/sim_udp_codec.h"
#include "udp/fec.h"

namespace koc::udp {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Gf256, KnownAnswersAndTableLaws) {
    EXPECT_EQ(gf256Mul(2, 0x80), 0x1d);
    EXPECT_EQ(gf256Inverse(255), 0xfd);
    const auto& table = gf256MulTable();
    for (unsigned a = 1; a < 256; ++a) {
        EXPECT_EQ(table[a][gf256Inverse(std::uint8_t(a))], 1) << a;
        for (unsigned b = 0; b < 256; ++b) ASSERT_EQ(table[a][b], sim::simGfMul(std::uint8_t(a), std::uint8_t(b)));
    }
}

TEST(Gf256, FastKernelEqualsTheTable) {
    std::mt19937 rng(5);
    Bytes src(1237), a(1237), b;
    for (auto& x : src) x = std::uint8_t(rng());
    for (auto& x : a) x = std::uint8_t(rng());
    for (unsigned e = 0; e < 256; ++e) {
        Bytes fast = a, plain = a;
        gf256MulAdd(fast.data(), src.data(), std::uint8_t(e), src.size());
        gf256MulAddTable(plain.data(), src.data(), std::uint8_t(e), src.size());
        ASSERT_EQ(fast, plain) << e;
    }
}

TEST(Fec, ThreeByteKnownParity) {
    std::vector<Bytes> data = {Bytes(1200, 0), Bytes(1200, 0), Bytes(1200, 0)};
    data[0][0] = 1;
    data[1][0] = 2;
    data[2][0] = 3;
    const auto parity = sim::simParity(data, 2);
    EXPECT_EQ(parity[0][0], 0x1d);
    EXPECT_EQ(parity[1][0], 0x18);
    // And the client rebuilds shards 0 and 2 from them.
    std::vector<Bytes> shards = {Bytes(1200, 0xEE), data[1], Bytes(1200, 0xEE), parity[0], parity[1]};
    std::uint8_t* ptrs[5];
    for (int i = 0; i < 5; ++i) ptrs[i] = shards[i].data();
    const bool present[5] = {false, true, false, true, true};
    ASSERT_TRUE(fecRecover(ptrs, 3, 2, present));
    EXPECT_EQ(shards[0], data[0]);
    EXPECT_EQ(shards[2], data[2]);
}

struct Shape {
    std::size_t k, p;
    std::vector<std::size_t> lost;  // shard indices, data and parity
    bool solvable;
};

void runShape(const Shape& s, std::mt19937& rng) {
    std::vector<Bytes> data(s.k, Bytes(1200));
    for (auto& d : data)
        for (auto& x : d) x = std::uint8_t(rng());
    data.back().resize(1 + rng() % 1200);  // a short last data chunk, zero-padded
    data.back().resize(1200, 0);
    const auto parity = sim::simParity(data, s.p);
    std::vector<Bytes> shards = data;
    shards.insert(shards.end(), parity.begin(), parity.end());
    std::vector<std::uint8_t> present(s.k + s.p, 1);
    for (std::size_t i : s.lost) {
        present[i] = 0;
        std::fill(shards[i].begin(), shards[i].end(), 0xA5);
    }
    const std::vector<Bytes> parityBefore(shards.begin() + s.k, shards.end());
    std::vector<std::uint8_t*> ptrs;
    for (auto& sh : shards) ptrs.push_back(sh.data());
    std::unique_ptr<bool[]> flags(new bool[s.k + s.p]);
    for (std::size_t i = 0; i < s.k + s.p; ++i) flags[i] = present[i];
    const bool ok = fecRecover(ptrs.data(), s.k, s.p, flags.get());
    ASSERT_EQ(ok, s.solvable) << "K=" << s.k << " P=" << s.p;
    if (!ok) return;
    for (std::size_t j = 0; j < s.k; ++j) {
        ASSERT_EQ(shards[j], data[j]) << "K=" << s.k << " shard " << j;
    }
    for (std::size_t c = 0; c < s.p; ++c) {
        if (present[s.k + c]) {
            ASSERT_EQ(shards[s.k + c], parityBefore[c]) << "parity written";
        }
    }
}

TEST(Fec, ShapeTable) {
    std::mt19937 rng(11);
    std::vector<std::size_t> first64(64);
    for (std::size_t i = 0; i < 64; ++i) first64[i] = i;
    const std::vector<Shape> shapes = {
        {1, 1, {0}, true},                 // parity = data · inverse(255)
        {64, 2, {3, 40}, true},            // two data lost from a block of 64 + 2
        {64, 2, {0, 63}, true},
        {10, 3, {1, 2, 3, 4}, false},      // more lost than parity present
        {10, 3, {10, 11}, true},           // only parity lost: nothing to do
        {10, 0, {}, true},                 // no parity at all, nothing lost
        {20, 4, {5, 21}, true},            // mixed loss of data and parity
        {64, 64, first64, true},           // all data rebuilt from parity alone
        {255, 1, {254}, true},             // the largest single group of data
        {200, 55, {0, 1, 199, 254}, true}, // 255 shards, parity lost too
    };
    for (const Shape& s : shapes) runShape(s, rng);
    for (int round = 0; round < 40; ++round) {
        Shape s;
        s.k = 1 + rng() % 64;
        s.p = 1 + rng() % 20;
        std::vector<std::size_t> order(s.k + s.p);
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        const std::size_t lose = rng() % (s.p + 1);
        s.lost.assign(order.begin(), order.begin() + lose);
        s.solvable = true;
        runShape(s, rng);
    }
}

TEST(Fec, GroupAboveTheCodeLengthCanBeUnsolvable) {
    // One data shard and 257 parity shards: parity 255 has coefficient 0 for data 0, and
    // parity 256 repeats parity 0's coefficients.
    Bytes data(1200, 0);
    data[0] = 0x42;
    const Bytes parity0 = sim::simParity({data}, 1)[0];
    std::vector<Bytes> shards(258, Bytes(1200, 0));
    std::vector<std::uint8_t*> ptrs;
    for (auto& s : shards) ptrs.push_back(s.data());
    std::unique_ptr<bool[]> present(new bool[258]());
    present[1 + 255] = true;
    EXPECT_FALSE(fecRecover(ptrs.data(), 1, 257, present.get()));
    present[1 + 255] = false;
    present[1 + 256] = true;
    shards[1 + 256] = parity0;
    ptrs[1 + 256] = shards[1 + 256].data();
    ASSERT_TRUE(fecRecover(ptrs.data(), 1, 257, present.get()));
    EXPECT_EQ(shards[0], data);
}

}  // namespace
}  // namespace koc::udp
