// Scans hostile byte strings with both codecs' rules and checks what the pipeline relies on:
// every recorded parameter-set span lies inside the input, starts with a start code and
// holds its header byte; a key frame is always a coded slice.
#include <cstdlib>
#include <initializer_list>

#include "media/nal_scanner.h"

namespace {

void checkSpan(const koc::NalSpan& span, bool present, const std::uint8_t* data, std::size_t size) {
    if (!present) {
        if (!span.empty()) std::abort();
        return;
    }
    if (span.length < 4 || span.offset > size || span.length > size - span.offset) std::abort();
    const std::uint8_t* p = data + span.offset;
    const bool threeByte = p[0] == 0 && p[1] == 0 && p[2] == 1;
    const bool fourByte = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1;
    if (!threeByte && !fourByte) std::abort();
    if (fourByte && span.length < 5) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (const bool hevc : {false, true}) {
        const koc::NalScanResult r = koc::scanNalUnits(data, size, hevc);
        checkSpan(r.sps, r.hasSps, data, size);
        checkSpan(r.pps, r.hasPps, data, size);
        checkSpan(r.vps, r.hasVps, data, size);
        if ((r.isIdr || r.isIrap) && !r.hasVcl) std::abort();
        if (!hevc && (r.hasVps || r.isIrap)) std::abort();
    }
    return 0;
}
