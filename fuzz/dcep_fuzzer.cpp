// Data-channel establishment messages from the far side.
#include <cstddef>
#include <cstdint>

#include "crossnet/rtc/dcep.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto m = koc::rtc::dcep::parse(data, size); m && m->type == koc::rtc::dcep::kMessageOpen) {
        auto again = koc::rtc::dcep::serializeOpen(m->open);
        if (again.size() != size)
            __builtin_trap();  // an OPEN that parses is written back to the same length
    }
    return 0;
}
