// Chunks, clock steps and expiry sweeps in any order against one frame store: frames leave in
// serial frame-id order, with consistent timing, and every container stays bounded.
#include "udp_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    koc::udp::fuzz::Reader in(data + 1, size - 1);
    koc::udp::fuzz::StoreDriver driver(data[0] & 1, false);
    driver.run(in);
    return 0;
}
