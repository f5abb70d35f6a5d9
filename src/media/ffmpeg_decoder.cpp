#include "media/ffmpeg_decoder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "base/log.h"
#include "media/nal_scanner.h"
#include "media/steady_time.h"

namespace koc {
namespace {

constexpr std::size_t kKeyScanBytes = 512;
// Enough of the end of a unit to hold a whole end-of-sequence or end-of-stream unit.
constexpr std::size_t kEndScanBytes = 8;
constexpr std::int64_t kStatsWindowMs = 5000;
constexpr std::uint32_t kPtsLogLimit = 12;
// A packet buffer up to this size is kept for the next packet; one oversized key frame does
// not keep its buffer for the rest of the session.
constexpr std::size_t kKeptPacketBytes = 2u << 20;

bool startsWithStartCode(const std::uint8_t* d, std::size_t n) {
    return (n >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1) ||
           (n >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1);
}

// Copies up to n bytes of the parts joined, from `offset` on, to out; the number copied.
std::size_t copyJoined(const FFmpegDecoder::Part* parts, std::size_t count, std::size_t offset, std::size_t n,
                       std::uint8_t* out) {
    std::size_t copied = 0;
    for (std::size_t i = 0; i < count && copied < n; ++i) {
        const FFmpegDecoder::Part& part = parts[i];
        if (offset >= part.size) {
            offset -= part.size;
            continue;
        }
        const std::size_t take = std::min(part.size - offset, n - copied);
        std::memcpy(out + copied, part.data + offset, take);
        copied += take;
        offset = 0;
    }
    return copied;
}

}  // namespace

FFmpegDecoder::FFmpegDecoder() = default;

FFmpegDecoder::~FFmpegDecoder() {
    avcodec_free_context(&context_);
    av_packet_free(&packet_);
    av_buffer_unref(&packetBuffer_);
    av_frame_free(&frame_);
}

std::unique_ptr<FFmpegDecoder> makeFFmpegDecoder() { return std::make_unique<FFmpegDecoder>(); }

int FFmpegDecoder::open(platform::GpuDevice* device, bool lowDelay, int codec) {
    avcodec_free_context(&context_);
    isHevc_ = codec == kCodecHevc;
    heldSets_.reset(isHevc_);
    const char* codecName = isHevc_ ? "HEVC" : "H.264";
    const AVCodec* decoder = avcodec_find_decoder(isHevc_ ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (decoder == nullptr) {
        appLog(stderr, "[FFmpegDecoder] %s 解码器不可用\n", codecName);
        return -1;
    }
    if (device != nullptr) {
        // No hardware decoding device type exists in this build; refusing keeps a caller that
        // asked for hardware from silently decoding in software.
        appLog(stderr, "[FFmpegDecoder] hardware decoding is not available in this build\n");
        return -1;
    }
    context_ = avcodec_alloc_context3(decoder);
    if (context_ == nullptr) return -1;
    context_->thread_type = FF_THREAD_SLICE;  // never frame threads: they delay every picture
    context_->thread_count = isHevc_ || !sliceThreads_ ? 1 : 0;  // 0: one per core
    if (lowDelay) context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context_->pix_fmt = AV_PIX_FMT_NV12;
    if (!isHevc_) context_->flags2 |= AV_CODEC_FLAG2_CHUNKS;
    if (avcodec_open2(context_, decoder, nullptr) < 0) {
        appLog(stderr, "[FFmpegDecoder] avcodec_open2 失败\n");
        avcodec_free_context(&context_);
        return -1;
    }
    return 0;
}

void FFmpegDecoder::attachTiming(std::uint64_t pts) {
    const std::int64_t sequence = nextSequence_++;
    TimingSlot& slot = timings_[static_cast<std::size_t>(sequence) % kTimingRing];
    slot.sequence = sequence;
    slot.timing = pendingTiming_;
    // The interface carries pts unsigned; a device value above INT64_MAX is a negative
    // stamp on the wire and is clamped to 0.
    slot.timing.pts = static_cast<std::int64_t>(pts) < 0 ? 0 : pts;
    slot.timing.decodeStartUs = media::steadyNowUs();
    context_->reordered_opaque = sequence;
}

int FFmpegDecoder::decode(const std::uint8_t* data, std::size_t size, std::uint64_t pts) {
    if (data == nullptr || size == 0) return -1;
    const Part part{data, size};
    return decodeParts(&part, 1, pts);
}

int FFmpegDecoder::decodeWithSets(const std::uint8_t* sets, std::size_t setsSize, const std::uint8_t* data,
                                  std::size_t size, std::uint64_t pts) {
    if (sets == nullptr || setsSize == 0) return decode(data, size, pts);
    if (data == nullptr || size == 0) return -1;
    // Apart, the sets' last unit ends where the access unit's first start code begins; an access
    // unit without one in front would run on from that unit in the joined bytes.
    if (!startsWithStartCode(data, size)) return IVideoDecoder::decodeWithSets(sets, setsSize, data, size, pts);
    const Part parts[2] = {{sets, setsSize}, {data, size}};
    return decodeParts(parts, 2, pts);
}

int FFmpegDecoder::decodeParts(const Part* parts, std::size_t count, std::uint64_t pts) {
    std::size_t size = 0;
    for (std::size_t i = 0; i < count; ++i) size += parts[i].size;
    if (context_ == nullptr || size > 0x7FFFFFFF) return -1;
    const std::int64_t startMs = media::steadyNowMsMedia();
    if (packet_ == nullptr && (packet_ = av_packet_alloc()) == nullptr) return AVERROR(ENOMEM);

    // Parameter sets the decoder holds already are left out (see held_parameter_sets.h);
    // what is counted and scanned below is still the whole packet.
    // One part is two with an empty second: the same answer as for the part alone.
    Part given[2] = {parts[0], count > 1 ? parts[1] : Part{}};
    const media::HeldParameterSets::Repeated repeated =
        heldSets_.repeatedPrefix(given[0].data, given[0].size, given[1].data, given[1].size);
    given[0] = {given[0].data + repeated.first, given[0].size - repeated.first};
    given[1] = {given[1].data + repeated.second, given[1].size - repeated.second};
    const std::size_t givenSize = given[0].size + given[1].size;
    std::uint8_t head[4] = {};
    const bool prefixed = startsWithStartCode(head, copyJoined(given, 2, 0, sizeof head, head));
    const std::size_t startCode = prefixed ? 0 : 4;
    const std::size_t packetSize = givenSize + startCode;
    if (packetSize > 0x7FFFFFFF) return -1;
    av_packet_unref(packet_);
    if (!refillPacket(packetSize)) return AVERROR(ENOMEM);
    std::uint8_t* dst = packet_->data;
    if (!prefixed) {
        static constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};
        std::memcpy(dst, kStartCode, 4);
        dst += 4;
    }
    for (const Part& part : given) {
        if (part.size == 0) continue;
        std::memcpy(dst, part.data, part.size);
        dst += part.size;
    }
    packet_->pts = packet_->dts = static_cast<std::int64_t>(pts);
    packet_->duration = 0;
    packet_->pos = -1;
    packet_->flags = 0;
    lastInputPts_ = static_cast<std::int64_t>(pts);
    attachTiming(pts);

    int delivered = 0;
    int ret = avcodec_send_packet(context_, packet_);
    if (ret == AVERROR(EAGAIN)) {
        // The decoder holds pictures it has not handed out: take them (they count in this
        // call's result) and offer the packet once more.
        const int drained = receivePictures();
        if (drained > 0) delivered += drained;
        ret = avcodec_send_packet(context_, packet_);
        if (ret == AVERROR(EAGAIN)) {
            av_packet_unref(packet_);
            dropLargePacketBuffer();
            ++stats_.doubleRefusals;
            return delivered > 0 ? delivered : AVERROR(EAGAIN);
        }
    }
    // The packet's bytes stay in the kept buffer until it is given up below.
    if (ret < 0) heldSets_.forget();
    else heldSets_.noteGiven(packetBuffer_->data + startCode, givenSize);
    av_packet_unref(packet_);
    dropLargePacketBuffer();

    std::uint8_t keyBytes[kKeyScanBytes];
    const std::uint8_t* keyHead = parts[0].data;
    std::size_t keySize = std::min(parts[0].size, kKeyScanBytes);
    if (count > 1 && keySize < kKeyScanBytes) {
        keySize = copyJoined(parts, count, 0, kKeyScanBytes, keyBytes);
        keyHead = keyBytes;
    }
    const NalScanResult keyScan = scanNalUnits(keyHead, keySize, isHevc_);
    ++stats_.packetsIn;
    stats_.bytesIn += static_cast<long long>(size);
    if (isKeyFrame(keyScan, isHevc_)) ++stats_.keyPacketsIn;
    if (ret < 0) {
        ++stats_.sendErrors;
        appLogVerbose(stderr, "[FFmpegDecoder] avcodec_send_packet ret=%d\n", ret);
        return delivered > 0 ? delivered : ret;
    }

    int received = receivePictures();
    const Part& last = parts[count - 1];
    std::uint8_t endBytes[kEndScanBytes];
    const std::size_t tail = std::min(size, kEndScanBytes);
    const std::uint8_t* end = endBytes;
    if (last.size >= tail) end = last.data + last.size - tail;
    else copyJoined(parts, count, size - tail, tail, endBytes);
    if (received >= 0 && scanNalUnits(end, tail, isHevc_).endsStream) {
        const int drained = drainPictures();
        received = drained < 0 ? (received > 0 ? received : drained) : received + drained;
    }
    const int result = received < 0 ? (delivered > 0 ? delivered : received) : delivered + received;

    const std::int64_t nowMs = media::steadyNowMsMedia();
    stats_.maxDecodeMs = std::max<long long>(stats_.maxDecodeMs, nowMs - startMs);
    if (stats_.startMs == 0) stats_.startMs = nowMs;
    else if (nowMs - stats_.startMs >= kStatsWindowMs) closeStatsWindow(nowMs);
    return result;
}

bool FFmpegDecoder::refillPacket(std::size_t size) {
    // libavcodec lets go of a packet's buffer once it has decoded it, which for these
    // decoders is within the call that sends it; a buffer it still holds is left to it.
    const std::size_t needed = size + AV_INPUT_BUFFER_PADDING_SIZE;
    if (packetBuffer_ == nullptr || !av_buffer_is_writable(packetBuffer_) ||
        static_cast<std::size_t>(packetBuffer_->size) < needed) {
        av_buffer_unref(&packetBuffer_);
        packetBuffer_ = av_buffer_alloc(needed);
        if (packetBuffer_ == nullptr) return false;
    }
    packet_->buf = av_buffer_ref(packetBuffer_);
    if (packet_->buf == nullptr) return false;
    packet_->data = packetBuffer_->data;
    packet_->size = static_cast<int>(size);
    std::memset(packet_->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    return true;
}

void FFmpegDecoder::dropLargePacketBuffer() {
    if (packetBuffer_ != nullptr && static_cast<std::size_t>(packetBuffer_->size) > kKeptPacketBytes)
        av_buffer_unref(&packetBuffer_);
}

int FFmpegDecoder::receivePictures() {
    if (frame_ == nullptr && (frame_ = av_frame_alloc()) == nullptr) return AVERROR(ENOMEM);
    int count = 0;
    for (;;) {
        const int ret = avcodec_receive_frame(context_, frame_);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
            stats_.picturesOut += count;
            return count;
        }
        if (ret < 0) {
            ++stats_.receiveErrors;
            stats_.picturesOut += count;
            return count > 0 ? count : ret;
        }
        deliverPicture();
        av_frame_unref(frame_);
        ++count;
    }
}

int FFmpegDecoder::drainPictures() {
    // End of the stream: the pictures held for reordering come out now, and the flush that
    // follows readies the decoder for the key frame a new stream starts with.
    const int ret = avcodec_send_packet(context_, nullptr);
    const int count = ret < 0 ? ret : receivePictures();
    avcodec_flush_buffers(context_);
    heldSets_.forget();
    return count;
}

void FFmpegDecoder::deliverPicture() {
    if (!callback_) return;
    const AVFrame* out = converter_.convert(*frame_);
    if (out == nullptr) return;
    DecodedFrame picture;
    picture.yPlane = out->data[0];
    picture.uvPlane = out->data[1];
    picture.yStride = out->linesize[0];
    picture.uvStride = out->linesize[1];
    if (out->format != AV_PIX_FMT_NV12) {
        picture.vPlane = out->data[2];
        picture.vStride = out->linesize[2];
    }
    picture.width = out->width;
    picture.height = out->height;
    picture.isHardware = false;
    picture.source = out;
    std::int64_t pts = frame_->best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE) pts = frame_->pts;
    picture.pts = pts < 0 ? 0 : static_cast<std::uint64_t>(pts);

    const std::int64_t sequence = frame_->reordered_opaque;
    if (sequence >= 0) {
        const TimingSlot& slot = timings_[static_cast<std::size_t>(sequence) % kTimingRing];
        if (slot.sequence == sequence) {
            picture.timing = slot.timing;
            picture.timing.decodeDoneUs = picture.timing.outputUs = media::steadyNowUs();
        }
    }
    if (ptsLogCount_ < kPtsLogLimit) {
        ++ptsLogCount_;
        appLogVerbose(stderr, "[DecPts] soft#%u inPts=%lld outPts=%llu\n", ptsLogCount_,
                      static_cast<long long>(lastInputPts_),
                      static_cast<unsigned long long>(picture.pts));
    }
    callback_(picture);
}

void FFmpegDecoder::closeStatsWindow(std::int64_t nowMs) {
    const double seconds = static_cast<double>(nowMs - stats_.startMs) / 1000.0;
    appLogVerbose(stderr,
                  "[DIAG:Dec] 5s: in=%lld(%.1ffps %lldKB) idrIn=%lld out=%lld(%.1ffps) inErr=%lld "
                  "eag=%lld outErr=%lld decMaxMs=%lld\n",
                  stats_.packetsIn, static_cast<double>(stats_.packetsIn) / seconds,
                  stats_.bytesIn / 1024, stats_.keyPacketsIn, stats_.picturesOut,
                  static_cast<double>(stats_.picturesOut) / seconds, stats_.sendErrors,
                  stats_.doubleRefusals, stats_.receiveErrors, stats_.maxDecodeMs);
    stats_ = Stats{};
    stats_.startMs = nowMs;
}

void FFmpegDecoder::flush() {
    if (context_ != nullptr) avcodec_flush_buffers(context_);
    heldSets_.forget();
}

void FFmpegDecoder::setFrameCallback(FrameCallback callback) { callback_ = std::move(callback); }

void FFmpegDecoder::setFrameTiming(const media::FrameTiming& timing) { pendingTiming_ = timing; }

}  // namespace koc
