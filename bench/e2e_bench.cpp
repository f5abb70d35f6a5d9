// ko-bench-e2e [seconds, default 30] [--hevc] [--window WxH, default 1920x1080] [--nv12-shader]
//
// The device simulator and the real client in one process over loopback TLS: the simulator
// encodes its moving picture at 1920x1080, 60 per second, and the client's controller, video
// pipeline and session window show it on $DISPLAY. For every picture that reaches the screen
// it takes the time from the simulator handing the encoded frame to its socket to the swap of
// the window frame that showed it, and prints the median and 99th percentile beside the parts
// of that time: hand-off to decode start (transport, reassembly, queue), decode, and decode
// end to swap (sharing or conversion, hand-off to the GUI thread, drawing, swap) split at the
// moment the scene graph takes the picture for drawing, and the CPU time per shown picture of the scene graph's render thread, of the software rasteriser's
// threads and of the whole process (simulator included), which the machine's other load does
// not change. The first two seconds after the first picture are not counted. The GUI thread
// runs its event loop as the program does (never QTest::qWait, which sleeps between passes).
// Each figure with a goal is printed beside it: the pictures shown per second (60 at full
// screen), the median socket to swap (under 20 ms) and the rasteriser's CPU per shown picture
// (at most 25 ms full screen, 15 ms in the client's default 1080x760 window). The pictures are
// drawn along the path the window's renderer gets (video_draw_path.h); --nv12-shader draws
// them through the NV12 shader whatever the renderer, for comparison.

#include <QGuiApplication>
#include <QSize>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench_support.h"
#include "cpu_time.h"
#include "media/steady_time.h"
#include "session_bench.h"

namespace {

using koc::bench::percentileMs;
using koc::media::FrameTiming;

// Hand-off times by pts (simulator's pacing thread), pictures drawn and waiting for their
// swap (render thread), and the measured parts.
struct Measurements {
    std::mutex mutex;  // guards everything below
    std::map<std::uint64_t, std::uint64_t> handedUs;  // pts -> time handed to the socket
    std::vector<std::pair<FrameTiming, std::uint64_t>> drawn;  // taken by the node (when), not yet swapped
    bool counting = false;
    std::uint64_t handedCount = 0;
    std::vector<std::uint64_t> totalUs, transportUs, decodeUs, presentUs, toDrawUs, drawToSwapUs;
    std::uint64_t unmatched = 0;

    void handed(std::uint64_t pts, std::uint64_t us) {
        std::lock_guard<std::mutex> lock(mutex);
        handedUs[pts] = us;
        if (counting) ++handedCount;
    }
    void took(const FrameTiming& t, std::uint64_t nowUs) {
        std::lock_guard<std::mutex> lock(mutex);
        drawn.emplace_back(t, nowUs);
    }
    void swapped(std::uint64_t nowUs) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& [t, tookUs] : drawn) {
            const auto it = handedUs.find(t.pts);
            if (it == handedUs.end() || t.decodeStartUs < it->second || t.decodeDoneUs < t.decodeStartUs ||
                tookUs < t.decodeDoneUs || nowUs < tookUs) {
                if (counting) ++unmatched;
                continue;
            }
            if (counting) {
                totalUs.push_back(nowUs - it->second);
                transportUs.push_back(t.decodeStartUs - it->second);
                decodeUs.push_back(t.decodeDoneUs - t.decodeStartUs);
                presentUs.push_back(nowUs - t.decodeDoneUs);
                toDrawUs.push_back(tookUs - t.decodeDoneUs);
                drawToSwapUs.push_back(nowUs - tookUs);
            }
            handedUs.erase(handedUs.begin(), std::next(it));
        }
        drawn.clear();
    }
};

void printPart(const char* name, const std::vector<std::uint64_t>& us) {
    std::printf("%-30s median %7.2f ms  p99 %7.2f ms\n", name, percentileMs(us, 0.5), percentileMs(us, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 30;
    bool hevc = false;
    QSize windowSize(1920, 1080);
    bool forceShader = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        int w = 0, h = 0;
        if (arg == "--hevc") hevc = true;
        else if (arg == "--nv12-shader") forceShader = true;
        else if (arg == "--window" && i + 1 < argc && std::sscanf(argv[i + 1], "%dx%d", &w, &h) == 2 && w > 0 && h > 0)
            windowSize = QSize(w, h), ++i;
        else if (!arg.empty() && arg[0] != '-' && std::atoi(arg.c_str()) > 0) seconds = std::atoi(arg.c_str());
        else {
            std::fprintf(stderr, "usage: ko-bench-e2e [seconds] [--hevc] [--window WxH] [--nv12-shader]   (needs an X display)\n");
            return 2;
        }
    }
    const bool fullScreen = windowSize == QSize(1920, 1080);
    koc::bench::BenchHome home;
    QGuiApplication app(argc, argv);
    Measurements m;
    koc::bench::BenchDevice device(1920, 1080, 60, hevc,
                                   [&m](const koc::sim::EncodedAccessUnit& unit, std::uint64_t us) { m.handed(unit.ptsUs, us); });
    koc::bench::BenchClient client(windowSize);
    if (forceShader) client.surface().forcedDrawPath = koc::media::VideoDrawPath::Nv12Shader;
    if (!device.started() || !client.ready()) {
        std::fprintf(stderr, "ko-bench-e2e: the simulator or the window did not start\n");
        return 1;
    }
    // The node reports each picture it takes on the render thread; the swap after it puts the
    // picture on screen.
    client.surface().presentProbe = [&m](const FrameTiming& t, std::uint64_t) { m.took(t, koc::media::steadyNowUs()); };
    QObject::connect(&client.window(), &QQuickWindow::frameSwapped, &client.window(),
                     [&m] { m.swapped(koc::media::steadyNowUs()); }, Qt::DirectConnection);
    koc::bench::ThreadCpuClock renderCpu;  // captured at the first synchronisation
    std::atomic<bool> renderCpuReady{false};
    QObject::connect(&client.window(), &QQuickWindow::afterSynchronizing, &client.window(), [&] {
        if (renderCpuReady.load(std::memory_order_relaxed)) return;
        renderCpu.captureCurrentThread();
        renderCpuReady.store(true, std::memory_order_release);
    }, Qt::DirectConnection);
    if (!client.connectTo(device.port(), koc::bench::BenchDevice::kPairingCode)) {
        std::fprintf(stderr, "ko-bench-e2e: no picture: %s\n", client.controller().statusText().toLocal8Bit().constData());
        return 1;
    }
    koc::bench::runEventLoopFor(2000);
    const bool haveRenderCpu = renderCpuReady.load(std::memory_order_acquire);
    const std::uint64_t renderCpu0 = haveRenderCpu ? renderCpu.nowNs() : 0;
    const std::uint64_t process0 = koc::bench::processCpuNs();
    const auto tasks0 = koc::bench::taskCpuSnapshot();
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        m.counting = true;
    }
    koc::bench::runEventLoopFor(seconds * 1000);
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        m.counting = false;
    }
    const std::uint64_t renderCpuNs = haveRenderCpu ? renderCpu.nowNs() - renderCpu0 : 0;
    const std::uint64_t processNs = koc::bench::processCpuNs() - process0;
    const std::uint64_t rasterNs = koc::bench::taskCpuBetween(tasks0, koc::bench::taskCpuSnapshot(), "llvmpipe");
    const bool shared = client.surface().gpuMode();
    client.controller().disconnectFromServer();
    koc::bench::runEventLoopFor(200);

    std::lock_guard<std::mutex> lock(m.mutex);
    std::printf("stream   1920x1080 %s at 60/s for %d s in a %dx%d window; pictures through the %s\n",
                hevc ? "HEVC" : "H.264", seconds, windowSize.width(), windowSize.height(),
                !shared ? "image path" : forceShader ? "frame ring and the NV12 shader" : "frame ring and the video node");
    std::printf("frames   %llu handed to the socket, %zu seen on screen (%.1f/s%s), %llu drawn without their timing\n",
                static_cast<unsigned long long>(m.handedCount), m.totalUs.size(), double(m.totalUs.size()) / seconds,
                fullScreen ? ", goal 60/s" : "", static_cast<unsigned long long>(m.unmatched));
    printPart("socket to swap", m.totalUs);
    printPart("  socket to decode start", m.transportUs);
    printPart("  decode", m.decodeUs);
    printPart("  decode end to swap", m.presentUs);
    printPart("    decode end to drawing", m.toDrawUs);
    printPart("    drawing to swap", m.drawToSwapUs);
    const double shownCount = double(std::max<std::size_t>(m.totalUs.size(), 1));
    double load[3] = {};
    if (getloadavg(load, 3) < 1) load[0] = -1;
    const double rasterMs = double(rasterNs) / 1e6 / shownCount;
    std::printf("CPU per shown picture: render thread %.2f ms, rasteriser %.2f ms, process %.2f ms (load average %.1f)\n",
                double(renderCpuNs) / 1e6 / shownCount, rasterMs, double(processNs) / 1e6 / shownCount, load[0]);
    std::printf("goals: median socket to swap %.2f ms (goal < 20 ms)", percentileMs(m.totalUs, 0.5));
    if (fullScreen) std::printf(", rasteriser %.2f ms per shown picture (goal <= 25 ms at full screen)", rasterMs);
    if (windowSize == QSize(1080, 760))
        std::printf(", rasteriser %.2f ms per shown picture (goal <= 15 ms in the default window)", rasterMs);
    std::printf("\n");
    return 0;
}
