// ko-bench-audio [SECONDS]
//
// 1. Decode and resample: SECONDS (default 30) of the simulator's AAC tone, as 48 kHz stereo
//    and as 44.1 kHz mono, through AudioDecoderState (decoder, run-based times, resampler to
//    48 kHz stereo s16) and through plain libavcodec + libswresample with the same output in
//    the same run. Prints CPU milliseconds per second of audio for both (best of five
//    alternating rounds) and their ratio.
// 2. With a sound server (the default one, or PULSE_SERVER): the whole path at real-time pace,
//    one frame every 21.3 ms decoded and handed to AudioPlayer, for 5 s: the time from a
//    frame's arrival to the return of its write (median and 99th percentile) beside the plain
//    decode time of one frame. Skipped, and said so, without a server.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "device-sim/audio/sim_audio_encoder.h"
#include "media/audio_decoder_state.h"
#include "media/audio_player.h"

namespace {

double cpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// One run of our decoder over the clip; returns CPU ms and the samples that came out.
double runOurs(const std::vector<koc::sim::EncodedAudioFrame>& clip, std::uint64_t& samples) {
    samples = 0;
    auto decoder = koc::AudioDecoderState::create([&samples](const koc::AudioPcmFrame& b) { samples += b.sampleCount; });
    const double begin = cpuMs();
    for (const auto& f : clip) decoder->decode(f.adts.data(), f.adts.size(), f.ptsUs);
    return cpuMs() - begin;
}

// The same work with libavcodec and libswresample alone: packet in, frame out, converted to
// 48 kHz stereo s16 into a reused buffer.
double runPlain(const std::vector<koc::sim::EncodedAudioFrame>& clip, std::uint64_t& samples) {
    samples = 0;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->thread_count = 1;
    avcodec_open2(context, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    SwrContext* swr = nullptr;
    std::vector<std::uint8_t> out;
    const double begin = cpuMs();
    for (const auto& f : clip) {
        av_new_packet(packet, static_cast<int>(f.adts.size()));
        std::copy(f.adts.begin(), f.adts.end(), packet->data);
        packet->pts = f.ptsUs;
        avcodec_send_packet(context, packet);
        av_packet_unref(packet);
        while (avcodec_receive_frame(context, frame) == 0) {
            if (!swr) {
                AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
                swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_S16, 48000, &frame->ch_layout,
                                    static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
                swr_init(swr);
            }
            const int capacity = swr_get_out_samples(swr, frame->nb_samples) + 256;
            out.resize(static_cast<std::size_t>(capacity) * 4);
            std::uint8_t* planes[] = {out.data()};
            const int n = swr_convert(swr, planes, capacity, const_cast<const std::uint8_t**>(frame->extended_data),
                                      frame->nb_samples);
            if (n > 0) samples += static_cast<std::uint64_t>(n);
            av_frame_unref(frame);
        }
    }
    const double spent = cpuMs() - begin;
    swr_free(&swr);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return spent;
}

void decodeAndResample(const char* name, koc::sim::SimAudioEncoder::Config config, int seconds) {
    const int frames = seconds * config.sampleRate / koc::sim::SimAudioEncoder::kFrameSamples;
    std::string error;
    const auto clip = koc::sim::encodeAudioClip(config, frames, &error);
    if (clip.empty()) {
        std::printf("%s: cannot encode the clip: %s\n", name, error.c_str());
        return;
    }
    double ours = 1e300, plain = 1e300;
    std::uint64_t oursSamples = 0, plainSamples = 0;
    for (int round = 0; round < 5; ++round) {
        ours = std::min(ours, runOurs(clip, oursSamples));
        plain = std::min(plain, runPlain(clip, plainSamples));
    }
    const double audioSeconds = static_cast<double>(frames) * koc::sim::SimAudioEncoder::kFrameSamples / config.sampleRate;
    std::printf("%s: decode+resample CPU per second of audio: AudioDecoderState %.3f ms, libavcodec+swresample %.3f ms, "
                "ratio %.3f (goal <= 1.2); samples out %llu / %llu\n",
                name, ours / audioSeconds, plain / audioSeconds, plain > 0 ? ours / plain : 0.0,
                static_cast<unsigned long long>(oursSamples), static_cast<unsigned long long>(plainSamples));
}

void realTimePath() {
    koc::AudioPlayer player;
    if (!player.start()) {
        std::printf("real-time path: skipped (no sound server)\n");
        return;
    }
    const auto clip = koc::sim::encodeAudioClip({}, 5 * 48000 / 1024);
    std::vector<double> arrivalToWrite;
    std::vector<double> decodeOnly;
    std::chrono::steady_clock::time_point arrival;
    auto decoder = koc::AudioDecoderState::create([&](const koc::AudioPcmFrame& block) {
        player.submit(block);
        arrivalToWrite.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - arrival).count());
    });
    auto plain = koc::AudioDecoderState::create([](const koc::AudioPcmFrame&) {});
    auto next = std::chrono::steady_clock::now();
    for (const auto& f : clip) {
        std::this_thread::sleep_until(next);
        next += std::chrono::microseconds(21333);
        arrival = std::chrono::steady_clock::now();
        decoder->decode(f.adts.data(), f.adts.size(), f.ptsUs);
        const auto before = std::chrono::steady_clock::now();
        plain->decode(f.adts.data(), f.adts.size(), f.ptsUs);
        decodeOnly.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count());
    }
    const auto s = player.snapshot();
    player.stop();
    std::printf("real-time path (%zu frames): arrival to write median %.3f ms, p99 %.3f ms; decode alone median %.3f ms, "
                "p99 %.3f ms; player drops %llu, stalled %d\n",
                arrivalToWrite.size(), percentile(arrivalToWrite, 0.5), percentile(arrivalToWrite, 0.99),
                percentile(decodeOnly, 0.5), percentile(decodeOnly, 0.99),
                static_cast<unsigned long long>(s.playerDropTotal), player.criticalError() ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    av_log_set_level(AV_LOG_ERROR);
    decodeAndResample("48 kHz stereo", {}, seconds);
    koc::sim::SimAudioEncoder::Config mono;
    mono.sampleRate = 44100;
    mono.channels = 1;
    mono.frequencies = {440.0};
    decodeAndResample("44.1 kHz mono", mono, seconds);
    realTimePath();
    return 0;
}
