// Random group shapes and losses: whatever the decoder rebuilds equals what the device's
// encoder protected; it fails only with too few parity shards or in groups above 256 shards.
// Each data shard holds up to 39 bytes of the input followed by zeros: the code is linear and
// works on every byte alike, so the device's encoder needs only those first bytes (its parity
// is zero after them), while the decoder still rebuilds whole 1200-byte shards.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "device-sim/udp/sim_udp_codec.h"
#include "udp/fec.h"
#include "udp_fuzz_support.h"

using koc::udp::fuzz::require;
using koc::udp::kFecShardBytes;

namespace {

constexpr std::size_t kMaxShards = 255 + 59;
constexpr std::size_t kInputBytes = 40;  // of a data shard; the rest is zero

std::uint8_t* shard(std::size_t i) {
    static std::vector<std::uint8_t> store(kMaxShards * kFecShardBytes);  // every group's buffers
    return store.data() + i * kFecShardBytes;
}

bool isZero(const std::uint8_t* bytes, std::size_t length) {
    return std::all_of(bytes, bytes + length, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    koc::udp::fuzz::Reader in(data, size);
    const bool wide = in.take<std::uint8_t>() & 1;
    const std::size_t k = 1 + in.take<std::uint8_t>() % (wide ? 255 : 64);
    const std::size_t p = in.take<std::uint8_t>() % (wide ? 60 : 20);
    std::vector<std::vector<std::uint8_t>> heads(k, std::vector<std::uint8_t>(kInputBytes, 0));
    for (auto& head : heads) {
        std::size_t got = 0;
        const std::uint8_t* b = in.bytes(in.take<std::uint8_t>() % kInputBytes, got);
        std::copy(b, b + got, head.begin());
    }
    const auto parity = koc::sim::simParity(heads, p);
    for (std::size_t j = 0; j < k; ++j) {
        std::memcpy(shard(j), heads[j].data(), kInputBytes);
        std::memset(shard(j) + kInputBytes, 0, kFecShardBytes - kInputBytes);
    }
    for (std::size_t c = 0; c < p; ++c) std::memcpy(shard(k + c), parity[c].data(), kFecShardBytes);
    std::array<bool, kMaxShards> present{};
    std::size_t missing = 0, parityHere = 0;
    for (std::size_t i = 0; i < k + p; ++i) {
        present[i] = (in.take<std::uint8_t>() % 4) != 0;
        if (!present[i]) std::memset(shard(i), 0x5A, kFecShardBytes);
        if (i < k && !present[i]) ++missing;
        if (i >= k && present[i]) ++parityHere;
    }
    std::array<std::uint8_t*, kMaxShards> ptrs{};
    for (std::size_t i = 0; i < k + p; ++i) ptrs[i] = shard(i);
    const bool ok = koc::udp::fecRecover(ptrs.data(), k, p, present.data());
    if (parityHere < missing) require(!ok);
    if (k + p <= 256 && parityHere >= missing) require(ok);
    if (ok)
        for (std::size_t j = 0; j < k; ++j)
            require(std::memcmp(shard(j), heads[j].data(), kInputBytes) == 0 &&
                    isZero(shard(j) + kInputBytes, kFecShardBytes - kInputBytes));
    for (std::size_t c = 0; c < p; ++c)
        if (present[k + c]) require(std::memcmp(shard(k + c), parity[c].data(), kFecShardBytes) == 0);
    return 0;
}
