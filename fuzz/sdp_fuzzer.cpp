// Session descriptions and candidate lines from the far side.
#include <cstddef>
#include <cstdint>
#include <string>

#include "crossnet/rtc/description.h"

// Reads the same bytes as an answer and as a single candidate line, and writes back whichever
// parses.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    if (auto d = koc::rtc::Description::parse(text, koc::rtc::Description::Type::Answer)) {
        // Each candidate is resolved as a copy, so the text below is generated from the
        // description's own entries.
        for (auto c : d->candidates())
            c.resolve(koc::rtc::Candidate::ResolveMode::Simple);
        (void)d->generateSdp();
    }
    if (auto c = koc::rtc::Candidate::parse(text))
        (void)c->candidate();
    return 0;
}
