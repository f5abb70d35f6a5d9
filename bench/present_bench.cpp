// ko-bench-present FILE [--h264|--hevc] [--rounds N]
//
// Plays an Annex-B file at 60 pictures per second through VideoPipeline with the real
// decoder into a full-HD window on $DISPLAY, once along each picture path:
//  - image: the picture is converted to an RGBX image on the decode thread by the client's
//    image-path converter, kept in RemoteFrameProvider and set as the VideoSurfaceItem's image;
//  - shared: the path every software picture of the client takes: published into an
//    Nv12FrameSharer ring and delivered by SurfacePresenter to the item, whose Nv12RenderNode
//    draws it along the path the window's renderer gets (video_draw_path.h: on a software
//    rasteriser converted to RGB on the CPU once, at the size shown);
//  - shader: the same, drawn through the NV12 shader whatever the renderer.
// For each path it prints the time from a picture leaving the decoder to the swap of the
// frame that showed it (median and 99th percentile), beside the decode time of the same
// pictures and the CPU time per shown picture of the scene graph's render thread, of the
// software rasteriser's threads and of the whole process. The paths run alternately
// (--rounds N times each, default 2); then come the medians per path, the shared and shader
// paths' CPU times as shares of the image path's (which path costs more, whatever else the
// machine is doing) and the shared path's wall-clock median as a share of the image path's. The window is drawn as
// the client draws its own (setSceneGraphEnvironment: update timer, no depth or stencil
// buffer; a variable set from outside wins). A 1080p file can
// be made with
//   ffmpeg -f lavfi -i testsrc2=size=1920x1080:rate=60 -t 10 -c:v libx264
//          -tune zerolatency -bsf:v h264_mp4toannexb -f h264 clip.h264   (one line)

#include <QGuiApplication>
#include <QImage>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "cpu_time.h"
#include "media/nv12_frame_sharer.h"
#include "media/nv12_image_converter.h"
#include "media/remote_frame_provider.h"
#include "media/scene_graph_environment.h"
#include "media/software_decoder_factory.h"
#include "media/steady_time.h"
#include "media/surface_presenter.h"
#include "media/video_pipeline.h"
#include "media/video_surface_item.h"

namespace {

using koc::bench::Bytes;
using koc::media::steadyNowUs;

enum class Path { Image, Shared, Shader };

const char* nameOf(Path path) { return path == Path::Image ? "image" : path == Path::Shared ? "shared" : "shader"; }

// Decoder-side times of each picture by its id (image sequence number or frame key), and
// the presentation latencies found at the swaps.
struct Measurements {
    std::mutex mutex;  // guards everything below
    std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> decoded;  // id -> (done, decode us)
    std::vector<std::uint64_t> presentUs;
    std::vector<std::uint64_t> decodeUs;

    void decodedPicture(std::uint64_t id, const koc::media::FrameTiming& t) {
        const std::uint64_t done = t.decodeDoneUs != 0 ? t.decodeDoneUs : t.sinkEntryUs;
        const std::uint64_t decode = t.decodeStartUs != 0 && done >= t.decodeStartUs ? done - t.decodeStartUs : 0;
        std::lock_guard<std::mutex> lock(mutex);
        decoded[id] = {done, decode};
    }
    void swapped(std::uint64_t id, std::uint64_t nowUs) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = decoded.find(id);
        if (it == decoded.end()) return;
        presentUs.push_back(nowUs - it->second.first);
        decodeUs.push_back(it->second.second);
        decoded.erase(decoded.begin(), std::next(it));
    }
};

// The sink of one run: converts or publishes each picture and hands it to the GUI thread.
class BenchSink final : public koc::IDecodedFrameSink {
public:
    BenchSink(Path path, Measurements& m, VideoSurfaceItem& item, RemoteFrameProvider& provider,
              koc::media::SurfacePresenter& presenter, std::atomic<std::uint64_t>& shownImage)
        : path_(path), m_(m), item_(item), provider_(provider), presenter_(presenter), shownImage_(shownImage) {
        sharer_.configure(5);
    }

    bool deliverFrame(const koc::DecodedFrame& f, const std::uint64_t& epoch) override {
        return path_ == Path::Image ? deliverImage(f) : deliverShared(f, epoch);
    }
    void reportFrameInfo(int) override {}
    void onDecoderEvent(int) override {}
    std::uint64_t readbackCount() override { return 0; }

private:
    bool deliverImage(const koc::DecodedFrame& f) {
        QImage image = converter_.convert(f, f.width, f.height);
        if (image.isNull()) return false;
        const std::uint64_t id = ++sequence_;
        m_.decodedPicture(id, f.timing);
        provider_.setImage(std::move(image));
        QMetaObject::invokeMethod(
            &item_,
            [this, id] {
                item_.setImage(provider_.currentImage());
                shownImage_.store(id);
            },
            Qt::QueuedConnection);
        return true;
    }

    bool deliverShared(const koc::DecodedFrame& f, std::uint64_t epoch) {
        if (sharer_.publish(f) != koc::media::Nv12FrameSharer::kPublished) return false;
        const auto& pub = sharer_.lastPublication();
        const koc::GpuSharedFrame frame = pub.sharedFrame(epoch, f.timing);
        m_.decodedPicture(pub.frameKey, f.timing);
        presenter_.offerGpuFrame(frame);
        return true;
    }

    const Path path_;
    Measurements& m_;
    VideoSurfaceItem& item_;
    RemoteFrameProvider& provider_;
    koc::media::SurfacePresenter& presenter_;
    std::atomic<std::uint64_t>& shownImage_;
    koc::media::Nv12FrameSharer sharer_;  // decode thread only
    koc::media::Nv12ImageConverter converter_;  // decode thread only
    std::uint64_t sequence_ = 0;          // decode thread only
};

struct PathResult {
    double medianMs = 0;
    double p99Ms = 0;
    // CPU time per shown picture while the file played: the scene graph's render thread,
    // the software rasteriser's worker threads (none with a hardware driver), the process.
    double renderCpuMs = 0;
    double rasterCpuMs = 0;
    double processCpuMs = 0;
};

PathResult runPath(Path path, const std::vector<Bytes>& units, bool hevc) {
    QQuickWindow window;
    window.setColor(Qt::black);
    window.resize(1920, 1080);
    VideoSurfaceItem item;
    if (path == Path::Shader) item.forcedDrawPath = koc::media::VideoDrawPath::Nv12Shader;
    item.setParentItem(window.contentItem());
    item.setSize({1920, 1080});
    RemoteFrameProvider provider;
    koc::VideoPipeline* pipelinePtr = nullptr;  // set once the pipeline exists
    koc::media::SurfacePresenter presenter{koc::media::SurfacePresenter::Hooks{
        [&] { return pipelinePtr != nullptr ? pipelinePtr->statsSnapshot().epoch : 0; }, {}, {}, {}}};
    presenter.setVideoSurface(&item);
    presenter.setDecoderAdapterId(koc::media::kHostMemoryAdapterId);
    std::atomic<std::uint64_t> shownImage{0};
    Measurements m;

    // Which picture the scene graph took at its synchronisation (the GUI thread is blocked
    // there), and the swap that followed it.
    std::atomic<std::uint64_t> synced{0};
    std::uint64_t lastRecorded = 0;  // render thread only
    koc::bench::ThreadCpuClock renderCpu;  // captured at the first synchronisation
    std::atomic<bool> renderCpuReady{false};
    QObject::connect(&window, &QQuickWindow::afterSynchronizing, &window, [&] {
        if (!renderCpuReady.load(std::memory_order_relaxed)) {
            renderCpu.captureCurrentThread();
            renderCpuReady.store(true, std::memory_order_release);
        }
        synced.store(path == Path::Image ? shownImage.load() : item.frameKey());
    }, Qt::DirectConnection);
    QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [&] {
        const std::uint64_t id = synced.load();
        if (id == 0 || id == lastRecorded) return;
        lastRecorded = id;
        m.swapped(id, steadyNowUs());
    }, Qt::DirectConnection);
    window.show();

    koc::bench::SteadyClock clock;
    koc::SoftwareDecoderFactory factory;
    koc::bench::NoRequests requests;
    BenchSink sink(path, m, item, provider, presenter, shownImage);
    koc::VideoPipeline pipeline(koc::bench::benchPipelineConfig(clock, factory, sink, requests, hevc));
    pipelinePtr = &pipeline;
    pipeline.start();

    // Wait for the shared-frame report before playing, so no picture is refused meanwhile.
    QEventLoop settle;
    QTimer::singleShot(3000, &settle, &QEventLoop::quit);
    QObject::connect(&item, &VideoSurfaceItem::renderApiDetected, &settle, &QEventLoop::quit);
    settle.exec();

    const bool haveRenderCpu = renderCpuReady.load(std::memory_order_acquire);
    const std::uint64_t renderCpu0 = haveRenderCpu ? renderCpu.nowNs() : 0;
    const std::uint64_t process0 = koc::bench::processCpuNs();
    const auto tasks0 = koc::bench::taskCpuSnapshot();
    std::atomic<bool> fed{false};
    std::thread feeder([&] {
        auto next = std::chrono::steady_clock::now();
        std::uint64_t pts = 0;
        for (const Bytes& unit : units) {
            std::this_thread::sleep_until(next);
            next += std::chrono::microseconds(16667);
            koc::session::BinaryFrame frame;
            frame.pts = pts++;
            frame.payload = unit;
            pipeline.submit(frame);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        fed.store(true);
    });
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (fed.load()) loop.quit();
    });
    poll.start(20);
    loop.exec();
    feeder.join();
    const std::uint64_t renderCpuNs = haveRenderCpu ? renderCpu.nowNs() - renderCpu0 : 0;
    const std::uint64_t processNs = koc::bench::processCpuNs() - process0;
    const std::uint64_t rasterNs = koc::bench::taskCpuBetween(tasks0, koc::bench::taskCpuSnapshot(), "llvmpipe");

    std::lock_guard<std::mutex> lock(m.mutex);
    const double shown = double(std::max<std::size_t>(m.presentUs.size(), 1));
    PathResult r;
    r.medianMs = koc::bench::percentileMs(m.presentUs, 0.5);
    r.p99Ms = koc::bench::percentileMs(m.presentUs, 0.99);
    r.renderCpuMs = double(renderCpuNs) / 1e6 / shown;
    r.rasterCpuMs = double(rasterNs) / 1e6 / shown;
    r.processCpuMs = double(processNs) / 1e6 / shown;
    std::printf("%-7s %5zu shown  decoder->screen median %6.2f ms  p99 %6.2f ms  |  decode median %6.2f ms  p99 %6.2f ms"
                "  |  CPU per picture: render thread %5.2f ms, rasteriser %5.2f ms, process %5.2f ms\n",
                nameOf(path), m.presentUs.size(), r.medianMs, r.p99Ms,
                koc::bench::percentileMs(m.decodeUs, 0.5), koc::bench::percentileMs(m.decodeUs, 0.99), r.renderCpuMs,
                r.rasterCpuMs, r.processCpuMs);
    return r;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Medians over the runs of one path.
PathResult medianOf(const std::vector<PathResult>& runs) {
    const auto of = [&runs](double PathResult::*field) {
        std::vector<double> v;
        for (const PathResult& r : runs) v.push_back(r.*field);
        return median(std::move(v));
    };
    return {of(&PathResult::medianMs), of(&PathResult::p99Ms), of(&PathResult::renderCpuMs),
            of(&PathResult::rasterCpuMs), of(&PathResult::processCpuMs)};
}

double ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

}  // namespace

int main(int argc, char** argv) {
    std::string path;
    int hevcFlag = -1;
    int rounds = 2;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--hevc") hevcFlag = 1;
        else if (arg == "--rounds" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) rounds = std::atoi(argv[++i]);
        else if (arg == "--h264") hevcFlag = 0;
        else if (!arg.empty() && arg[0] != '-' && path.empty()) path = arg;
        else path.clear(), i = argc;
    }
    if (path.empty()) {
        std::fprintf(stderr, "usage: ko-bench-present FILE [--h264|--hevc] [--rounds N]   (needs an X display)\n");
        return 2;
    }
    const bool hevc = hevcFlag == 1 || (hevcFlag < 0 && (path.ends_with(".hevc") || path.ends_with(".h265")));
    std::ifstream in(path, std::ios::binary);
    const Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<Bytes> units = koc::bench::splitAccessUnits(stream, hevc);
    if (units.empty()) {
        std::fprintf(stderr, "ko-bench-present: no access units in %s\n", path.c_str());
        return 1;
    }
    koc::media::setSceneGraphEnvironment();
    QGuiApplication app(argc, argv);
    std::printf("file    %s (%s, %zu access units, played at 60/s)\n", path.c_str(), hevc ? "HEVC" : "H.264",
                units.size());
    // The paths alternate, so a change in the machine's load meets both alike.
    std::vector<PathResult> imageRuns, sharedRuns, shaderRuns;
    for (int r = 0; r < rounds; ++r) {
        imageRuns.push_back(runPath(Path::Image, units, hevc));
        sharedRuns.push_back(runPath(Path::Shared, units, hevc));
        shaderRuns.push_back(runPath(Path::Shader, units, hevc));
    }
    const PathResult image = medianOf(imageRuns);
    const PathResult shared = medianOf(sharedRuns);
    const PathResult shader = medianOf(shaderRuns);
    double load[3] = {};
    if (getloadavg(load, 3) < 1) load[0] = -1;
    std::printf("medians of %d runs each (load average %.1f):\n", rounds, load[0]);
    for (const auto& [name, p] : {std::pair{"image", &image}, std::pair{"shared", &shared}, std::pair{"shader", &shader}}) {
        std::printf("  %-7s decoder->screen median %6.2f ms p99 %6.2f ms | CPU per picture: render thread %5.2f ms, "
                    "rasteriser %5.2f ms, process %5.2f ms\n",
                    name, p->medianMs, p->p99Ms, p->renderCpuMs, p->rasterCpuMs, p->processCpuMs);
    }
    for (const auto& [name, p] : {std::pair{"shared", &shared}, std::pair{"shader", &shader}}) {
        std::printf("%s/image CPU per picture: render thread %.3f, render thread + rasteriser %.3f, process %.3f\n",
                    name, ratio(p->renderCpuMs, image.renderCpuMs),
                    ratio(p->renderCpuMs + p->rasterCpuMs, image.renderCpuMs + image.rasterCpuMs),
                    ratio(p->processCpuMs, image.processCpuMs));
    }
    std::printf("shared/image median %.3f (goal <= 0.600), shared p99 %.2f ms (goal < 20 ms)\n",
                ratio(shared.medianMs, image.medianMs), shared.p99Ms);
    return 0;
}
