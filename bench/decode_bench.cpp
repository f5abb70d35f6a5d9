// ko-bench-decode FILE [--hevc|--h264] [--md5]
//
// Runs an Annex-B file through VideoPipeline with the real decoder and a counting sink, and
// the same access units through plain libavcodec in the same run, and prints frames per
// second of both (best of three alternating runs each), their ratio, and the per-frame latency from submit to sink (median and
// 99th percentile, measured with one frame in flight). With --md5 it prints one MD5 per
// decoded picture of the pipeline run (NV12 planes, visible area only) instead.
//
// The pipeline run keeps at most two frames in flight (one decoding, one queued), which is
// what the steady-state queue limit admits, so no frame is dropped by overflow.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/md5.h>
}

#include "bench_support.h"
#include "media/software_decoder_factory.h"
#include "media/steady_time.h"
#include "media/video_pipeline.h"

namespace {

using Clock = std::chrono::steady_clock;
using koc::bench::Bytes;
using koc::bench::NoRequests;
using koc::bench::percentileMs;
using koc::bench::splitAccessUnits;
using koc::bench::SteadyClock;

// Counts pictures and keeps each one's submit-to-sink latency (and its MD5 when asked).
class CountingSink final : public koc::IDecodedFrameSink {
public:
    explicit CountingSink(bool md5) : md5_(md5) {}
    bool deliverFrame(const koc::DecodedFrame& frame, const std::uint64_t&) override {
        const std::uint64_t now = koc::media::steadyNowUs();
        std::string digest = md5_ ? md5Of(frame) : std::string();
        std::lock_guard<std::mutex> lock(mutex_);
        latenciesUs_.push_back(now - frame.timing.queuedUs);
        if (md5_) digests_.push_back(std::move(digest));
        ++count_;
        changed_.notify_all();
        return true;
    }
    void reportFrameInfo(int) override {}
    void onDecoderEvent(int) override {}
    std::uint64_t readbackCount() override { return 0; }

    // Waits until at least `n` pictures arrived; false after a second without progress
    // (a frame that yields no picture must not stall the benchmark).
    bool waitFor(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(1), [&] { return count_ >= n; });
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    std::vector<std::uint64_t> latencies() {
        std::lock_guard<std::mutex> lock(mutex_);
        return latenciesUs_;
    }
    std::vector<std::string> digests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return digests_;
    }

private:
    static std::string md5Of(const koc::DecodedFrame& f) {
        AVMD5* md5 = av_md5_alloc();
        av_md5_init(md5);
        for (int r = 0; r < f.height; ++r) av_md5_update(md5, f.yPlane + static_cast<std::size_t>(r) * f.yStride, f.width);
        const int chromaBytes = (f.width + 1) / 2 * 2;
        for (int r = 0; r < (f.height + 1) / 2; ++r)
            av_md5_update(md5, f.uvPlane + static_cast<std::size_t>(r) * f.uvStride, chromaBytes);
        std::uint8_t sum[16];
        av_md5_final(md5, sum);
        av_free(md5);
        char hex[33];
        for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", sum[i]);
        return hex;
    }

    const bool md5_;
    std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    std::size_t count_ = 0;
    std::vector<std::uint64_t> latenciesUs_;
    std::vector<std::string> digests_;
};

struct PipelineRun {
    double seconds = 0;
    std::size_t pictures = 0;
    std::vector<std::uint64_t> latenciesUs;
    std::vector<std::string> digests;
};

PipelineRun runPipeline(const std::vector<Bytes>& units, bool hevc, std::size_t inFlight, bool md5) {
    SteadyClock clock;
    koc::SoftwareDecoderFactory factory;
    CountingSink sink(md5);
    NoRequests requests;
    koc::VideoPipeline pipeline(koc::bench::benchPipelineConfig(clock, factory, sink, requests, hevc));
    pipeline.start();

    const auto start = Clock::now();
    std::size_t submitted = 0;
    std::size_t lost = 0;  // frames that produced no picture
    for (const Bytes& unit : units) {
        if (submitted >= inFlight && !sink.waitFor(submitted + 1 - inFlight - lost)) ++lost;
        koc::session::BinaryFrame frame;
        frame.pts = submitted;
        frame.payload = unit;
        pipeline.submit(frame);
        ++submitted;
    }
    while (sink.count() + lost < submitted && sink.waitFor(submitted - lost)) {
    }
    PipelineRun run;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.pictures = sink.count();
    run.latenciesUs = sink.latencies();
    run.digests = sink.digests();
    return run;
}

// The same units through libavcodec alone, with the decoder settings the pipeline uses.
double runPlain(const std::vector<Bytes>& units, bool hevc, std::size_t& pictures) {
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->thread_type = FF_THREAD_SLICE;
    context->thread_count = 1;
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (!hevc) context->flags2 |= AV_CODEC_FLAG2_CHUNKS;
    if (avcodec_open2(context, codec, nullptr) < 0) return 0;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    pictures = 0;
    const auto start = Clock::now();
    for (const Bytes& unit : units) {
        av_new_packet(packet, static_cast<int>(unit.size()));
        std::memcpy(packet->data, unit.data(), unit.size());
        if (avcodec_send_packet(context, packet) >= 0) {
            while (avcodec_receive_frame(context, frame) == 0) {
                ++pictures;
                av_frame_unref(frame);
            }
        }
        av_packet_unref(packet);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return seconds;
}

bool endsWith(const std::string& s, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string path;
    bool md5 = false;
    int hevcFlag = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--md5") md5 = true;
        else if (arg == "--hevc") hevcFlag = 1;
        else if (arg == "--h264") hevcFlag = 0;
        else if (!arg.empty() && arg[0] != '-' && path.empty()) path = arg;
        else {
            std::fprintf(stderr, "usage: ko-bench-decode FILE [--h264|--hevc] [--md5]\n");
            return 2;
        }
    }
    if (path.empty()) {
        std::fprintf(stderr, "usage: ko-bench-decode FILE [--h264|--hevc] [--md5]\n");
        return 2;
    }
    const bool hevc = hevcFlag >= 0 ? hevcFlag == 1
                                    : endsWith(path, ".hevc") || endsWith(path, ".h265") || endsWith(path, ".265");
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "ko-bench-decode: cannot read %s\n", path.c_str());
        return 1;
    }
    const Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    av_log_set_level(AV_LOG_ERROR);
    const std::vector<Bytes> units = splitAccessUnits(stream, hevc);
    if (units.empty()) {
        std::fprintf(stderr, "ko-bench-decode: no access units in %s\n", path.c_str());
        return 1;
    }

    if (md5) {
        const PipelineRun run = runPipeline(units, hevc, 1, true);
        for (const std::string& digest : run.digests) std::printf("%s\n", digest.c_str());
        return run.pictures > 0 ? 0 : 1;
    }

    // Alternate the two paths and keep the best run of each, so that a busy machine or a
    // cold cache penalises neither side alone.
    std::size_t plainPictures = 0;
    (void)runPlain(units, hevc, plainPictures);  // warm caches and the code path once
    double plainSeconds = 0;
    PipelineRun throughput;
    for (int round = 0; round < 3; ++round) {
        const double plain = runPlain(units, hevc, plainPictures);
        if (round == 0 || plain < plainSeconds) plainSeconds = plain;
        PipelineRun run = runPipeline(units, hevc, 2, false);
        if (round == 0 || run.seconds < throughput.seconds) throughput = std::move(run);
    }
    const PipelineRun latency = runPipeline(units, hevc, 1, false);

    const double pipelineFps = static_cast<double>(throughput.pictures) / throughput.seconds;
    const double plainFps = plainSeconds > 0 ? static_cast<double>(plainPictures) / plainSeconds : 0;
    std::printf("file            %s (%s, %zu access units)\n", path.c_str(), hevc ? "HEVC" : "H.264", units.size());
    std::printf("pipeline        %.1f fps (%zu pictures)\n", pipelineFps, throughput.pictures);
    std::printf("plain libavcodec %.1f fps (%zu pictures)\n", plainFps, plainPictures);
    std::printf("ratio           %.3f (goal >= 0.950)\n", plainFps > 0 ? pipelineFps / plainFps : 0.0);
    std::printf("latency         median %.2f ms, p99 %.2f ms (submit to sink, one frame in flight)\n",
                percentileMs(latency.latenciesUs, 0.5), percentileMs(latency.latenciesUs, 0.99));
    return 0;
}
