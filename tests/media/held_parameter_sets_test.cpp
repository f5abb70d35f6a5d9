#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "media/held_parameter_sets.h"
#include "media/nal_scanner.h"

namespace koc::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

// H.264 units behind a 4-byte start code: 0x67 SPS, 0x68 PPS, 0x65 IDR slice, 0x41 slice.
Bytes unit(std::initializer_list<std::uint8_t> body, bool shortStartCode = false) {
    Bytes out = shortStartCode ? Bytes{0, 0, 1} : Bytes{0, 0, 0, 1};
    out.insert(out.end(), body);
    return out;
}
const Bytes kSps = unit({0x67, 0x64, 0x00, 0x1F, 0xAC});
const Bytes kOtherSps = unit({0x67, 0x64, 0x00, 0x28, 0xAC});
const Bytes kPps = unit({0x68, 0xEE, 0x3C, 0x80});
const Bytes kOtherPps = unit({0x68, 0xEB, 0xE3, 0xCB});
const Bytes kSlice = unit({0x41, 0x9A, 0x21, 0x6C});
// HEVC: first header byte = type << 1: 0x40 VPS, 0x42 SPS, 0x44 PPS, 0x02 TRAIL_R slice.
const Bytes kVps = unit({0x40, 0x01, 0x0C, 0x01, 0xFF});
const Bytes kOtherVps = unit({0x40, 0x01, 0x0C, 0x11, 0xFF});
const Bytes kHevcSps = unit({0x42, 0x01, 0x01, 0x01, 0x60});
const Bytes kHevcPps = unit({0x44, 0x01, 0xC1, 0x72, 0xB4});
const Bytes kHevcSlice = unit({0x02, 0x01, 0xD0, 0x2C});

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct HeldCase {
    const char* name;
    std::vector<Bytes> given;  // what the decoder took, in order
    Bytes packet;
    std::size_t repeated;  // bytes at the packet's start that may be left out
    bool hevc = false;
};

class HeldSetsTable : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldSetsTable, LeavesOutOnlyWhatTheDecoderHolds) {
    const HeldCase& c = GetParam();
    HeldParameterSets held(c.hevc);
    for (const Bytes& g : c.given) held.noteGiven(g.data(), g.size());
    EXPECT_EQ(held.repeatedPrefix(c.packet.data(), c.packet.size()), c.repeated);
}

// Given in two parts split where a unit starts (the pipeline's cached sets, then the frame),
// the packet loses the same bytes as when given joined.
TEST_P(HeldSetsTable, TwoPartsLoseWhatTheJoinedPacketLoses) {
    const HeldCase& c = GetParam();
    HeldParameterSets held(c.hevc);
    for (const Bytes& g : c.given) held.noteGiven(g.data(), g.size());
    const Bytes& packet = c.packet;
    for (NalUnit u = nextNalUnit(packet.data(), packet.size(), 0); !u.span.empty();
         u = nextNalUnit(packet.data(), packet.size(), u.span.offset + u.span.length)) {
        const std::size_t split = u.span.offset;
        if (split == 0) continue;
        SCOPED_TRACE(split);
        const HeldParameterSets::Repeated r =
            held.repeatedPrefix(packet.data(), split, packet.data() + split, packet.size() - split);
        EXPECT_EQ(r.first, std::min(c.repeated, split));
        EXPECT_EQ(r.second, c.repeated > split ? c.repeated - split : 0);
    }
}

const std::size_t kSetsLength = kSps.size() + kPps.size();
// The same SPS and PPS behind 3-byte start codes, the SPS with a trailing zero byte.
const Bytes kShortCodedSets = cat({unit({0x67, 0x64, 0x00, 0x1F, 0xAC, 0x00}, true), unit({0x68, 0xEE, 0x3C, 0x80}, true)});

INSTANTIATE_TEST_SUITE_P(
    Cases, HeldSetsTable,
    ::testing::Values(
        HeldCase{"nothing_held", {}, cat({kSps, kPps, kSlice}), 0},
        HeldCase{"both_repeated", {cat({kSps, kPps, kSlice})}, cat({kSps, kPps, kSlice}), kSetsLength},
        HeldCase{"sets_held_from_a_frame_that_carried_them_in_the_middle",
                 {cat({kSlice, kSps, kPps, kSlice})}, cat({kSps, kPps, kSlice}), kSetsLength},
        HeldCase{"a_new_pps_is_given", {cat({kSps, kPps, kSlice})}, cat({kSps, kOtherPps, kSlice}), kSps.size()},
        HeldCase{"a_new_sps_stops_the_prefix", {cat({kSps, kPps, kSlice})}, cat({kOtherSps, kPps, kSlice}), 0},
        // libavcodec refuses a PPS that comes before any SPS: it must be given again.
        HeldCase{"pps_before_any_sps_is_not_held", {cat({kPps, kSps, kSlice})}, cat({kSps, kPps, kSlice}),
                 kSps.size()},
        // An SPS given after the PPS may have replaced the one the PPS was parsed against.
        HeldCase{"an_sps_after_the_pps_lets_it_go",
                 {cat({kSps, kPps, kSlice}), cat({kOtherSps, kSlice})}, cat({kOtherSps, kPps, kSlice}),
                 kOtherSps.size()},
        HeldCase{"the_last_of_each_kind_is_held", {cat({kSps, kPps, kOtherPps, kSlice})},
                 cat({kSps, kPps, kSlice}), kSps.size()},
        HeldCase{"three_byte_start_codes_and_trailing_zeros_repeat_the_same_units",
                 {cat({kSps, kPps, kSlice})},
                 cat({kShortCodedSets, kSlice}), kShortCodedSets.size()},
        HeldCase{"only_repeated_sets_are_given_whole", {cat({kSps, kPps, kSlice})}, cat({kSps, kPps}), 0},
        HeldCase{"a_unit_before_the_sets_stops_the_prefix", {cat({kSps, kPps, kSlice})},
                 cat({unit({0x09, 0xF0}), kSps, kPps, kSlice}), 0},
        HeldCase{"bytes_before_the_first_start_code", {cat({kSps, kPps, kSlice})},
                 cat({Bytes{0x67}, kSps, kPps, kSlice}), 0},
        HeldCase{"hevc_all_three_repeated", {cat({kVps, kHevcSps, kHevcPps, kHevcSlice})},
                 cat({kVps, kHevcSps, kHevcPps, kHevcSlice}), kVps.size() + kHevcSps.size() + kHevcPps.size(), true},
        // libavcodec refuses an SPS whose VPS it does not hold.
        HeldCase{"hevc_sps_before_any_vps_is_not_held", {cat({kHevcSps, kVps, kHevcPps, kHevcSlice})},
                 cat({kVps, kHevcSps, kHevcPps, kHevcSlice}), kVps.size(), true},
        // A VPS given after them may have replaced the one they were parsed against.
        HeldCase{"hevc_a_new_vps_lets_the_sps_and_pps_go",
                 {cat({kVps, kHevcSps, kHevcPps, kHevcSlice}), cat({kOtherVps, kHevcSlice})},
                 cat({kOtherVps, kHevcSps, kHevcPps, kHevcSlice}), kOtherVps.size(), true},
        // The H.264 rules do not take HEVC's types for parameter sets, nor the other way round.
        HeldCase{"hevc_units_under_h264_rules", {cat({kVps, kHevcSps, kHevcPps, kHevcSlice})},
                 cat({kVps, kHevcSps, kHevcPps, kHevcSlice}), 0},
        HeldCase{"h264_units_under_hevc_rules", {cat({kSps, kPps, kSlice})}, cat({kSps, kPps, kSlice}), 0, true}),
    [](const ::testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

TEST(HeldParameterSets, ForgettingHoldsNothing) {
    HeldParameterSets held;
    const Bytes frame = cat({kSps, kPps, kSlice});
    held.noteGiven(frame.data(), frame.size());
    ASSERT_EQ(held.repeatedPrefix(frame.data(), frame.size()), kSetsLength);
    held.forget();
    EXPECT_EQ(held.repeatedPrefix(frame.data(), frame.size()), 0u);
}

}  // namespace
}  // namespace koc::media
