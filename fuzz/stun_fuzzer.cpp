// STUN messages from the network: parse any bytes, and check integrity on what parses.
#include <cstddef>
#include <cstdint>

#include "crossnet/rtc/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto m = koc::rtc::stun::parse(data, size)) {
        koc::rtc::stun::checkIntegrity(data, size, *m, "password");
        auto again = koc::rtc::stun::serialize(*m, "key", true);
        if (!koc::rtc::stun::parse(again.data(), again.size()))
            __builtin_trap();  // what the codec writes must parse
    }
    return 0;
}
