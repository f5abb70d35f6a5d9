// The repair side in fuzzer order (scan, status candidates, queries, give-ups, sweeps) between
// chunks: a request names 1 to 32 pairs, a frame gets at most two, at most 8 are queried.
#include "udp_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    koc::udp::fuzz::Reader in(data, size);
    koc::udp::fuzz::StoreDriver driver(true, true);
    driver.run(in);
    return 0;
}
