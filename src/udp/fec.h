#pragma once
// Erasure decoding of the media chunks' systematic Cauchy Reed–Solomon code over GF(2^8)
// (polynomial 0x11d, generator 2) on 1200-byte shards. Parity shard c over data shard j uses
// coefficient inverse((c mod 256) XOR (255 − j)), 0 where the two are equal; the device
// encodes with exactly these, and the decoder below inverts them.
//
// Thread safety: the tables are built once (function-local statics) and read-only after;
// fecRecover keeps its state on the stack and writes only the missing data shards.

#include <array>
#include <cstddef>
#include <cstdint>

namespace koc::udp {

inline constexpr std::size_t kFecShardBytes = 1200;

using Gf256MulTable = std::array<std::array<std::uint8_t, 256>, 256>;
// Row a holds product(a, b) for every b.
const Gf256MulTable& gf256MulTable();

std::uint8_t gf256Mul(std::uint8_t a, std::uint8_t b);
std::uint8_t gf256Inverse(std::uint8_t a);  // inverse(0) is taken as 0
// Coefficient of data shard j in parity shard c.
std::uint8_t fecCoefficient(std::uint32_t parityIndex, std::uint32_t dataIndex);

// dst[i] ^= e · src[i] for i < length (SSSE3 split-table kernel where the CPU has it; the
// result equals the 64 KiB table's row e).
void gf256MulAdd(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t e, std::size_t length);
// The same through the plain table only; kept callable so the fast kernel can be checked.
void gf256MulAddTable(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t e, std::size_t length);

// shards: K + P buffers of 1200 bytes, data first; present: K + P flags. Rebuilds every
// missing data shard in its own buffer. True at once when no data shard is missing; false when
// fewer parity shards are present than data are missing, or the system has no solution (only
// possible in a single group of more than 256 shards). Present shards are never written.
[[nodiscard]] bool fecRecover(std::uint8_t* const* shards, std::size_t k, std::size_t p, const bool* present);

}  // namespace koc::udp
