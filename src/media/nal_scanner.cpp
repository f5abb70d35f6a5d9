#include "media/nal_scanner.h"

#include <cstring>

namespace koc {
namespace {

// Length of a start code at position i (4 for 00 00 00 01, 3 for 00 00 01), or 0. The
// 4-byte form is tested first so that a unit behind it keeps its whole start code.
std::size_t startCodeAt(const std::uint8_t* b, std::size_t len, std::size_t i) {
    if (i + 3 > len || b[i] != 0 || b[i + 1] != 0) return 0;
    if (i + 4 <= len && b[i + 2] == 0 && b[i + 3] == 1) return 4;
    if (b[i + 2] == 1) return 3;
    return 0;
}

struct Unit {
    std::size_t offset;
    std::size_t length;
    std::size_t startCode;
};

// The first position at or after `from` where a start code begins, or len. Zero bytes are
// rare in coded slice data, so memchr skips most of the payload at once: the scan runs on
// the decode worker for every frame, ahead of the decoder.
std::size_t findStartCode(const std::uint8_t* b, std::size_t len, std::size_t from) {
    while (from + 3 <= len) {
        // A start code begins at len - 3 at the latest.
        const void* zero = std::memchr(b + from, 0, len - 2 - from);
        if (zero == nullptr) return len;
        const auto j = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - b);
        if (startCodeAt(b, len, j) != 0) return j;
        from = j + 1;
    }
    return len;
}

// The unit whose start code is the first at or after `from`: it runs to the next start
// code; a start code with no byte behind it begins none (length 0).
Unit unitFrom(const std::uint8_t* b, std::size_t len, std::size_t from) {
    const std::size_t i = findStartCode(b, len, from);
    if (i + 4 > len) return {len, 0, 0};
    const std::size_t sc = startCodeAt(b, len, i);
    return {i, findStartCode(b, len, i + sc + 1) - i, sc};
}

void classifyH264(const std::uint8_t* b, const Unit& u, NalScanResult& r) {
    if (u.length < 4 || u.startCode >= u.length) return;
    const NalSpan span{u.offset, u.length};
    switch (b[u.offset + u.startCode] & 0x1F) {
    case 7: r.hasSps = true; r.sps = span; break;
    case 8: r.hasPps = true; r.pps = span; break;
    case 5: r.isIdr = true; r.hasVcl = true; break;
    case 1: r.hasVcl = true; break;
    case 10:
    case 11: r.endsStream = true; break;
    default: break;
    }
}

void classifyHevc(const std::uint8_t* b, const Unit& u, NalScanResult& r) {
    if (u.length < 5 || u.startCode + 1 >= u.length) return;
    const NalSpan span{u.offset, u.length};
    const int type = (b[u.offset + u.startCode] >> 1) & 0x3F;
    if (type == 32) {
        r.hasVps = true;
        r.vps = span;
    } else if (type == 33) {
        r.hasSps = true;
        r.sps = span;
    } else if (type == 34) {
        r.hasPps = true;
        r.pps = span;
    } else if (type == 36 || type == 37) {
        r.endsStream = true;
    } else if (type <= 31) {
        r.hasVcl = true;
        if (type >= 16 && type <= 21) r.isIrap = true;
        if (type == 19 || type == 20) r.isIdr = true;
    }
}

}  // namespace

NalUnit nextNalUnit(const std::uint8_t* bytes, std::size_t length, std::size_t from) {
    if (bytes == nullptr || from >= length) return {};
    const Unit u = unitFrom(bytes, length, from);
    return {{u.offset, u.length}, u.startCode};
}

NalScanResult scanNalUnits(const std::uint8_t* bytes, std::size_t length, bool hevc) {
    NalScanResult result;
    if (bytes == nullptr) return result;
    // Bytes before the first start code belong to no unit.
    for (Unit u = unitFrom(bytes, length, 0); u.length != 0; u = unitFrom(bytes, length, u.offset + u.length)) {
        if (hevc) classifyHevc(bytes, u, result);
        else classifyH264(bytes, u, result);
    }
    return result;
}

}  // namespace koc
