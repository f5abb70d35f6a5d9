/*
 * Turns 4:4:4 pictures into H.264 or HEVC access units through libavcodec. open() has to succeed
 * before the first encode(). Each encode() converts the picture into one reused frame, numbers it
 * with a running count and files the caller's time under that count; drain() then collects the
 * finished packets and finds each one's time again by the same count. finish() flushes pictures
 * held back for B-frames and ends the stream. encodeClip() runs that whole sequence over synthetic
 * pictures.
 */
#include "device-sim/video/sim_video_encoder.h"

#include <cstddef>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace koc::sim {
namespace {

std::string averr(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// 8-bit 4:2:0 from the 4:4:4 picture: luma row by row, chroma point-sampled at the top left
// of each 2x2 block, a few times faster than the general converter on a full-HD picture.
void subsampleTo420(const Yuv444Image& picture, std::uint8_t* const data[], const int linesize[]) {
    const int w = picture.width, h = picture.height;
    // Copied row by row because linesize may be wider than the picture, while the source planes
    // have no padding.
    for (int r = 0; r < h; ++r)
        std::memcpy(data[0] + static_cast<std::ptrdiff_t>(r) * linesize[0], &picture.y[std::size_t(r) * w], std::size_t(w));
    // Rounding up keeps the last row and column of an odd size: 5 rows give 3 chroma rows, taken
    // from rows 0, 2 and 4.
    for (int r = 0; r < (h + 1) / 2; ++r) {
        const std::size_t from = std::size_t(2 * r) * w;
        std::uint8_t* u = data[1] + static_cast<std::ptrdiff_t>(r) * linesize[1];
        std::uint8_t* v = data[2] + static_cast<std::ptrdiff_t>(r) * linesize[2];
        for (int c = 0; c < (w + 1) / 2; ++c) {
            u[c] = picture.u[from + 2 * std::size_t(c)];
            v[c] = picture.v[from + 2 * std::size_t(c)];
        }
    }
}

}  // namespace

SimVideoEncoder::SimVideoEncoder(Config config) : config_(std::move(config)) {}

// The free functions accept null, so this also works when open() was never called or stopped half
// way.
SimVideoEncoder::~SimVideoEncoder() {
    avcodec_free_context(&context_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    sws_freeContext(converter_);
}

bool SimVideoEncoder::open() {
    const bool hevc = config_.codec == SimCodec::Hevc;
    const char* name = hevc ? "libx265" : "libx264";
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (codec == nullptr) {
        error_ = std::string(name) + " is not available";
        return false;
    }
    const AVPixelFormat format = av_get_pix_fmt(config_.pixelFormat.c_str());
    if (format == AV_PIX_FMT_NONE || config_.width <= 0 || config_.height <= 0 || config_.fps <= 0) {
        error_ = "bad size, rate or pixel format";
        return false;
    }
    context_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (context_ == nullptr || frame_ == nullptr || packet_ == nullptr) {
        error_ = "out of memory";
        return false;
    }
    context_->width = config_.width;
    context_->height = config_.height;
    context_->pix_fmt = format;
    // One tick is one picture, so frame_->pts is a plain count. Times in microseconds never reach
    // the encoder; they wait in heldTimes_.
    context_->time_base = AVRational{1, config_.fps};
    context_->framerate = AVRational{config_.fps, 1};
    context_->gop_size = config_.keyInterval;
    context_->max_b_frames = config_.bFrames;
    if (config_.slices > 0) context_->slices = config_.slices;
    // No frame threads: one access unit out per picture in, and nothing of the encoder runs
    // behind the caller (x265 keeps no pool either, see x265-params). H.264 slice threads
    // work only inside the call.
    const bool sliced = !hevc && config_.sliceThreads > 1;
    context_->thread_count = sliced ? config_.sliceThreads : 1;
    if (sliced) context_->thread_type = FF_THREAD_SLICE;
    // The offset is 48 - 32 = 16: an info message counts as debug, while an error (16) counts as
    // info (32) and still shows at libavutil's default level.
    context_->log_level_offset = AV_LOG_DEBUG - AV_LOG_INFO;  // encoder banners: verbose only
    if (config_.bitRate > 0) context_->bit_rate = config_.bitRate;

    av_opt_set(context_->priv_data, "preset", "ultrafast", 0);
    av_opt_set(context_->priv_data, "tune", "zerolatency", 0);
    av_opt_set_int(context_->priv_data, "forced-idr", 1, 0);
    if (hevc) {
        // repeat-headers puts the parameter sets in front of every key frame, so a decoder can
        // join or recover at any of them.
        std::string params = "repeat-headers=1:log-level=error:pools=none:frame-threads=1:lookahead-threads=0";
        if (config_.bFrames > 0) {
            // The zerolatency tune turns B-frames and lookahead off, so both are set again here.
            // b-adapt=0 fixes the pattern instead of letting content decide, and x265 wants a
            // lookahead longer than the run of B-frames: 2 B-frames give rc-lookahead=3.
            params += ":bframes=" + std::to_string(config_.bFrames) + ":b-adapt=0:rc-lookahead=" +
                      std::to_string(config_.bFrames + 1);
        }
        av_opt_set(context_->priv_data, "x265-params", params.c_str(), 0);
        if (config_.bitRate == 0) av_opt_set_double(context_->priv_data, "crf", 22, 0);
    } else {
        std::string params = sliced ? "repeat-headers=1:sliced-threads=1" : "repeat-headers=1";
        if (config_.bFrames > 0) params += ":bframes=" + std::to_string(config_.bFrames) + ":b-adapt=0";
        av_opt_set(context_->priv_data, "x264-params", params.c_str(), 0);
        // Constant quality applies only when no bit rate is set; the two are alternative rate
        // controls.
        if (config_.bitRate == 0) av_opt_set_double(context_->priv_data, "crf", 20, 0);
    }
    const int ret = avcodec_open2(context_, codec, nullptr);
    if (ret < 0) {
        error_ = std::string("avcodec_open2(") + name + "): " + averr(ret);
        // Freeing also sets context_ to null, and that makes a later encode() or finish() return
        // an empty list.
        avcodec_free_context(&context_);
        return false;
    }
    frame_->format = format;
    frame_->width = config_.width;
    frame_->height = config_.height;
    if (av_frame_get_buffer(frame_, 0) < 0) {
        error_ = "out of memory";
        avcodec_free_context(&context_);
        return false;
    }
    if (format == AV_PIX_FMT_YUV420P) return true;  // see subsampleTo420
    // Source and target have the same size, so only the pixel format and chroma resolution change.
    converter_ = sws_getContext(config_.width, config_.height, AV_PIX_FMT_YUV444P, config_.width,
                                config_.height, format, SWS_POINT, nullptr, nullptr, nullptr);
    if (converter_ == nullptr) {
        error_ = "no conversion to " + config_.pixelFormat;
        avcodec_free_context(&context_);
        return false;
    }
    return true;
}

std::vector<EncodedAccessUnit> SimVideoEncoder::encode(const Yuv444Image& picture, bool forceKey, std::int64_t ptsUs) {
    if (context_ == nullptr || picture.width != config_.width || picture.height != config_.height)
        return {};
    // The encoder may still hold a reference to the last picture's buffer. This gives the frame a
    // buffer of its own in that case, so drawing into it cannot alter a picture still being
    // encoded.
    if (av_frame_make_writable(frame_) < 0) return {};
    const std::uint8_t* src[4] = {picture.y.data(), picture.u.data(), picture.v.data(), nullptr};
    const int srcStride[4] = {picture.width, picture.width, picture.width, 0};
    if (converter_ == nullptr) {
        subsampleTo420(picture, frame_->data, frame_->linesize);
    } else {
        sws_scale(converter_, src, srcStride, 0, picture.height, frame_->data, frame_->linesize);
    }
    frame_->pts = nextPts_++;
    // The frame is reused, so the type is set each time; otherwise one forced key frame would
    // force all later ones.
    frame_->pict_type = forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(context_, frame_) < 0) return {};
    // Filed only once the encoder has taken the picture, so a refused one leaves no entry behind.
    // Its count is used up all the same.
    if (ptsUs >= 0) heldTimes_[frame_->pts] = static_cast<std::uint64_t>(ptsUs);
    return drain();
}

std::vector<EncodedAccessUnit> SimVideoEncoder::finish() {
    if (context_ == nullptr) return {};
    // A null frame starts the flush. The encoder takes no more pictures after it, so a later
    // encode() returns nothing.
    avcodec_send_frame(context_, nullptr);
    return drain();
}

std::vector<EncodedAccessUnit> SimVideoEncoder::drain() {
    std::vector<EncodedAccessUnit> out;
    // Ends when the encoder wants another picture, when the flush is complete, or on an error; the
    // caller sees no difference between them.
    while (avcodec_receive_packet(context_, packet_) == 0) {
        EncodedAccessUnit unit;
        unit.data.assign(packet_->data, packet_->data + packet_->size);
        // With B-frames, packets come out in decoding order, for example counts 0, 3, 1, 2.
        // Looking up by pts rather than taking the oldest entry gives each unit its own picture's
        // time.
        const auto held = heldTimes_.find(packet_->pts);
        if (held != heldTimes_.end()) {
            unit.ptsUs = held->second;
            heldTimes_.erase(held);
        } else {
            // No time was given, so it follows from the count: picture 45 at 30 fps gets 45 *
            // 1000000 / 30 = 1500000. Multiplying first keeps the fraction of a second.
            unit.ptsUs = static_cast<std::uint64_t>(packet_->pts < 0 ? 0 : packet_->pts) * 1000000u /
                         static_cast<std::uint64_t>(config_.fps);
        }
        unit.keyFrame = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
        out.push_back(std::move(unit));
        av_packet_unref(packet_);
    }
    return out;
}

std::vector<EncodedAccessUnit> encodeClip(const SimVideoEncoder::Config& config, int frames,
                                          std::string* error, const YuvColour* solid) {
    SimVideoEncoder encoder(config);
    if (!encoder.open()) {
        if (error) *error = encoder.error();
        return {};
    }
    SyntheticPicture picture(config.width, config.height);
    std::vector<EncodedAccessUnit> clip;
    for (int i = 0; i < frames; ++i) {
        const Yuv444Image& image =
            solid ? picture.drawSolid(*solid) : picture.draw(static_cast<std::uint32_t>(i));
        // No time is passed, so stamps follow the configured rate. Only the first picture is
        // forced to be a key frame; later ones come from keyInterval.
        for (EncodedAccessUnit& unit : encoder.encode(image, i == 0)) clip.push_back(std::move(unit));
    }
    // With B-frames the last pictures are still inside the encoder, and the clip would be short
    // without this.
    for (EncodedAccessUnit& unit : encoder.finish()) clip.push_back(std::move(unit));
    return clip;
}

}  // namespace koc::sim
