/*
 * Checks how scanNalUnits splits a byte buffer at its start codes and sorts the units it finds
 * under H.264 or HEVC rules. A table of short handmade buffers runs through one parameterised test
 * that compares the result flags. Separate tests pin down the spans of the parameter sets and the
 * handling of input too small to hold a unit. The last test feeds in access units from the
 * simulator's encoder, so the handmade tables are backed by real streams. The tests share no state
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device-sim/video/sim_video_encoder.h"
#include "media/nal_scanner.h"

namespace koc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Rows are filled by position, so moving or inserting a field silently shifts the meaning of the
// flags in the rows of the table.
struct ScanCase {
    const char* name;
    Bytes bytes;
    // Selects the header rules, not a property of the bytes: 0x0B ends the stream in H.264, but
    // under HEVC rules it is 0x0B >> 1 = 5, a slice type, so that row expects vcl and not ends.
    bool hevc;
    // irap is expected for HEVC only: an H.264 IDR row sets idr and leaves irap false, an HEVC IDR
    // sets both, and a CRA (0x2A >> 1 = 21) sets irap alone.
    bool sps, pps, vps, idr, irap, vcl;
    // The default lets rows without an end unit stop after vcl.
    bool ends = false;  // end of sequence or of stream
};

class NalScanTable : public ::testing::TestWithParam<ScanCase> {};

TEST_P(NalScanTable, Classifies) {
    const ScanCase& c = GetParam();
    const NalScanResult r = scanNalUnits(c.bytes.data(), c.bytes.size(), c.hevc);
    // The checks are non-fatal, so one run of a row reports every flag that differs.
    EXPECT_EQ(r.hasSps, c.sps);
    EXPECT_EQ(r.hasPps, c.pps);
    EXPECT_EQ(r.hasVps, c.vps);
    EXPECT_EQ(r.isIdr, c.idr);
    EXPECT_EQ(r.isIrap, c.irap);
    EXPECT_EQ(r.hasVcl, c.vcl);
    EXPECT_EQ(r.endsStream, c.ends);
}

// H.264 header bytes: 0x67 SPS, 0x68 PPS, 0x65 IDR slice, 0x41 non-IDR slice, 0x06 SEI.
// HEVC first header byte = type << 1: 0x40 VPS, 0x42 SPS, 0x44 PPS, 0x26 IDR_W_RADL (19),
// 0x2A CRA (21), 0x02 TRAIL_R (1), 0x4E SEI (39), 0x46 AUD (35), 0x48 EOS (36), 0x4A EOB (37).
// H.264 0x0A end of sequence, 0x0B end of stream.
INSTANTIATE_TEST_SUITE_P(
    StartCodesAndTypes, NalScanTable,
    ::testing::Values(
        ScanCase{"h264_sps_pps_idr_mixed_start_codes",
                 {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 4, 0, 0, 1, 0x65, 9, 9, 9},
                 false, true, true, false, true, false, true},
        ScanCase{"h264_p_slice_three_byte", {0, 0, 1, 0x41, 7, 7, 7, 7}, false,
                 false, false, false, false, false, true},
        ScanCase{"h264_sei_only", {0, 0, 0, 1, 0x06, 5, 5, 5}, false,
                 false, false, false, false, false, false},
        ScanCase{"h264_start_code_without_header", {0, 0, 0, 1}, false,
                 false, false, false, false, false, false},
        ScanCase{"h264_trailing_empty_unit", {0, 0, 1, 0x41, 1, 1, 0, 0, 0, 1}, false,
                 false, false, false, false, false, true},
        ScanCase{"h264_zero_runs_in_slice_then_pps",
                 {0, 0, 1, 0x41, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0x68, 5}, false,
                 false, true, false, false, false, true},
        ScanCase{"no_start_code", {0x65, 0x88, 0x84, 0x00, 0x21, 0x67, 0x68}, false,
                 false, false, false, false, false, false},
        ScanCase{"leading_garbage_then_idr", {0xFF, 0x12, 0, 0, 1, 0x65, 1, 2}, false,
                 false, false, false, true, false, true},
        ScanCase{"hevc_parameter_sets_and_idr",
                 {0, 0, 0, 1, 0x40, 1, 1, 0, 0, 0, 1, 0x42, 1, 2, 0, 0, 0, 1, 0x44, 1, 3,
                  0, 0, 1, 0x26, 1, 0xAF, 0xAF},
                 true, true, true, true, true, true, true},
        ScanCase{"hevc_cra_is_irap_not_idr", {0, 0, 0, 1, 0x2A, 1, 0xAF, 0xAF}, true,
                 false, false, false, false, true, true},
        ScanCase{"hevc_trail_slice", {0, 0, 1, 0x02, 1, 0xD0, 0xD0}, true,
                 false, false, false, false, false, true},
        ScanCase{"hevc_sei_and_aud_change_nothing",
                 {0, 0, 0, 1, 0x4E, 1, 5, 5, 0, 0, 0, 1, 0x46, 1, 0x50, 0x50}, true,
                 false, false, false, false, false, false},
        ScanCase{"hevc_unit_with_one_header_byte", {0, 0, 0, 1, 0x26}, true,
                 false, false, false, false, false, false},
        ScanCase{"h264_bytes_under_hevc_rules_are_not_key", {0, 0, 0, 1, 0x65, 0x88, 0x84, 1},
                 true, false, false, false, false, false, false},
        ScanCase{"h264_slice_then_end_of_stream", {0, 0, 1, 0x41, 7, 7, 0, 0, 0, 1, 0x0B}, false,
                 false, false, false, false, false, true, true},
        ScanCase{"h264_end_of_sequence_three_byte", {0, 0, 1, 0x0A}, false,
                 false, false, false, false, false, false, true},
        ScanCase{"hevc_slice_then_end_of_bitstream", {0, 0, 1, 0x02, 1, 0xD0, 0, 0, 0, 1, 0x4A, 1}, true,
                 false, false, false, false, false, true, true},
        ScanCase{"hevc_end_of_sequence", {0, 0, 0, 1, 0x48, 1}, true,
                 false, false, false, false, false, false, true},
        ScanCase{"h264_end_of_stream_byte_under_hevc_rules", {0, 0, 0, 1, 0x0B, 1}, true,
                 false, false, false, false, false, true, false}),
    [](const ::testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.name); });

// Both SPS units are six bytes long (4+1+1 and 3+1+2), so the length cannot tell them apart; only
// the offset proves that the later one won.
TEST(NalScanner, SpansCoverTheUnitWithItsStartCodeAndTheLastOneWins) {
    const Bytes b = {0, 0, 0, 1, 0x67, 0xAA,        // first SPS  [0, 6)
                     0, 0, 1, 0x67, 0xBB, 0xBB,     // second SPS [6, 12)
                     0, 0, 0, 1, 0x68, 0xCC,        // PPS        [12, 18)
                     0, 0, 1, 0x65, 0xDD, 0xDD};    // IDR        [18, 24)
    const NalScanResult r = scanNalUnits(b.data(), b.size(), false);
    EXPECT_EQ(r.sps.offset, 6u);
    EXPECT_EQ(r.sps.length, 6u);
    // The PPS has a four-byte start code, and its span must include the leading zero. Matching
    // only the last three bytes would give offset 13 and length 5, and would stretch the SPS
    // before it to 7.
    EXPECT_EQ(r.pps.offset, 12u);
    EXPECT_EQ(r.pps.length, 6u);
    EXPECT_TRUE(r.vps.empty());
}

// A null pointer must give an empty result even with a nonzero size, and a bare three-byte start
// code has no header byte to classify.
TEST(NalScanner, NullAndTinyInputsAreEmpty) {
    const std::uint8_t b[] = {0, 0, 1};
    for (const NalScanResult& r : {scanNalUnits(nullptr, 100, false), scanNalUnits(b, 3, true)}) {
        EXPECT_FALSE(r.hasSps || r.hasPps || r.hasVps || r.isIdr || r.isIrap || r.hasVcl);
    }
}

// Real encoder output: the first access unit of each codec carries the parameter sets and a
// key picture; the next one is a plain slice.
TEST(NalScanner, RealEncoderOutput) {
    for (const auto codec : {sim::SimCodec::H264, sim::SimCodec::Hevc}) {
        sim::SimVideoEncoder::Config config;
        config.codec = codec;
        config.width = 128;
        config.height = 96;
        std::string error;
        const auto clip = sim::encodeClip(config, 3, &error);
        // Fatal because clip[0] and clip[1] are indexed below; a short clip prints the encoder's
        // error text.
        ASSERT_GE(clip.size(), 2u) << error;
        const bool hevc = codec == sim::SimCodec::Hevc;
        const NalScanResult key = scanNalUnits(clip[0].data.data(), clip[0].data.size(), hevc);
        EXPECT_TRUE(key.hasSps && key.hasPps && key.hasVcl && isKeyFrame(key, hevc));
        // Only HEVC has a VPS, so the flag must equal the codec choice in both passes of the loop.
        EXPECT_EQ(key.hasVps, hevc);
        const NalSpan sps = key.sps;
        // Five bytes is a four-byte start code plus one header byte. Stopping here also keeps the
        // indexing below away from an empty span.
        ASSERT_GE(sps.length, 5u);
        // Offsets count from the start of the scanned buffer. Three-byte and four-byte start codes
        // both begin with two zeros, so this holds for either.
        EXPECT_TRUE(clip[0].data[sps.offset] == 0 && clip[0].data[sps.offset + 1] == 0);
        const NalScanResult p = scanNalUnits(clip[1].data.data(), clip[1].data.size(), hevc);
        EXPECT_TRUE(p.hasVcl);
        EXPECT_FALSE(p.hasSps || p.hasPps || isKeyFrame(p, hevc));
    }
}

}  // namespace
}  // namespace koc
