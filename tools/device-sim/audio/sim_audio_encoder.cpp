/*
 * Produces a sine or beep test signal and encodes it with libavcodec into AAC frames, each
 * carrying its own ADTS header. open() has to succeed before encodeNext() gives anything. Each
 * encodeNext() call synthesises one frame of input and returns whatever packets the encoder has
 * ready, which may be none, because its output lags behind its input. Input position and output
 * count are therefore kept apart, in samplesDone_ and framesOut_. encodeAudioClip() repeats the
 * call until it has the number of frames wanted.
 */
#include "device-sim/audio/sim_audio_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <cmath>

namespace koc::sim {
namespace {

// The position in the table is the number written into the ADTS header, so the order must not
// change: 48000 gives 3, 44100 gives 4. open() also uses the -1 to refuse a rate the header cannot
// express.
int adtsRateIndex(int rate) {
    static constexpr int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};
    for (int i = 0; i < static_cast<int>(std::size(kRates)); ++i)
        if (kRates[i] == rate) return i;
    return -1;
}

}  // namespace

std::vector<std::uint8_t> adtsHeader(int sampleRate, int channels, std::size_t payloadBytes) {
    const int index = adtsRateIndex(sampleRate);
    // The channel field has three bits, hence 7 as the upper bound. A refused combination gives an
    // empty header.
    if (index < 0 || channels < 1 || channels > 7) return {};
    // Thirteen bits hold at most 8191, which leaves 8184 bytes for the payload.
    const std::size_t length = payloadBytes + 7;  // 13 bits, header included
    const int profile = 1;                        // AAC LC (object type 2) minus one
    // Example: 48000 Hz, stereo, 200 payload bytes. The index is 3 and the length 207, so the
    // bytes are FF F1 4C 80 19 FF FC: 207 >> 3 is 0x19, and its low three bits, 7, fill the top of
    // the sixth byte.
    return {
        0xFF,
        0xF1,  // MPEG-4, layer 0, no CRC
        static_cast<std::uint8_t>((profile << 6) | (index << 2) | (channels >> 2)),
        static_cast<std::uint8_t>(((channels & 3) << 6) | ((length >> 11) & 0x03)),
        static_cast<std::uint8_t>((length >> 3) & 0xFF),
        static_cast<std::uint8_t>(((length & 7) << 5) | 0x1F),  // buffer fullness 0x7FF (VBR)
        0xFC,                                                   // one raw block per frame
    };
}

SimAudioEncoder::SimAudioEncoder(Config config) : config_(std::move(config)) {}

// open() returns early on failure without freeing anything; what it had allocated by then is
// released here. These calls accept a pointer to null.
SimAudioEncoder::~SimAudioEncoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
}

bool SimAudioEncoder::open() {
    if (adtsRateIndex(config_.sampleRate) < 0 || config_.channels < 1 || config_.channels > 2) {
        error_ = "unsupported rate or channel count";
        return false;
    }
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) {
        error_ = "no AAC encoder";
        return false;
    }
    context_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!context_ || !frame_ || !packet_) {
        error_ = "out of memory";
        return false;
    }
    // Planar float: each channel has a plane of its own, which is why encodeNext() writes through
    // extended_data[c].
    context_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context_->sample_rate = config_.sampleRate;
    av_channel_layout_default(&context_->ch_layout, config_.channels);
    context_->bit_rate = config_.bitRate;
    // With one tick per sample, a frame's pts is simply the number of samples before it.
    context_->time_base = AVRational{1, config_.sampleRate};
    if (avcodec_open2(context_, codec, nullptr) < 0) {
        error_ = "the AAC encoder refused the configuration";
        return false;
    }
    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->sample_rate = config_.sampleRate;
    // The encoder sets frame_size in avcodec_open2(), so it cannot be read earlier. Format, sample
    // count and layout must all be in place before av_frame_get_buffer(), which sizes the planes
    // from them.
    frame_->nb_samples = context_->frame_size > 0 ? context_->frame_size : kFrameSamples;
    av_channel_layout_copy(&frame_->ch_layout, &context_->ch_layout);
    if (av_frame_get_buffer(frame_, 0) < 0) {
        error_ = "out of memory";
        return false;
    }
    return true;
}

std::vector<EncodedAudioFrame> SimAudioEncoder::encodeNext() {
    std::vector<EncodedAudioFrame> out;
    // The encoder may still hold a reference to the buffer sent last time; making the frame
    // writable copies it in that case, so the new samples do not overwrite queued input.
    if (!context_ || av_frame_make_writable(frame_) < 0) return out;
    const int n = frame_->nb_samples;
    for (int c = 0; c < config_.channels; ++c) {
        auto* dst = reinterpret_cast<float*>(frame_->extended_data[c]);
        // A channel beyond the end of the list takes the last frequency: with {440} both channels
        // of a stereo signal get 440, with {440, 880} the second gets 880.
        const double f = config_.frequencies.empty()
                             ? 440.0
                             : config_.frequencies[std::min<std::size_t>(c, config_.frequencies.size() - 1)];
        for (int i = 0; i < n; ++i) {
            // Counted from the start of the stream, not of the frame, so the sine runs on without
            // a phase jump at frame borders.
            const std::int64_t t = samplesDone_ + i;
            double gain = config_.amplitude;
            // A beep sounds for the first fifth of each second: at 48000 Hz samples 0 to 9599
            // carry the tone and 9600 to 47999 are silent.
            if (config_.signal == Signal::Beep && (t % config_.sampleRate) >= config_.sampleRate / 5) gain = 0;
            dst[i] = static_cast<float>(gain * std::sin(2.0 * M_PI * f * static_cast<double>(t) / config_.sampleRate));
        }
    }
    frame_->pts = samplesDone_;
    samplesDone_ += n;
    if (avcodec_send_frame(context_, frame_) < 0) return out;
    // Ends as soon as the encoder wants more input, so a call may return no frame or several.
    while (avcodec_receive_packet(context_, packet_) == 0) {
        EncodedAudioFrame encoded;
        encoded.adts = adtsHeader(config_.sampleRate, config_.channels, static_cast<std::size_t>(packet_->size));
        encoded.adts.insert(encoded.adts.end(), packet_->data, packet_->data + packet_->size);
        // Counted from the packets, not their pts: the encoder's priming makes those negative.
        encoded.ptsUs = framesOut_ * kFrameSamples * 1'000'000 / config_.sampleRate;
        // Raised after the stamp is computed, so the first packet gets time 0 and the third the
        // duration of two frames.
        ++framesOut_;
        out.push_back(std::move(encoded));
        // The bytes were copied into encoded.adts above, so the packet can be emptied for the next
        // round.
        av_packet_unref(packet_);
    }
    return out;
}

std::vector<EncodedAudioFrame> encodeAudioClip(const SimAudioEncoder::Config& config, int count, std::string* error) {
    SimAudioEncoder encoder(config);
    if (!encoder.open()) {
        if (error) *error = encoder.error();
        return {};
    }
    std::vector<EncodedAudioFrame> frames;
    // Counts frames received, not calls made, because the first calls may return nothing.
    while (static_cast<int>(frames.size()) < count) {
        for (EncodedAudioFrame& f : encoder.encodeNext()) frames.push_back(std::move(f));
    }
    // Cuts off any surplus when the last call returned more than one frame.
    frames.resize(static_cast<std::size_t>(count));
    return frames;
}

}  // namespace koc::sim
