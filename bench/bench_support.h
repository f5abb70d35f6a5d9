#pragma once
// Pieces shared by the media benchmarks: the access units of an Annex-B file, a steady
// pipeline clock, a request channel that never asks, the pipeline set-up, and percentiles.

#include <algorithm>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "media/pipeline_interfaces.h"
#include "media/steady_time.h"

namespace koc::bench {

using Bytes = std::vector<std::uint8_t>;

// Splits an Annex-B elementary stream into access units with libavcodec's parser.
inline std::vector<Bytes> splitAccessUnits(const Bytes& stream, bool hevc) {
    std::vector<Bytes> units;
    AVCodecParserContext* parser = av_parser_init(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (parser == nullptr || context == nullptr) return units;
    const std::uint8_t* data = stream.data();
    int left = static_cast<int>(stream.size());
    for (;;) {
        std::uint8_t* out = nullptr;
        int outSize = 0;
        const int used = av_parser_parse2(parser, context, &out, &outSize, data, left,
                                          AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (outSize > 0) units.emplace_back(out, out + outSize);
        if (left == 0) {
            if (outSize == 0) break;
            continue;
        }
        data += used;
        left -= used;
    }
    av_parser_close(parser);
    avcodec_free_context(&context);
    return units;
}

class SteadyClock final : public IPipelineClock {
public:
    std::int64_t nowMs() override { return koc::media::steadyNowMsMedia(); }
};

class NoRequests final : public IKeyFrameRequestChannel {
public:
    std::uint32_t nextRequestId() override { return 0; }
    void sendKeyFrameRequest(std::uint32_t) override {}
};

// A pipeline that decodes in software into `sink` and never asks for key frames.
inline VideoPipelineConfig benchPipelineConfig(IPipelineClock& clock, IDecoderFactory& factory,
                                               IDecodedFrameSink& sink, IKeyFrameRequestChannel& requests,
                                               bool hevc) {
    VideoPipelineConfig config;
    config.clock = &clock;
    config.decoderFactory = &factory;
    config.sink = &sink;
    config.requestChannel = &requests;
    config.postRequestPump = [] {};
    config.canRequestKeyFrame = [] { return false; };
    config.codec = hevc ? kCodecHevc : kCodecH264;
    return config;
}

// Value at fraction p of the sorted samples, in milliseconds.
inline double percentileMs(std::vector<std::uint64_t> us, double p) {
    if (us.empty()) return 0;
    std::sort(us.begin(), us.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(us.size() - 1) + 0.5);
    return static_cast<double>(us[index]) / 1000.0;
}

}  // namespace koc::bench
