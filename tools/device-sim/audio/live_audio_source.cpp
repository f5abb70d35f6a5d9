#include "device-sim/audio/live_audio_source.h"

#include <chrono>
#include <deque>
#include <memory>

#include "session/framing.h"

namespace koc::sim {

LiveAudioSource::LiveAudioSource(Config config) : config_(std::move(config)) {}

LiveAudioSource::~LiveAudioSource() { stop(); }

bool LiveAudioSource::start(RecordSender sender, std::chrono::steady_clock::time_point clockOrigin) {
    if (pacer_.running()) return true;
    auto encoder = std::make_shared<SimAudioEncoder>(config_);
    if (!encoder->open()) {
        pacer_.setError(encoder->error());
        return false;
    }
    sender_ = std::move(sender);
    pacer_.start([this, encoder, clockOrigin] { run(encoder, clockOrigin); });
    return true;
}

void LiveAudioSource::run(std::shared_ptr<SimAudioEncoder> encoder, std::chrono::steady_clock::time_point clockOrigin) {
    // Frames are paced from the start of the current format, exactly at its rate, so the
    // stream neither drifts ahead of nor behind the device's clock; each is stamped with its
    // slot on that clock.
    auto segmentStart = std::chrono::steady_clock::now();
    std::int64_t segmentFrames = 0;
    auto next = segmentStart;
    // The slot of every frame the encoder holds, oldest first: its output comes a frame or two
    // behind its input, in order.
    std::deque<std::uint64_t> heldSlots;
    std::uint32_t counter = 0;
    for (;;) {
        std::optional<Config> format;
        std::size_t oversize = 0;
        if (!pacer_.sleepUntil(next, [&] {
                format.swap(pendingFormat_);
                std::swap(oversize, oversize_);
            }))
            return;
        const auto now = std::chrono::steady_clock::now();
        if (format) {
            auto changed = std::make_shared<SimAudioEncoder>(*format);
            if (changed->open()) {
                encoder = std::move(changed);
                heldSlots.clear();  // the old encoder's frames go with it
                segmentStart = now;
                segmentFrames = 0;
            }
        }
        // After a stall (a slow reader, a busy machine) go on from now instead of sending a
        // burst: the stamps keep a gap where the missed frames were.
        if (now > next + std::chrono::milliseconds(200)) {
            segmentStart = now;
            segmentFrames = 0;
        }
        const auto frameTime = [&](std::int64_t frames) {
            return segmentStart + std::chrono::microseconds(frames * SimAudioEncoder::kFrameSamples * 1'000'000 /
                                                            encoder->config().sampleRate);
        };
        heldSlots.push_back(mediaClockUs(clockOrigin, frameTime(segmentFrames)));
        next = frameTime(++segmentFrames);

        if (oversize > 0) {
            std::vector<std::uint8_t> junk(oversize, 0x5A);
            if (!sender_(session::encodeMediaFrame(session::kMagicAudioFrame, 0, junk.data(), junk.size()))) return;
        }
        for (EncodedAudioFrame& frame : encoder->encodeNext()) {
            ++counter;
            const std::uint64_t slot = heldSlots.empty() ? mediaClockUs(clockOrigin, now) : heldSlots.front();
            if (!heldSlots.empty()) heldSlots.pop_front();
            if (drop_ > 0) {
                --drop_;
                continue;
            }
            if (corrupt_ > 0) {
                --corrupt_;
                std::uint32_t noise = counter * 2654435761u + 1;
                for (std::size_t i = 7; i < frame.adts.size(); ++i) {
                    noise = noise * 1664525u + 1013904223u;
                    frame.adts[i] = static_cast<std::uint8_t>(noise >> 24);
                }
            }
            const std::int64_t pts = static_cast<std::int64_t>(slot) + jumpUs_.load() + aheadUs_.load();
            const auto stamp = static_cast<std::uint64_t>(pts < 0 ? 0 : pts);
            if (!sender_(session::encodeMediaFrame(session::kMagicAudioFrame, stamp, frame.adts.data(), frame.adts.size())))
                return;
            ++framesSent_;
        }
    }
}

void LiveAudioSource::stop() { pacer_.stop(); }

std::string LiveAudioSource::error() const { return pacer_.error(); }

void LiveAudioSource::dropNextFrames(int count) { drop_ = count; }
void LiveAudioSource::corruptNextFrames(int count) { corrupt_ = count; }
void LiveAudioSource::jumpTimestamps(std::int64_t deltaUs) { jumpUs_ += deltaUs; }
void LiveAudioSource::setAheadOfVideo(std::int64_t offsetUs) { aheadUs_ = offsetUs; }

void LiveAudioSource::sendOversizedFrame(std::size_t bytes) {
    pacer_.locked([&] { oversize_ = bytes; });
}

void LiveAudioSource::changeFormat(const Config& config) {
    pacer_.locked([&] { pendingFormat_ = config; });
}

}  // namespace koc::sim
