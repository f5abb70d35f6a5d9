#pragma once
// The H.264 parameter sets a libavcodec decoder holds, as far as the bytes it was given tell,
// so that the decoder can leave out the ones a packet merely repeats.
//
// The pipeline puts the cached SPS and PPS in front of every frame that lacks them. libavcodec
// keeps an SPS that repeats the one it holds, but parses every PPS again and rebuilds its
// dequantisation tables (about 30 us each time, some 2-3 % of a 1080p picture decoded on
// slice threads). A repeated unit changes nothing the decoder holds: an identical SPS is
// kept as it was, an identical PPS parsed against the same SPS gives the same tables. The
// record errs towards forgetting: a PPS counts as held only while no SPS was given after it
// and an SPS was given before it, and the owner forgets everything whenever libavcodec may
// have dropped its sets (open, flush, a refused packet).
//
// Thread affinity: the decoder's (one thread at a time).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace koc::media {

class HeldParameterSets {
public:
    // Bytes at the start of the packet, whole units with their start codes, that only repeat
    // the SPS or PPS held; 0 when the packet would be left empty.
    std::size_t repeatedPrefix(const std::uint8_t* data, std::size_t size) const;

    // The bytes the decoder took (after any repeated prefix was left out).
    void noteGiven(const std::uint8_t* data, std::size_t size);

    void forget();

private:
    // Unit bodies: the header byte up to the last non-zero byte (trailing zero bytes belong
    // to the byte stream, not to the unit). Empty: none held.
    std::vector<std::uint8_t> sps_;
    std::vector<std::uint8_t> pps_;
};

}  // namespace koc::media
