#include "media/nal_scanner.h"

#include <vector>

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

// Cuts the bytes into units; bytes before the first start code belong to none.
std::vector<Unit> splitUnits(const std::uint8_t* b, std::size_t len) {
    std::vector<Unit> units;
    std::size_t i = 0;
    while (i + 4 <= len) {
        if (b[i] != 0) {
            ++i;
            continue;
        }
        const std::size_t sc = startCodeAt(b, len, i);
        if (sc == 0) {
            ++i;
            continue;
        }
        std::size_t end = len;
        for (std::size_t j = i + sc + 1; j + 3 <= len; ++j) {
            if (b[j] == 0 && startCodeAt(b, len, j) != 0) {
                end = j;
                break;
            }
        }
        units.push_back({i, end - i, sc});
        i = end;
    }
    return units;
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

NalScanResult scanNalUnits(const std::uint8_t* bytes, std::size_t length, bool hevc) {
    NalScanResult result;
    if (bytes == nullptr) return result;
    for (const Unit& u : splitUnits(bytes, length)) {
        if (hevc) classifyHevc(bytes, u, result);
        else classifyH264(bytes, u, result);
    }
    return result;
}

}  // namespace koc
