// Runs an Annex-B file through DualScreenStream and, in the same run, through VideoPipeline
// with a sink that makes the same RGBA images, one frame in flight at a time: pictures per
// second of each and their ratio, and intake-to-publish latency (median, p99). Then 16 MiB
// frames arrive faster than anything is decoded, and the stream's largest queued byte count
// is printed beside its limit.
//
// usage: ko-bench-dual FILE [--h264|--hevc]
#include <QGuiApplication>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "bench_support.h"
#include "dualscreen/dual_screen_stream.h"
#include "media/nv12_image_converter.h"
#include "media/video_pipeline.h"

namespace {

using Bytes = koc::bench::Bytes;
using Clock = std::chrono::steady_clock;

// The stream's channel, fed by the benchmark on its own thread as a receive thread would.
class FeedChannel final : public koc::dualscreen::DualStreamChannel {
public:
    explicit FeedChannel(VideoFrameCallback* slot) : slot_(slot) {}
    void setVideoFrameCallback(VideoFrameCallback callback) override { *slot_ = std::move(callback); }
    void setDropEventCallback(DropCallback) override {}
    bool activate(const koc::dualscreen::DualChannelParams&) override { return true; }
    void stopAsync() override {}
    koc::dualscreen::DualLinkStatus linkStatus() const override { return {}; }
    bool isLinkHealthy() const override { return true; }

private:
    VideoFrameCallback* slot_;
};

struct Run {
    double seconds = 0;
    std::size_t pictures = 0;
    std::vector<std::uint64_t> latenciesUs;
};

// Waits until `published()` passes `count` or 200 ms pass; false on the time-out (a frame
// that yields no picture must not stall the run).
template <typename F>
bool waitPublished(F published, std::uint64_t count) {
    const auto end = Clock::now() + std::chrono::milliseconds(200);
    while (published() < count) {
        if (Clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

Run runDualStream(const std::vector<Bytes>& units, bool hevc) {
    koc::dualscreen::DualStreamChannel::VideoFrameCallback feed;
    koc::dualscreen::DualScreenStream stream([&feed] { return std::make_unique<FeedChannel>(&feed); },
                                             koc::dualscreen::makePlatformDecoderBackend());
    koc::dualscreen::DualScreenStream::Config config;
    config.host = "127.0.0.1";
    config.port = 1;
    config.hevc = hevc;
    Run run;
    if (!stream.start(config)) return run;
    const auto published = [&] { return stream.statsSnapshot().cpuPublished; };
    const auto start = Clock::now();
    std::uint64_t expected = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
        koc::session::BinaryFrame frame;
        frame.frameId = static_cast<std::uint32_t>(i);
        frame.pts = i;
        frame.payload = units[i];
        const std::uint64_t before = koc::media::steadyNowUs();
        feed(frame);
        if (waitPublished(published, expected + 1)) {
            ++expected;
            run.latenciesUs.push_back(koc::media::steadyNowUs() - before);
        }
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.pictures = published();
    stream.stop();
    return run;
}

// Converts each picture to an RGBA image at most 1920 wide, as the stream does.
class ImageSink final : public koc::IDecodedFrameSink {
public:
    bool deliverFrame(const koc::DecodedFrame& frame, const std::uint64_t&) override {
        const int w = std::min(frame.width, 1920);
        const int h = std::max(2, static_cast<int>((static_cast<long long>(w) * frame.height + frame.width / 2) / frame.width));
        QImage image = converter_.convert(frame, w, h);
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        return !image.isNull();
    }
    void reportFrameInfo(int) override {}
    void onDecoderEvent(int) override {}
    std::uint64_t readbackCount() override { return 0; }
    std::uint64_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

private:
    koc::media::Nv12ImageConverter converter_;  // decode worker only
    std::mutex mutex_;                          // guards count_
    std::uint64_t count_ = 0;
};

class SoftwareFactory final : public koc::IDecoderFactory {
public:
    std::unique_ptr<koc::IVideoDecoder> createDecoder(bool, int codec) override {
        auto decoder = koc::dualscreen::makePlatformDecoderBackend()->makeDecoder();
        return decoder->open(nullptr, true, codec) == 0 ? std::move(decoder) : nullptr;
    }
    bool ensureHardwareDevice() override { return false; }
    void releaseHardwareDevice() override {}
};

Run runPipeline(const std::vector<Bytes>& units, bool hevc) {
    koc::bench::SteadyClock clock;
    SoftwareFactory factory;
    ImageSink sink;
    koc::bench::NoRequests requests;
    koc::VideoPipeline pipeline(koc::bench::benchPipelineConfig(clock, factory, sink, requests, hevc));
    pipeline.start();
    Run run;
    const auto published = [&] { return sink.count(); };
    const auto start = Clock::now();
    std::uint64_t expected = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
        koc::session::BinaryFrame frame;
        frame.pts = i;
        frame.payload = units[i];
        const std::uint64_t before = koc::media::steadyNowUs();
        pipeline.submit(frame);
        if (waitPublished(published, expected + 1)) {
            ++expected;
            run.latenciesUs.push_back(koc::media::steadyNowUs() - before);
        }
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.pictures = sink.count();
    return run;
}

// Eight 16 MiB frames back to back: the largest queue the stream ever holds.
std::uint64_t peakQueuedBytes(bool hevc) {
    koc::dualscreen::DualStreamChannel::VideoFrameCallback feed;
    koc::dualscreen::DualScreenStream stream([&feed] { return std::make_unique<FeedChannel>(&feed); },
                                             koc::dualscreen::makePlatformDecoderBackend());
    koc::dualscreen::DualScreenStream::Config config;
    config.host = "127.0.0.1";
    config.port = 1;
    config.hevc = hevc;
    if (!stream.start(config)) return 0;
    std::uint64_t peak = 0;
    for (int i = 0; i < 8; ++i) {
        koc::session::BinaryFrame frame;
        frame.payload.assign(16u << 20, 0x11);
        feed(frame);
        peak = std::max(peak, stream.statsSnapshot().queueBytes);
    }
    stream.stop();
    return peak;
}

bool endsWith(const std::string& s, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The stream is a QObject that posts to its thread and makes QImages; nothing is drawn,
    // so no display is needed: without a platform chosen, the offscreen one serves.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    std::string path;
    int hevcFlag = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--hevc") hevcFlag = 1;
        else if (arg == "--h264") hevcFlag = 0;
        else if (!arg.empty() && arg[0] != '-' && path.empty()) path = arg;
    }
    if (path.empty()) {
        std::fprintf(stderr, "usage: ko-bench-dual FILE [--h264|--hevc]\n");
        return 2;
    }
    const bool hevc = hevcFlag >= 0 ? hevcFlag == 1 : endsWith(path, ".hevc") || endsWith(path, ".h265");
    std::ifstream in(path, std::ios::binary);
    const Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    av_log_set_level(AV_LOG_ERROR);
    const std::vector<Bytes> units = koc::bench::splitAccessUnits(stream, hevc);
    if (units.empty()) {
        std::fprintf(stderr, "ko-bench-dual: no access units in %s\n", path.c_str());
        return 1;
    }
    const Run dual = runDualStream(units, hevc);
    const Run main = runPipeline(units, hevc);
    const double dualFps = dual.seconds > 0 ? static_cast<double>(dual.pictures) / dual.seconds : 0;
    const double mainFps = main.seconds > 0 ? static_cast<double>(main.pictures) / main.seconds : 0;
    std::printf("dual-screen stream: %zu pictures, %.1f/s, intake to publish median %.2f ms p99 %.2f ms\n",
                dual.pictures, dualFps, koc::bench::percentileMs(dual.latenciesUs, 0.5),
                koc::bench::percentileMs(dual.latenciesUs, 0.99));
    std::printf("video pipeline + image sink: %zu pictures, %.1f/s, intake to publish median %.2f ms p99 %.2f ms\n",
                main.pictures, mainFps, koc::bench::percentileMs(main.latenciesUs, 0.5),
                koc::bench::percentileMs(main.latenciesUs, 0.99));
    std::printf("rate ratio (dual / pipeline): %.2f\n", mainFps > 0 ? dualFps / mainFps : 0);
    std::printf("peak queued bytes under 16 MiB frames: %llu (limit %zu, a larger frame waits alone)\n",
                static_cast<unsigned long long>(peakQueuedBytes(hevc)),
                koc::dualscreen::DualScreenStream::kMaxQueuedBytes);
    return 0;
}
