// ko-bench-present FILE [--h264|--hevc]
//
// Plays an Annex-B file at 60 pictures per second through VideoPipeline with the real
// decoder into a full-HD window on $DISPLAY, once along each picture path:
//  - image: the picture is converted to RGBA with swscale on the decode thread, kept in
//    RemoteFrameProvider and set as the VideoSurfaceItem's image;
//  - shared: the picture is published into an Nv12FrameSharer ring and delivered by
//    SurfacePresenter to the item, whose Nv12RenderNode converts it in its shader.
// For each path it prints the time from a picture leaving the decoder to the swap of the
// frame that showed it (median and 99th percentile), beside the decode time of the same
// pictures. A 1080p file can be made with
//   ffmpeg -f lavfi -i testsrc2=size=1920x1080:rate=60 -t 10 -c:v libx264
//          -tune zerolatency -bsf:v h264_mp4toannexb -f h264 clip.h264   (one line)

#include <QGuiApplication>
#include <QImage>
#include <QQuickWindow>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>

extern "C" {
#include <libswscale/swscale.h>
}

#include "bench_support.h"
#include "media/nv12_frame_sharer.h"
#include "media/remote_frame_provider.h"
#include "media/software_decoder_factory.h"
#include "media/steady_time.h"
#include "media/surface_presenter.h"
#include "media/video_pipeline.h"
#include "media/video_surface_item.h"

namespace {

using koc::bench::Bytes;
using koc::media::steadyNowUs;

enum class Path { Image, Shared };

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
    ~BenchSink() override { sws_freeContext(scaler_); }

    bool deliverFrame(const koc::DecodedFrame& f, const std::uint64_t& epoch) override {
        return path_ == Path::Image ? deliverImage(f) : deliverShared(f, epoch);
    }
    void reportFrameInfo(int) override {}
    void onDecoderEvent(int) override {}
    std::uint64_t readbackCount() override { return 0; }

private:
    bool deliverImage(const koc::DecodedFrame& f) {
        scaler_ = sws_getCachedContext(scaler_, f.width, f.height, AV_PIX_FMT_NV12, f.width, f.height,
                                       AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (scaler_ == nullptr) return false;
        QImage image(f.width, f.height, QImage::Format_RGBA8888);
        const std::uint8_t* src[2] = {f.yPlane, f.uvPlane};
        const int srcStride[2] = {f.yStride, f.uvStride};
        std::uint8_t* dst[1] = {image.bits()};
        const int dstStride[1] = {int(image.bytesPerLine())};
        sws_scale(scaler_, src, srcStride, 0, f.height, dst, dstStride);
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
    SwsContext* scaler_ = nullptr;        // decode thread only
    std::uint64_t sequence_ = 0;          // decode thread only
};

void runPath(Path path, const std::vector<Bytes>& units, bool hevc) {
    QQuickWindow window;
    window.setColor(Qt::black);
    window.resize(1920, 1080);
    VideoSurfaceItem item;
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
    QObject::connect(&window, &QQuickWindow::afterSynchronizing, &window, [&] {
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

    std::lock_guard<std::mutex> lock(m.mutex);
    std::printf("%-7s %5zu shown  decoder->screen median %6.2f ms  p99 %6.2f ms  |  decode median %6.2f ms  p99 %6.2f ms\n",
                path == Path::Image ? "image" : "shared", m.presentUs.size(),
                koc::bench::percentileMs(m.presentUs, 0.5), koc::bench::percentileMs(m.presentUs, 0.99),
                koc::bench::percentileMs(m.decodeUs, 0.5), koc::bench::percentileMs(m.decodeUs, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
    std::string path;
    int hevcFlag = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--hevc") hevcFlag = 1;
        else if (arg == "--h264") hevcFlag = 0;
        else if (!arg.empty() && arg[0] != '-' && path.empty()) path = arg;
        else path.clear(), i = argc;
    }
    if (path.empty()) {
        std::fprintf(stderr, "usage: ko-bench-present FILE [--h264|--hevc]   (needs an X display)\n");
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
    QGuiApplication app(argc, argv);
    std::printf("file    %s (%s, %zu access units, played at 60/s)\n", path.c_str(), hevc ? "HEVC" : "H.264",
                units.size());
    runPath(Path::Image, units, hevc);
    runPath(Path::Shared, units, hevc);
    return 0;
}
