// Scans hostile byte strings with both codecs' rules and checks what the pipeline relies on:
// every recorded parameter-set span lies inside the input, starts with a start code and
// holds its header byte; a key frame is always a coded slice. Then gives the first part of
// the input to the decoder's record of held parameter sets and asks it about the rest: what
// it would leave out is whole units, followed by a start code, and never the whole packet;
// given the rest in two parts split where a unit starts, it leaves out the same bytes.
#include <cstdlib>
#include <initializer_list>

#include "media/held_parameter_sets.h"
#include "media/nal_scanner.h"

namespace {

void checkLeftOut(const koc::media::HeldParameterSets& held, const std::uint8_t* packet, std::size_t size) {
    const std::size_t left = held.repeatedPrefix(packet, size);
    if (left == 0) return;
    // Whole units only: what is given on starts with the next unit's start code.
    if (left + 3 > size) std::abort();
    const std::uint8_t* rest = packet + left;
    const bool startCode = rest[0] == 0 && rest[1] == 0 && (rest[2] == 1 || (left + 4 <= size && rest[2] == 0 && rest[3] == 1));
    if (!startCode) std::abort();
}

// Split where a unit starts, the packet's two parts lose what the packet joined loses.
void checkTwoParts(const koc::media::HeldParameterSets& held, const std::uint8_t* packet, std::size_t size) {
    const std::size_t joined = held.repeatedPrefix(packet, size);
    for (koc::NalUnit u = koc::nextNalUnit(packet, size, 0); !u.span.empty();
         u = koc::nextNalUnit(packet, size, u.span.offset + u.span.length)) {
        const std::size_t split = u.span.offset;
        const koc::media::HeldParameterSets::Repeated r =
            held.repeatedPrefix(packet, split, packet + split, size - split);
        if (r.first != (joined < split ? joined : split)) std::abort();
        if (r.second != (joined > split ? joined - split : 0)) std::abort();
    }
}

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

        const std::size_t given = size == 0 ? 0 : data[0] % (size + 1);
        koc::media::HeldParameterSets held(hevc);
        held.noteGiven(data, given);
        checkLeftOut(held, data + given, size - given);
        checkLeftOut(held, data, given);
        checkTwoParts(held, data + given, size - given);
    }
    return 0;
}
