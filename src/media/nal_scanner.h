#pragma once
// Annex-B NAL unit scan for H.264 and HEVC: which parameter sets a frame carries (and where),
// whether it holds a key picture and whether it holds coded slices at all. One pass, no
// decoding, no state; safe on any bytes.

#include <cstddef>
#include <cstdint>

namespace koc {

// Offset into the scanned bytes and length of one NAL unit, start code included.
struct NalSpan {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool empty() const { return length == 0; }
};

struct NalScanResult {
    bool hasSps = false;
    bool hasPps = false;
    bool isIdr = false;   // H.264 IDR slice; HEVC IDR_W_RADL / IDR_N_LP
    bool isIrap = false;  // HEVC only: random-access picture (types 16..21)
    bool hasVps = false;  // HEVC only
    bool hasVcl = false;  // at least one coded slice
    // An end-of-sequence or end-of-stream unit: no later picture refers to the ones before,
    // so a decoder may hand out every picture it still holds.
    bool endsStream = false;
    // The last unit of each parameter-set kind; empty when none.
    NalSpan sps;
    NalSpan pps;
    NalSpan vps;
};

// Scans `length` bytes with the HEVC rules when `hevc` is true, else the H.264 rules. The
// spans refer to the caller's bytes, which must outlive their use. A null pointer or a
// length below four gives an all-false result.
NalScanResult scanNalUnits(const std::uint8_t* bytes, std::size_t length, bool hevc);

// One unit and the length of its start code (3 or 4).
struct NalUnit {
    NalSpan span;
    std::size_t startCode = 0;
};

// The unit behind the first start code at or after `from`, running to the next start code;
// an empty span when there is none.
NalUnit nextNalUnit(const std::uint8_t* bytes, std::size_t length, std::size_t from);

// The pipeline's notion of a key frame for the codec: an HEVC random-access picture or an
// H.264 IDR picture.
inline bool isKeyFrame(const NalScanResult& scan, bool hevc) {
    return hevc ? scan.isIrap : scan.isIdr;
}

}  // namespace koc
