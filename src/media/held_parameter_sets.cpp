/*
 * Compares the units at the start of a packet with stored copies of the parameter sets and counts
 * the leading bytes that can be left out. Both repeatedPrefix overloads only read the record,
 * through leadingRepeated; noteGiven is what fills it. The order of calls matters: ask for the
 * prefix first, then note the bytes really passed on, since noting a packet beforehand would make
 * its own sets look like repeats.
 */
#include "media/held_parameter_sets.h"

#include <algorithm>

#include "media/nal_scanner.h"

namespace koc::media {
namespace {

struct Body {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

Body bodyOf(const std::uint8_t* base, const NalUnit& unit) {
    // A unit 00 00 00 01 68 CE 00 has length 7 and start code 4, which leaves three bytes; the
    // loop trims them to 68 CE. Without the trim, zero padding would make equal sets compare
    // unequal.
    Body body{base + unit.span.offset + unit.startCode, static_cast<std::size_t>(unit.span.length) - unit.startCode};
    while (body.size > 0 && body.data[body.size - 1] == 0) --body.size;
    return body;
}

bool same(const Body& body, const std::vector<std::uint8_t>& held) {
    return !held.empty() && body.size == held.size() && std::equal(held.begin(), held.end(), body.data);
}

}  // namespace

void HeldParameterSets::reset(bool hevc) {
    hevc_ = hevc;
    forget();
}

int HeldParameterSets::levelOf(const std::uint8_t* body, std::size_t size) const {
    if (size == 0) return -1;
    if (hevc_) {
        const int type = (body[0] >> 1) & 0x3F;
        // The type sits in bits 1 to 6: a first byte of 0x42 gives 33, so level 1.
        return type >= 32 && type <= 34 ? type - 32 : -1;  // VPS, SPS, PPS
    }
    const int type = body[0] & 0x1F;
    return type == 7 || type == 8 ? type - 7 : -1;  // SPS, PPS
}

std::size_t HeldParameterSets::repeatedPrefix(const std::uint8_t* data, std::size_t size) const {
    const std::size_t end = leadingRepeated(data, size);
    return end < size ? end : 0;
}

HeldParameterSets::Repeated HeldParameterSets::repeatedPrefix(const std::uint8_t* first, std::size_t firstSize,
                                                              const std::uint8_t* second,
                                                              std::size_t secondSize) const {
    const std::size_t inFirst = leadingRepeated(first, firstSize);
    if (inFirst < firstSize) return {inFirst, 0};
    const std::size_t inSecond = leadingRepeated(second, secondSize);
    if (inSecond < secondSize) return {inFirst, inSecond};
    return {};
}

std::size_t HeldParameterSets::leadingRepeated(const std::uint8_t* data, std::size_t size) const {
    std::size_t end = 0;
    for (;;) {
        const NalUnit unit = nextNalUnit(data, size, end);
        // nextNalUnit skips ahead to the next start code. A unit that begins later than end has
        // stray bytes before it, which would be left out without having been compared.
        if (unit.span.empty() || unit.span.offset != end) break;
        const Body body = bodyOf(data, unit);
        const int level = levelOf(body.data, body.size);
        if (level < 0 || !same(body, held_[static_cast<std::size_t>(level)])) break;
        end += unit.span.length;
    }
    return end;
}

void HeldParameterSets::noteGiven(const std::uint8_t* data, std::size_t size) {
    for (NalUnit unit = nextNalUnit(data, size, 0); !unit.span.empty();
         unit = nextNalUnit(data, size, unit.span.offset + unit.span.length)) {
        const Body body = bodyOf(data, unit);
        const int level = levelOf(body.data, body.size);
        if (level < 0) continue;
        const auto at = static_cast<std::size_t>(level);
        // Without the set it depends on libavcodec refuses this one; it may take it once that
        // set came. Sets that depend on this one may have been dropped with the one it replaced.
        if (at > 0 && held_[at - 1].empty()) held_[at].clear();
        else held_[at].assign(body.data, body.data + body.size);
        // Runs even when the new set equals the old one, so sets further down the chain must be
        // given again before they count as held.
        for (std::size_t later = at + 1; later < held_.size(); ++later) held_[later].clear();
    }
}

void HeldParameterSets::forget() {
    for (auto& set : held_) set.clear();
}

}  // namespace koc::media
