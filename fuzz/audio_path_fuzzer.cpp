// Feeds hostile audio records through the intake queue and the AAC decoder, as the device's
// AMFA records reach them, and checks what the player relies on: every block is whole
// interleaved stereo, block times only move forward once set (they saturate at the top), and the queue stays within its
// bounds. The records' times also go through the audio clock and the A/V gate, which must not
// overflow on any of them. The intake queue and the gate are fresh for each input; the decoder
// is shared (see decoderForNextInput). Input: records of [length: 2 bytes LE]
// [pts step: 4 bytes LE, signed; INT32_MIN jumps by 2^62 or to an end of the range][payload].
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "media/audio_clock.h"
#include "media/audio_decoder_state.h"
#include "media/audio_intake_queue.h"
#include "session/framing.h"
#include "controller/audio/av_sync_gate.h"

namespace {

// One decoder for many inputs, which follow one another on it as the records of one long stream
// do: opening FFmpeg's AAC decoder and the large channel elements a stream makes it allocate
// (blocks the sanitizer maps afresh every time) cost far more than an input's decoding. The
// times it hands out only move forward over its whole life. Every 64th input, and the next one
// after its times passed 2^61 µs, starts on a fresh decoder, so that inputs still reach a new
// stream's first frames and small times.
struct SharedDecoder {
    std::unique_ptr<koc::AudioDecoderState> state;
    std::int64_t last = -1;
    unsigned inputs = 0;
};

koc::AudioDecoderState* decoderForNextInput() {
    static SharedDecoder shared;
    if (shared.state && ++shared.inputs % 64 != 0 && shared.last < (std::int64_t(1) << 61)) return shared.state.get();
    shared.last = -1;
    shared.state = koc::AudioDecoderState::create([](const koc::AudioPcmFrame& block) {
        if (block.sampleCount <= 0 || block.pcm.size() != static_cast<std::size_t>(block.sampleCount) * 4) std::abort();
        if (block.ptsUs >= 0) {
            // Equal only where the time arithmetic saturates.
            std::int64_t& last = shared.last;
            if (last >= 0 && (block.ptsUs < last || (block.ptsUs == last && last != INT64_MAX))) std::abort();
            last = block.ptsUs;
        }
    });
    return shared.state.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    koc::AudioDecoderState* decoder = decoderForNextInput();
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
