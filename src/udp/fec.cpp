/*
 * Does arithmetic in GF(2^8) and uses it to rebuild lost data shards from parity. The log and
 * exponent tables give single products, these fill the full product table, and the row operations
 * read that table. fecRecover sets up one equation for each missing shard and solves the system by
 * elimination. It works inside the missing shards' own buffers, so these hold intermediate values
 * until it returns true.
 */
#include "udp/fec.h"

#include <cstring>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KOC_FEC_X86 1
#endif

namespace koc::udp {

namespace {

// exp[i] is 2 to the power i and log is its inverse. log[0] stays 0 without meaning, as zero has
// no logarithm, so users test for zero first.
struct LogExp {
    std::array<std::uint8_t, 255> exp{};
    std::array<std::uint8_t, 256> log{};
    LogExp() {
        unsigned v = 1;
        for (unsigned i = 0; i < 255; ++i) {
            exp[i] = static_cast<std::uint8_t>(v);
            log[v] = static_cast<std::uint8_t>(i);
            v <<= 1;
            // Reduces the value to eight bits, which also keeps log[v] in range: 0x80 shifts to
            // 0x100 and becomes 0x1d.
            if (v & 0x100) v ^= 0x11d;
        }
    }
};

const LogExp& logExp() {
    static const LogExp tables;
    return tables;
}

#ifdef KOC_FEC_X86
// Product of e with every byte via two 16-entry tables (low and high nibble), 16 bytes a step.
__attribute__((target("ssse3"))) void mulAddSsse3(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t e,
                                                   std::size_t length) {
    const auto& row = gf256MulTable()[e];
    alignas(16) std::uint8_t lo[16], hi[16];
    for (int i = 0; i < 16; ++i) {
        lo[i] = row[i];
        // Multiplication distributes over XOR, so a product splits by nibbles: for 0xA7 it is
        // row[0x07] ^ row[0xA0]. Sixteen entries for each half fit one shuffle.
        hi[i] = row[i << 4];
    }
    const __m128i tlo = _mm_load_si128(reinterpret_cast<const __m128i*>(lo));
    const __m128i thi = _mm_load_si128(reinterpret_cast<const __m128i*>(hi));
    const __m128i mask = _mm_set1_epi8(0x0f);
    std::size_t i = 0;
    for (; i + 16 <= length; i += 16) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i l = _mm_shuffle_epi8(tlo, _mm_and_si128(s, mask));
        // The shift works on 64-bit lanes and drags in bits of the neighbouring byte; the mask
        // removes them and keeps the shuffle index below 16.
        const __m128i h = _mm_shuffle_epi8(thi, _mm_and_si128(_mm_srli_epi64(s, 4), mask));
        __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
        d = _mm_xor_si128(d, _mm_xor_si128(l, h));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), d);
    }
    // Handles the last length % 16 bytes; a 1200-byte shard is exactly 75 steps and leaves none.
    for (; i < length; ++i) dst[i] ^= row[src[i]];
}

bool haveSsse3() {
    static const bool yes = __builtin_cpu_supports("ssse3");
    return yes;
}
#endif

void mulRow(std::uint8_t* dst, std::uint8_t e, std::size_t length) {
    const auto& row = gf256MulTable()[e];
    for (std::size_t i = 0; i < length; ++i) dst[i] = row[dst[i]];
}

}  // namespace

std::uint8_t gf256Mul(std::uint8_t a, std::uint8_t b) {
    if (a == 0 || b == 0) return 0;
    const auto& t = logExp();
    // Logarithms add where values multiply, and exponents repeat after 255. For 0x80 times 2, 7 +
    // 1 = 8 gives exp[8] = 0x1d.
    return t.exp[(unsigned(t.log[a]) + t.log[b]) % 255];
}

std::uint8_t gf256Inverse(std::uint8_t a) {
    if (a == 0) return 0;
    const auto& t = logExp();
    // The modulo matters for a = 1: its log is 0, and index 255 would lie past the end of exp.
    return t.exp[(255 - t.log[a]) % 255];
}

const Gf256MulTable& gf256MulTable() {
    static const Gf256MulTable table = [] {
        Gf256MulTable t{};
        for (unsigned a = 0; a < 256; ++a)
            for (unsigned b = 0; b < 256; ++b) t[a][b] = gf256Mul(std::uint8_t(a), std::uint8_t(b));
        return t;
    }();
    return table;
}

// Parity numbers count up from 0 and data numbers down from 255, so they first meet when the two
// indexes add up to 255, as with parity 1 and data 254.
std::uint8_t fecCoefficient(std::uint32_t parityIndex, std::uint32_t dataIndex) {
    const std::uint8_t x = static_cast<std::uint8_t>(parityIndex % 256);
    const std::uint8_t y = static_cast<std::uint8_t>(255 - (dataIndex & 0xff));
    return x == y ? 0 : gf256Inverse(x ^ y);
}

void gf256MulAddTable(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t e, std::size_t length) {
    const auto& row = gf256MulTable()[e];
    for (std::size_t i = 0; i < length; ++i) dst[i] ^= row[src[i]];
}

void gf256MulAdd(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t e, std::size_t length) {
    if (e == 0) return;
    if (e == 1) {
        for (std::size_t i = 0; i < length; ++i) dst[i] ^= src[i];
        return;
    }
#ifdef KOC_FEC_X86
    if (haveSsse3()) {
        mulAddSsse3(dst, src, e, length);
        return;
    }
#endif
    gf256MulAddTable(dst, src, e, length);
}

bool fecRecover(std::uint8_t* const* shards, std::size_t k, std::size_t p, const bool* present) {
    std::vector<std::size_t> missing;
    for (std::size_t j = 0; j < k; ++j)
        if (!present[j]) missing.push_back(j);
    const std::size_t m = missing.size();
    if (m == 0) return true;
    std::vector<std::size_t> parity;
    // Takes the first m parity shards that arrived; further ones are not used.
    for (std::size_t c = 0; c < p && parity.size() < m; ++c)
        if (present[k + c]) parity.push_back(c);
    if (parity.size() < m) return false;

    // Right-hand side i lives in the buffer of missing shard i; rows may be exchanged, so the
    // pointers move and are put back in place at the end.
    std::vector<std::uint8_t*> rhs(m);
    std::vector<std::uint8_t> matrix(m * m);
    for (std::size_t i = 0; i < m; ++i) {
        rhs[i] = shards[missing[i]];
        // XORing the present data shards out of a parity shard leaves only the missing ones'
        // share. With k = 4 and shard 2 lost, the buffer becomes c2·D2, and the matrix holds c2.
        std::memcpy(rhs[i], shards[k + parity[i]], kFecShardBytes);
        for (std::size_t j = 0; j < k; ++j)
            if (present[j]) gf256MulAdd(rhs[i], shards[j], fecCoefficient(std::uint32_t(parity[i]), std::uint32_t(j)),
                                        kFecShardBytes);
        for (std::size_t c = 0; c < m; ++c)
            matrix[i * m + c] = fecCoefficient(std::uint32_t(parity[i]), std::uint32_t(missing[c]));
    }

    bool exchanged = false;
    // Gauss–Jordan elimination clears each column above and below the pivot, so no
    // back-substitution is needed. Each step is applied to the matrix and the shard bytes alike.
    for (std::size_t col = 0; col < m; ++col) {
        std::size_t pivot = col;
        while (pivot < m && matrix[pivot * m + col] == 0) ++pivot;
        // The missing shards' buffers have been overwritten by now, so after this false their
        // contents are not usable data.
        if (pivot == m) return false;
        if (pivot != col) {
            for (std::size_t c = 0; c < m; ++c) std::swap(matrix[pivot * m + c], matrix[col * m + c]);
            std::swap(rhs[pivot], rhs[col]);
            exchanged = true;
        }
        const std::uint8_t diag = matrix[col * m + col];
        if (diag != 1) {
            const std::uint8_t inv = gf256Inverse(diag);
            mulRow(&matrix[col * m], inv, m);
            mulRow(rhs[col], inv, kFecShardBytes);
        }
        for (std::size_t row = 0; row < m; ++row) {
            const std::uint8_t factor = matrix[row * m + col];
            if (row == col || factor == 0) continue;
            gf256MulAddTable(&matrix[row * m], &matrix[col * m], factor, m);
            gf256MulAdd(rhs[row], rhs[col], factor, kFecShardBytes);
        }
    }

    if (exchanged) {
        // rhs[i] now holds shard missing[i]'s data, maybe in another missing shard's buffer.
        std::vector<std::uint8_t> solved(m * kFecShardBytes);
        for (std::size_t i = 0; i < m; ++i) std::memcpy(&solved[i * kFecShardBytes], rhs[i], kFecShardBytes);
        for (std::size_t i = 0; i < m; ++i)
            std::memcpy(shards[missing[i]], &solved[i * kFecShardBytes], kFecShardBytes);
    }
    return true;
}

}  // namespace koc::udp
