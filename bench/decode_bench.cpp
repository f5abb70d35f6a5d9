// ko-bench-decode FILE [--hevc|--h264] [--md5]
//
// Runs an Annex-B file through VideoPipeline with the real decoder and a sink that hands each
// picture on as the session's sink does (a reference in a frame ring of 5 slots, which a
// reader takes and lets go), and the same access units through plain libavcodec with the same
// settings in the same run, and prints frames per second of both (the median of three
// interleaved runs each), their ratio beside its goal, and the per-frame latency from submit
// to sink (median and 99th percentile, measured with one frame in flight). The same pipeline
// with H.264 decoded on one thread is measured beside it, so that what slice threads bring
// shows on a multi-slice clip. The file's end is marked with an end-of-stream unit, so
// pictures held back for reordering (B-frames) come out too.
//
//   goals: pipeline at least 0.97 of plain libavcodec; for a 2160-line file, 60 pictures a
//   second where plain libavcodec reaches 66 or more.
//
// With --md5 it prints one MD5 per decoded picture instead, the pipeline's beside plain
// libavcodec's (visible samples of the three planes, luma, U, V: the digests ffmpeg's
// framemd5 gives a yuv420p stream), and fails when any differs.
//
// The pipeline run keeps at most two frames in flight (one decoding, one queued), which is
// what the steady-state queue limit admits, so no frame is dropped by overflow. A 15-slice
// 1080p clip can be made with
//   ffmpeg -f lavfi -i testsrc2=size=1920x1080:rate=60 -t 10 -c:v libx264 -tune zerolatency
//          -slices 15 -bsf:v h264_mp4toannexb -f h264 slices.h264   (one line)

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/md5.h>
}

#include "bench_support.h"
#include "cpu_time.h"
#include "media/ffmpeg_decoder.h"
#include "media/nv12_frame_sharer.h"
#include "media/steady_time.h"
#include "media/video_pipeline.h"

namespace {

using Clock = std::chrono::steady_clock;
using koc::bench::Bytes;
using koc::bench::NoRequests;
using koc::bench::percentileMs;
using koc::bench::splitAccessUnits;
using koc::bench::SteadyClock;

// MD5 of a picture's visible samples, luma rows, then U rows, then V rows, whatever the
// layout it comes in (three planes, or NV12's interleaved chroma).
std::string planeMd5(const std::uint8_t* y, int yStride, const std::uint8_t* u, int uStride, const std::uint8_t* v,
                  int vStride, int step, int width, int height) {
    AVMD5* md5 = av_md5_alloc();
    av_md5_init(md5);
    for (int r = 0; r < height; ++r) av_md5_update(md5, y + static_cast<std::size_t>(r) * yStride, width);
    const int chromaW = (width + 1) / 2;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(chromaW));
    for (const auto& [plane, stride] : {std::pair{u, uStride}, std::pair{v, vStride}}) {
        for (int r = 0; r < (height + 1) / 2; ++r) {
            const std::uint8_t* src = plane + static_cast<std::size_t>(r) * stride;
            for (int i = 0; i < chromaW; ++i) row[static_cast<std::size_t>(i)] = src[i * step];
            av_md5_update(md5, row.data(), chromaW);
        }
    }
    std::uint8_t sum[16];
    av_md5_final(md5, sum);
    av_free(md5);
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", sum[i]);
    return hex;
}

// Counts pictures and keeps each one's submit-to-sink latency (and its MD5 when asked). Each
// picture goes into a frame ring by reference and is taken back out at once, as the session's
// sink and a render thread that keeps up would do.
class CountingSink final : public koc::IDecodedFrameSink {
public:
    explicit CountingSink(bool md5) : md5_(md5) { ring_.configure(5); }
    bool deliverFrame(const koc::DecodedFrame& frame, const std::uint64_t&) override {
        const std::uint64_t now = koc::media::steadyNowUs();
        if (ring_.publish(frame) != koc::media::Nv12FrameSharer::kPublished) return false;
        const koc::media::Nv12FrameSharer::Publication& pub = ring_.lastPublication();
        if (const auto slot = koc::media::SharedNv12Texture::open(pub.sharedHandle);
            slot && slot->keyedMutex().tryAcquire(pub.frameKey) == koc::media::KeyedMutex::Acquire::Acquired) {
            slot->endRead();
        }
        std::string digest = md5_ ? md5Of(frame) : std::string();
        std::lock_guard<std::mutex> lock(mutex_);
        latenciesUs_.push_back(now - frame.timing.queuedUs);
        width_ = frame.width;
        height_ = frame.height;
        if (md5_) digests_.push_back(std::move(digest));
        ++count_;
        changed_.notify_all();
        return true;
    }
    void reportFrameInfo(int) override {}
    void onDecoderEvent(int) override {}
    std::uint64_t readbackCount() override { return 0; }

    // Waits until at least `n` pictures arrived; false after 200 ms without them (a frame
    // that yields no picture, or not yet, must not stall the benchmark).
    bool waitFor(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(200), [&] { return count_ >= n; });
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
    std::pair<int, int> size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return {width_, height_};
    }

private:
    static std::string md5Of(const koc::DecodedFrame& f) {
        if (f.threePlanes())
            return planeMd5(f.yPlane, f.yStride, f.uvPlane, f.uvStride, f.vPlane, f.vStride, 1, f.width, f.height);
        return planeMd5(f.yPlane, f.yStride, f.uvPlane, f.uvStride, f.uvPlane + 1, f.uvStride, 2, f.width, f.height);
    }

    koc::media::Nv12FrameSharer ring_;  // decode worker only
    const bool md5_;
    std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    std::size_t count_ = 0;
    std::vector<std::uint64_t> latenciesUs_;
    std::vector<std::string> digests_;
    int width_ = 0;
    int height_ = 0;
};

struct PipelineRun {
    double seconds = 0;
    double cpuSeconds = 0;  // the whole process's, all threads
    std::size_t pictures = 0;
    int width = 0;  // of the last picture
    int height = 0;
    std::vector<std::uint64_t> latenciesUs;
    std::vector<std::string> digests;
};

// Low-delay software decoders, with or without H.264 slice threads.
class BenchDecoderFactory final : public koc::IDecoderFactory {
public:
    explicit BenchDecoderFactory(bool sliceThreads) : sliceThreads_(sliceThreads) {}
    std::unique_ptr<koc::IVideoDecoder> createDecoder(bool, int codec) override {
        auto decoder = koc::makeFFmpegDecoder();
        decoder->setSliceThreads(sliceThreads_);
        if (decoder->open(nullptr, true, codec) != 0) return nullptr;
        return decoder;
    }
    bool ensureHardwareDevice() override { return false; }
    void releaseHardwareDevice() override {}

private:
    const bool sliceThreads_;
};

PipelineRun runPipeline(const std::vector<Bytes>& units, bool hevc, std::size_t inFlight, bool md5,
                        bool sliceThreads = true) {
    SteadyClock clock;
    BenchDecoderFactory factory(sliceThreads);
    CountingSink sink(md5);
    NoRequests requests;
    koc::VideoPipeline pipeline(koc::bench::benchPipelineConfig(clock, factory, sink, requests, hevc));
    pipeline.start();

    // A frame whose picture does not come before the next is needed is counted as held: it
    // was lost, or the decoder keeps it for reordering and hands it out later (B-frames, and
    // the end of the stream at the latest). Time spent waiting in vain is not decoding time.
    const auto start = Clock::now();
    const std::uint64_t cpuStart = koc::bench::processCpuNs();
    Clock::duration idle{};
    std::size_t submitted = 0;
    std::size_t held = 0;
    const auto waitFor = [&](std::size_t n) {
        const auto waitStart = Clock::now();
        if (sink.waitFor(n)) return true;
        idle += Clock::now() - waitStart;
        return false;
    };
    for (const Bytes& unit : units) {
        if (submitted >= inFlight && !waitFor(submitted + 1 - inFlight - held)) ++held;
        koc::session::BinaryFrame frame;
        frame.pts = submitted;
        frame.payload = unit;
        pipeline.submit(frame);
        ++submitted;
    }
    while (sink.count() < submitted && waitFor(submitted)) {
    }
    PipelineRun run;
    run.seconds = std::chrono::duration<double>(Clock::now() - start - idle).count();
    run.cpuSeconds = double(koc::bench::processCpuNs() - cpuStart) / 1e9;
    run.pictures = sink.count();
    run.latenciesUs = sink.latencies();
    run.digests = sink.digests();
    std::tie(run.width, run.height) = sink.size();
    return run;
}

// The same units through libavcodec alone, with the decoder settings the pipeline uses; with
// `digests`, one MD5 per picture (8-bit 4:2:0 three-plane pictures).
double runPlain(const std::vector<Bytes>& units, bool hevc, std::size_t& pictures,
                std::vector<std::string>* digests = nullptr, double* cpuSeconds = nullptr) {
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->thread_type = FF_THREAD_SLICE;
    context->thread_count = hevc ? 1 : 0;
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (!hevc) context->flags2 |= AV_CODEC_FLAG2_CHUNKS;
    if (avcodec_open2(context, codec, nullptr) < 0) return 0;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    pictures = 0;
    const auto take = [&](AVFrame* f) {
        ++pictures;
        if (digests) {
            digests->push_back(planeMd5(f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2],
                                        f->linesize[2], 1, f->width, f->height));
        }
        av_frame_unref(f);
    };
    const auto start = Clock::now();
    const std::uint64_t cpuStart = koc::bench::processCpuNs();
    for (const Bytes& unit : units) {
        av_new_packet(packet, static_cast<int>(unit.size()));
        std::memcpy(packet->data, unit.data(), unit.size());
        if (avcodec_send_packet(context, packet) >= 0) {
            while (avcodec_receive_frame(context, frame) == 0) take(frame);
        }
        av_packet_unref(packet);
    }
    if (avcodec_send_packet(context, nullptr) >= 0) {
        while (avcodec_receive_frame(context, frame) == 0) take(frame);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (cpuSeconds) *cpuSeconds = double(koc::bench::processCpuNs() - cpuStart) / 1e9;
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
    std::vector<Bytes> units = splitAccessUnits(stream, hevc);
    if (units.empty()) {
        std::fprintf(stderr, "ko-bench-decode: no access units in %s\n", path.c_str());
        return 1;
    }
    // The end of the file ends the stream: the decoder hands out what it holds back.
    static constexpr std::uint8_t kH264EndOfStream[] = {0, 0, 0, 1, 0x0B};
    static constexpr std::uint8_t kHevcEndOfBitstream[] = {0, 0, 0, 1, 0x4A, 0x01};
    if (hevc) units.back().insert(units.back().end(), std::begin(kHevcEndOfBitstream), std::end(kHevcEndOfBitstream));
    else units.back().insert(units.back().end(), std::begin(kH264EndOfStream), std::end(kH264EndOfStream));

    if (md5) {
        const PipelineRun run = runPipeline(units, hevc, 1, true);
        std::size_t plainPictures = 0;
        std::vector<std::string> plain;
        runPlain(units, hevc, plainPictures, &plain);
        std::size_t differ = 0;
        for (std::size_t i = 0; i < std::max(run.digests.size(), plain.size()); ++i) {
            const std::string a = i < run.digests.size() ? run.digests[i] : "-";
            const std::string b = i < plain.size() ? plain[i] : "-";
            if (a != b) ++differ;
            std::printf("%s %s%s\n", a.c_str(), b.c_str(), a == b ? "" : "  differs");
        }
        std::printf("md5             %zu pictures, %zu differ from plain libavcodec's (goal 0)\n",
                    run.digests.size(), differ);
        return run.pictures > 0 && differ == 0 ? 0 : 1;
    }

    // Interleave the two paths and take the median run of each, so that a busy machine or a
    // cold cache penalises neither side alone.
    std::size_t plainPictures = 0;
    (void)runPlain(units, hevc, plainPictures);  // warm caches and the code path once
    std::vector<double> plainFpsRuns;
    std::vector<double> plainCpuMs;  // per picture
    std::vector<double> pipelineCpuMs;
    std::vector<PipelineRun> runs;
    for (int round = 0; round < 3; ++round) {
        double cpu = 0;
        const double plain = runPlain(units, hevc, plainPictures, nullptr, &cpu);
        plainFpsRuns.push_back(plain > 0 ? static_cast<double>(plainPictures) / plain : 0);
        plainCpuMs.push_back(plainPictures > 0 ? cpu * 1000 / double(plainPictures) : 0);
        runs.push_back(runPipeline(units, hevc, 2, false));
        pipelineCpuMs.push_back(runs.back().pictures > 0 ? runs.back().cpuSeconds * 1000 / double(runs.back().pictures) : 0);
    }
    std::sort(plainCpuMs.begin(), plainCpuMs.end());
    std::sort(pipelineCpuMs.begin(), pipelineCpuMs.end());
    const auto fpsOf = [](const PipelineRun& r) { return static_cast<double>(r.pictures) / r.seconds; };
    std::sort(plainFpsRuns.begin(), plainFpsRuns.end());
    std::sort(runs.begin(), runs.end(), [&](const PipelineRun& a, const PipelineRun& b) { return fpsOf(a) < fpsOf(b); });
    const PipelineRun& throughput = runs[1];
    const PipelineRun latency = runPipeline(units, hevc, 1, false);
    const PipelineRun oneThread = runPipeline(units, hevc, 2, false, false);
    const PipelineRun oneThreadLatency = runPipeline(units, hevc, 1, false, false);

    const double pipelineFps = fpsOf(throughput);
    const double plainFps = plainFpsRuns[1];
    const double ratio = plainFps > 0 ? pipelineFps / plainFps : 0.0;
    const auto verdict = [](bool met) { return met ? "met" : "NOT MET"; };
    std::printf("file            %s (%s, %zu access units, %dx%d)\n", path.c_str(), hevc ? "HEVC" : "H.264",
                units.size(), throughput.width, throughput.height);
    std::printf("pipeline        %.1f fps (%zu pictures; runs %.1f %.1f %.1f)\n", pipelineFps, throughput.pictures,
                fpsOf(runs[0]), fpsOf(runs[1]), fpsOf(runs[2]));
    std::printf("plain libavcodec %.1f fps (%zu pictures; runs %.1f %.1f %.1f)\n", plainFps, plainPictures,
                plainFpsRuns[0], plainFpsRuns[1], plainFpsRuns[2]);
    std::printf("ratio           %.3f (goal >= 0.970: %s)\n", ratio, verdict(ratio >= 0.97));
    // CPU time swings far less than the wall clock with the machine's other load.
    std::printf("CPU per picture pipeline %.2f ms, plain %.2f ms (medians; plain's share %.3f)\n", pipelineCpuMs[1],
                plainCpuMs[1], pipelineCpuMs[1] > 0 ? plainCpuMs[1] / pipelineCpuMs[1] : 0.0);
    if (throughput.height >= 2160) {
        if (plainFps >= 66) {
            std::printf("4K rate         %.1f fps (goal >= 60 where plain reaches 66 or more: %s)\n", pipelineFps,
                        verdict(pipelineFps >= 60));
        } else {
            std::printf("4K rate         %.1f fps (goal >= 60 applies where plain reaches 66; plain %.1f here)\n",
                        pipelineFps, plainFps);
        }
    }
    std::printf("latency         median %.2f ms, p99 %.2f ms (submit to sink, one frame in flight)\n",
                percentileMs(latency.latenciesUs, 0.5), percentileMs(latency.latenciesUs, 0.99));
    const double oneThreadFps = fpsOf(oneThread);
    std::printf("one thread      %.1f fps, latency median %.2f ms, p99 %.2f ms (%s)\n", oneThreadFps,
                percentileMs(oneThreadLatency.latenciesUs, 0.5), percentileMs(oneThreadLatency.latenciesUs, 0.99),
                hevc ? "HEVC always decodes on one thread" : "H.264 without slice threads");
    std::printf("slice threads   latency %.3f of one thread's, throughput %.2fx\n",
                percentileMs(oneThreadLatency.latenciesUs, 0.5) > 0
                    ? percentileMs(latency.latenciesUs, 0.5) / percentileMs(oneThreadLatency.latenciesUs, 0.5)
                    : 0.0,
                oneThreadFps > 0 ? pipelineFps / oneThreadFps : 0.0);
    return 0;
}
