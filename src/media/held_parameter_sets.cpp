#include "media/held_parameter_sets.h"

#include <algorithm>

#include "media/nal_scanner.h"

namespace koc::media {
namespace {

constexpr int kSps = 7;
constexpr int kPps = 8;

struct Body {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    int type() const { return size == 0 ? -1 : data[0] & 0x1F; }
};

Body bodyOf(const std::uint8_t* base, const NalUnit& unit) {
    Body body{base + unit.span.offset + unit.startCode, static_cast<std::size_t>(unit.span.length) - unit.startCode};
    while (body.size > 0 && body.data[body.size - 1] == 0) --body.size;
    return body;
}

bool same(const Body& body, const std::vector<std::uint8_t>& held) {
    return !held.empty() && body.size == held.size() && std::equal(held.begin(), held.end(), body.data);
}

}  // namespace

std::size_t HeldParameterSets::repeatedPrefix(const std::uint8_t* data, std::size_t size) const {
    std::size_t end = 0;
    for (;;) {
        const NalUnit unit = nextNalUnit(data, size, end);
        if (unit.span.empty() || unit.span.offset != end) break;
        const Body body = bodyOf(data, unit);
        const bool repeated = (body.type() == kSps && same(body, sps_)) || (body.type() == kPps && same(body, pps_));
        if (!repeated) break;
        end += unit.span.length;
    }
    return end < size ? end : 0;
}

void HeldParameterSets::noteGiven(const std::uint8_t* data, std::size_t size) {
    for (NalUnit unit = nextNalUnit(data, size, 0); !unit.span.empty();
         unit = nextNalUnit(data, size, unit.span.offset + unit.span.length)) {
        const Body body = bodyOf(data, unit);
        if (body.type() == kSps) {
            sps_.assign(body.data, body.data + body.size);
            pps_.clear();  // libavcodec may drop the PPSs of an SPS it replaces
        } else if (body.type() == kPps) {
            // Without an SPS libavcodec refuses the PPS; it may take it once the SPS came.
            if (sps_.empty()) pps_.clear();
            else pps_.assign(body.data, body.data + body.size);
        }
    }
}

void HeldParameterSets::forget() {
    sps_.clear();
    pps_.clear();
}

}  // namespace koc::media
