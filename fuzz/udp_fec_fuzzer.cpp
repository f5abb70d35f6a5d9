// Random group shapes and losses: whatever the decoder rebuilds equals what the device's
// encoder protected; it fails only with too few parity shards or in groups above 256 shards.
#include <memory>
#include <vector>

#include "device-sim/udp/sim_udp_codec.h"
#include "udp/fec.h"
#include "udp_fuzz_support.h"

using koc::udp::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    koc::udp::fuzz::Reader in(data, size);
    const bool wide = in.take<std::uint8_t>() & 1;
    const std::size_t k = 1 + in.take<std::uint8_t>() % (wide ? 255 : 64);
    const std::size_t p = in.take<std::uint8_t>() % (wide ? 60 : 20);
    std::vector<std::vector<std::uint8_t>> shards(k, std::vector<std::uint8_t>(1200, 0));
    for (auto& s : shards) {
        std::size_t got = 0;
        const std::uint8_t* b = in.bytes(in.take<std::uint8_t>() % 40, got);
        for (std::size_t i = 0; i < 1200; ++i) s[i] = got ? std::uint8_t(b[i % got] + i) : 0;
    }
    const auto parity = koc::sim::simParity(shards, p);
    const auto original = shards;
    shards.insert(shards.end(), parity.begin(), parity.end());
    std::unique_ptr<bool[]> present(new bool[k + p]);
    std::size_t missing = 0, parityHere = 0;
    for (std::size_t i = 0; i < k + p; ++i) {
        present[i] = (in.take<std::uint8_t>() % 4) != 0;
        if (!present[i]) std::fill(shards[i].begin(), shards[i].end(), 0x5A);
        if (i < k && !present[i]) ++missing;
        if (i >= k && present[i]) ++parityHere;
    }
    std::vector<std::uint8_t*> ptrs;
    for (auto& s : shards) ptrs.push_back(s.data());
    const bool ok = koc::udp::fecRecover(ptrs.data(), k, p, present.get());
    if (parityHere < missing) require(!ok);
    if (k + p <= 256 && parityHere >= missing) require(ok);
    if (ok)
        for (std::size_t j = 0; j < k; ++j) require(shards[j] == original[j]);
    for (std::size_t c = 0; c < p; ++c)
        if (present[k + c]) require(shards[k + c] == parity[c]);
    return 0;
}
