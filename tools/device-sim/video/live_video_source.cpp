/*
 * Runs a paced loop that draws a picture for each time slot, encodes it, applies the damage a test
 * asked for, and hands the framed bytes to the sender callback. start() opens the encoder and
 * launches the loop; the test controls only set values that the loop picks up later. A key frame
 * request goes through keyRequested_, or waits in holding_ while key frames are withheld, and then
 * no pictures are sent until release. The loop ends when the pacer stops it or the sender returns
 * false.
 */
#include "device-sim/video/live_video_source.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "session/framing.h"

namespace koc::sim {
namespace {

// Offsets of the Annex-B start codes (3- or 4-byte) in the unit, with their lengths.
struct StartCode {
    std::size_t offset;
    std::size_t length;
};

// For 00 00 00 01 nothing matches at i = 0, as the third byte is not 1; at i = 1 the code matches
// and the zero before it makes the entry {0, 4}.
std::vector<StartCode> startCodes(const std::vector<std::uint8_t>& b) {
    std::vector<StartCode> codes;
    for (std::size_t i = 0; i + 3 <= b.size(); ++i) {
        if (b[i] != 0 || b[i + 1] != 0) continue;
        if (b[i + 2] == 1) {
            const bool four = i > 0 && b[i - 1] == 0;
            codes.push_back(four ? StartCode{i - 1, 4} : StartCode{i, 3});
            i += 2;
        }
    }
    return codes;
}

bool isParameterSet(std::uint8_t header, bool hevc) {
    if (hevc) {
        const int type = (header >> 1) & 0x3F;
        return type >= 32 && type <= 34;
    }
    const int type = header & 0x1F;
    return type == 7 || type == 8;
}

}  // namespace

// Each remaining NAL unit is copied together with its start code. Bytes ahead of the first start
// code are not copied, and input without one gives an empty result.
std::vector<std::uint8_t> withoutParameterSets(const std::vector<std::uint8_t>& unit, bool hevc) {
    const std::vector<StartCode> codes = startCodes(unit);
    std::vector<std::uint8_t> out;
    out.reserve(unit.size());
    for (std::size_t k = 0; k < codes.size(); ++k) {
        const std::size_t begin = codes[k].offset;
        const std::size_t end = k + 1 < codes.size() ? codes[k + 1].offset : unit.size();
        const std::size_t header = begin + codes[k].length;
        if (header < end && isParameterSet(unit[header], hevc)) continue;
        out.insert(out.end(), unit.begin() + static_cast<std::ptrdiff_t>(begin),
                   unit.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return out;
}

LiveVideoSource::LiveVideoSource(Config config) : config_(std::move(config)) {}

LiveVideoSource::~LiveVideoSource() { stop(); }

bool LiveVideoSource::start(RecordSender sender, std::chrono::steady_clock::time_point clockOrigin) {
    if (pacer_.running()) return true;
    // Open on the caller's thread so that a refused configuration is reported here.
    auto encoder = std::make_shared<SimVideoEncoder>(config_.encoder);
    if (!encoder->open()) {
        pacer_.setError(encoder->error());
        return false;
    }
    sender_ = std::move(sender);
    keyRequested_ = true;
    pacer_.start([this, encoder, clockOrigin] {
        SyntheticPicture picture(config_.encoder.width, config_.encoder.height);
        picture.setReferenceColour(config_.reference);
        const auto period = std::chrono::microseconds(1000000 / std::max(1, config_.encoder.fps));
        auto slot = std::chrono::steady_clock::now();
        const bool hevc = config_.encoder.codec == SimCodec::Hevc;
        bool firstKeySent = false;
        for (std::uint32_t counter = 0;; ++counter) {
            std::optional<YuvColour> solid;
            if (!pacer_.sleepUntil(slot, [&] {
                    if (markerSet_) picture.setMarker(markerX_, markerY_);
                    solid = solid_;
                }))
                return;
            // Late for this slot by more than a period (a stall: a slow reader holding the
            // sender, a busy machine): the missed slots are skipped instead of sent in a
            // burst, and this picture takes the present time.
            const auto now = std::chrono::steady_clock::now();
            // At 25 fps the period is 40 ms. For slot 100, waking at 130 keeps the slot and the
            // next is 140; waking at 150 moves it to 150 and the next to 190.
            if (now > slot + period) slot = now;
            const std::uint64_t ptsUs = mediaClockUs(clockOrigin, slot);
            slot += period;
            // Comes before keyRequested_ is consumed, so a pending request survives. The slot has
            // already advanced, which keeps the pacing, and the counter moves on, which leaves a
            // gap in the frame ids.
            if (holding_) continue;
            const bool forceKey = keyRequested_.exchange(false);
            const Yuv444Image& image = solid ? picture.drawSolid(*solid) : picture.draw(counter);
            for (EncodedAccessUnit& unit : encoder->encode(image, forceKey, static_cast<std::int64_t>(ptsUs))) {
                // The unit is dropped after encoding and the encoder isn't told, so later units
                // may refer to a picture the client never got.
                if (!unit.keyFrame && dropNonKey_ > 0) {
                    --dropNonKey_;
                    continue;
                }
                // The first key frame sent keeps its parameter sets, since a decoder can't start
                // without them.
                if (unit.keyFrame && firstKeySent && stripSets_) unit.data = withoutParameterSets(unit.data, hevc);
                // A unit uses up at most one of the two counts, truncation first. 9000 bytes
                // shrink to 3000, and at least one byte is left.
                if (truncate_ > 0) {
                    --truncate_;
                    unit.data.resize(std::max<std::size_t>(unit.data.size() / 3, 1));
                } else if (corrupt_ > 0) {
                    --corrupt_;
                    // Noise over the slice data past the headers keeps the unit parseable
                    // as NAL units but undecodable.
                    std::uint32_t noise = counter * 2654435761u + 1;
                    for (std::size_t i = unit.data.size() / 4; i < unit.data.size(); ++i) {
                        noise = noise * 1664525u + 1013904223u;
                        unit.data[i] = static_cast<std::uint8_t>(noise >> 24);
                    }
                }
                const std::vector<std::uint8_t> records = frameRecords(unit, counter + 1);
                // Taken before the call, so time spent blocked in the sender is not included.
                const auto handed = std::chrono::steady_clock::now();
                if (!sender_(records)) return;
                if (config_.onHanded) {
                    config_.onHanded(unit, static_cast<std::uint64_t>(
                                                     std::chrono::duration_cast<std::chrono::microseconds>(
                                                         handed.time_since_epoch())
                                                         .count()));
                }
                ++framesSent_;
                if (unit.keyFrame) {
                    ++keyFramesSent_;
                    firstKeySent = true;
                }
            }
        }
    });
    return true;
}

std::vector<std::uint8_t> LiveVideoSource::frameRecords(const EncodedAccessUnit& unit,
                                                        std::uint32_t frameId) const {
    if (config_.framing == Framing::WholeFrames)
        return session::encodeMediaFrame(session::kMagicVideoFrame, unit.ptsUs, unit.data.data(), unit.data.size());
    std::vector<std::uint8_t> records;
    session::appendChunkedFrame(records, unit.ptsUs, frameId, unit.data.data(), unit.data.size(), config_.chunkBytes);
    return records;
}

void LiveVideoSource::stop() { pacer_.stop(); }

std::string LiveVideoSource::error() const { return pacer_.error(); }

void LiveVideoSource::requestKeyFrame() {
    ++keyFrameRequests_;
    if (withhold_) {
        // The order matters: holding_ is set before withhold_ is read again, while
        // withholdKeyFrames writes withhold_ before it takes holding_. So at least one side
        // notices the other, and the exchange lets only one claim the request. Otherwise holding_
        // could stay set and the loop would keep skipping pictures.
        holding_ = true;
        // Let go meanwhile: that call may have missed this request.
        if (!withhold_ && holding_.exchange(false)) keyRequested_ = true;
    } else {
        keyRequested_ = true;
    }
}

// Switching this on stops nothing by itself; pictures flow until a key frame is requested.
// Switching it off forces a key frame only if a request was held.
void LiveVideoSource::withholdKeyFrames(bool on) {
    withhold_ = on;
    // The held request is answered once the device lets go.
    if (!on && holding_.exchange(false)) keyRequested_ = true;
}

void LiveVideoSource::setMarker(int x, int y) {
    pacer_.locked([&] {
        markerSet_ = true;
        markerX_ = x;
        markerY_ = y;
    });
}

void LiveVideoSource::setSolidColour(std::optional<YuvColour> colour) {
    pacer_.locked([&] { solid_ = colour; });
}

// The count replaces whatever is left of an earlier one instead of adding to it, as in the next
// two setters.
void LiveVideoSource::dropNextNonKeyFrames(int count) { dropNonKey_ = count; }
void LiveVideoSource::truncateNextFrames(int count) { truncate_ = count; }
void LiveVideoSource::corruptNextFrames(int count) { corrupt_ = count; }
void LiveVideoSource::stripParameterSets(bool on) { stripSets_ = on; }

}  // namespace koc::sim
