#pragma once
// The parameter sets a libavcodec decoder holds, as far as the bytes it was given tell, so
// that the decoder can leave out the ones a packet merely repeats.
//
// The pipeline puts the cached parameter sets in front of every frame that lacks them.
// libavcodec keeps an SPS (and an HEVC VPS) that repeats the one it holds, but parses every
// PPS again: for H.264 it rebuilds its dequantisation tables (about 30 us each time, some
// 2-3 % of a 1080p picture decoded on slice threads), for HEVC the sets cost about 2 % of a
// picture decoded on one thread. A repeated unit changes nothing the decoder holds: an
// identical set parsed against the same sets it depends on gives the same result.
//
// The sets form a chain: an H.264 PPS depends on its SPS; an HEVC PPS on its SPS, which
// depends on its VPS. The record errs towards forgetting: a set counts as held only while
// the one it depends on was given before it and no set it depends on was given after it, and
// the owner forgets everything whenever libavcodec may have dropped its sets (open, flush, a
// refused packet).
//
// Thread affinity: the decoder's (one thread at a time).

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace koc::media {

class HeldParameterSets {
public:
    explicit HeldParameterSets(bool hevc = false) : hevc_(hevc) {}

    // Changes the codec and forgets everything held.
    void reset(bool hevc);

    // Bytes at the start of the packet, whole units with their start codes, that only repeat
    // sets held; 0 when the packet would be left empty.
    std::size_t repeatedPrefix(const std::uint8_t* data, std::size_t size) const;
    // The same for a packet given as two parts joined, the second empty or beginning with a
    // start code: the bytes left out of each (of the second only when the whole first part
    // repeats).
    struct Repeated {
        std::size_t first = 0;
        std::size_t second = 0;
    };
    Repeated repeatedPrefix(const std::uint8_t* first, std::size_t firstSize, const std::uint8_t* second,
                            std::size_t secondSize) const;

    // The bytes the decoder took (after any repeated prefix was left out).
    void noteGiven(const std::uint8_t* data, std::size_t size);

    void forget();

private:
    // Bytes at the start that only repeat sets held, up to all of them.
    std::size_t leadingRepeated(const std::uint8_t* data, std::size_t size) const;
    // Place of a unit in the chain (H.264: SPS 0, PPS 1; HEVC: VPS 0, SPS 1, PPS 2), or -1
    // for any other unit.
    int levelOf(const std::uint8_t* body, std::size_t size) const;

    bool hevc_;
    // Unit bodies by level: the header up to the last non-zero byte (trailing zero bytes
    // belong to the byte stream, not to the unit). Empty: none held.
    std::array<std::vector<std::uint8_t>, 3> held_;
};

}  // namespace koc::media
