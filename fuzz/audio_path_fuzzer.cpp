// Feeds hostile audio records through the intake queue and the AAC decoder, as the device's
// AMFA records reach them, and checks what the player relies on: every block is whole
// interleaved stereo, block times only move forward once set (they saturate at the top), and the queue stays within its
// bounds. The records' times also go through the audio clock and the A/V gate, which must not
// overflow on any of them. Every input starts from nothing (a decoder, queue, gate and time
// check of its own), so a failure reproduces from its saved input alone. Input: records of
// [length: 2 bytes LE] [pts step: 4 bytes LE, signed; INT32_MIN jumps by 2^62 or to an end of
// the range][payload].
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "media/audio_clock.h"
#include "media/audio_decoder_state.h"
#include "media/audio_intake_queue.h"
#include "session/framing.h"
#include "controller/audio/av_sync_gate.h"

namespace {

// Each input opens a decoder, whose first frame allocates over half a megabyte. The C library
// would hand that back to the system when it is freed and map it again, page by page, for the
// next input; kept, it is reused as it stands.
[[maybe_unused]] const bool keepFreedMemory = [] {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::int64_t last = -1;
    const auto decoder = koc::AudioDecoderState::create([&last](const koc::AudioPcmFrame& block) {
        if (block.sampleCount <= 0 || block.pcm.size() != static_cast<std::size_t>(block.sampleCount) * 4) std::abort();
        if (block.ptsUs >= 0) {
            // Equal only where the time arithmetic saturates.
            if (last >= 0 && (block.ptsUs < last || (block.ptsUs == last && last != INT64_MAX))) std::abort();
            last = block.ptsUs;
        }
    });
    if (!decoder) return 0;
    koc::AudioIntakeQueue queue;
    koc::AvSyncGate gate;
    std::int64_t pts = 0, previous = -1;
    std::uint64_t played = 0;
    std::size_t at = 0;
    while (at + 6 <= size) {
        const std::size_t length = data[at] | (data[at + 1] << 8);
        std::int32_t step = 0;
        std::memcpy(&step, data + at + 2, 4);
        at += 6;
        const std::size_t take = std::min(length, size - at);
        koc::session::BinaryFrame frame;
        frame.frameId = step & 1 ? 0 : static_cast<std::uint32_t>(at);
        if (step == INT32_MIN) {
            static constexpr std::int64_t kJumps[] = {INT64_MIN, INT64_MAX, std::int64_t(1) << 62, -(std::int64_t(1) << 62)};
            const std::int64_t jump = kJumps[std::size_t(length) % 4];
            pts = length & 4 ? jump : std::int64_t(std::uint64_t(pts) + std::uint64_t(jump));
        } else {
            pts = std::int64_t(std::uint64_t(pts) + std::uint64_t(std::int64_t(step)));  // wraps, as a device's may
        }
        // A picture at this record's time against an audio clock anchored at the previous one's.
        (void)gate.admit(pts, koc::audioClockUs(previous, 0, played, 48'000));
        previous = pts;
        played += 1024;
        frame.pts = static_cast<std::uint64_t>(pts);
        frame.payload.assign(data + at, data + at + take);
        at += take;
        queue.push(frame, 1, 0);
        if (queue.size() > koc::AudioIntakeQueue::kMaxEntries || queue.bytes() > koc::AudioIntakeQueue::kMaxBytes)
            std::abort();
        if (auto entry = queue.pop()) decoder->decode(entry->payload.data(), entry->payload.size(), entry->pts);
    }
    return 0;
}
