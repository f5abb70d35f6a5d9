// ko-bench-e2e [seconds, default 12] [--hevc] [--window WxH, default 1080x760] [--rhi] [--nv12-shader]
//
// The client's own main window and session view, made as the program makes them (its
// start-up choice of scene graph included), against the device simulator in a process of its
// own (ko-device-sim) streaming its moving picture at 1920x1080, 60 per second, on $DISPLAY.
// For every picture that reaches the screen it takes the time from the simulator handing the
// encoded frame to its socket (the simulator prints it, on the machine's steady clock) to the
// swap of the window frame that showed it, with the parts of that time, and prints the
// client's CPU time per shown picture by thread group, from the kernel's task list:
//  - decoding: the decode worker and the decoder's threads (ko-decode);
//  - drawing: the GUI thread, the scene graph's render thread, the software rasteriser's
//    threads (llvmpipe) and the software scene graph's picture converter (ko-convert);
//  - network and TLS: the TCP and UDP receive threads (ko-tcp-recv, ko-udp-recv);
//  - the rest of the process (every other thread, those that ended included);
// then the GUI thread's busy time per shown picture on its own, the pictures shown per second
// and the median socket to screen, each beside its goal: all the client's threads together at
// most 8 ms per shown picture in the client's default 1080x760 window and 12 ms at 1920x1080,
// 60 shown a second, socket to screen under 20 ms. The simulator's CPU is not the client's
// and is not counted. The first two seconds after the first picture are not counted.
//
// --rhi draws through the RHI whatever the renderer (QSG_RHI_BACKEND=opengl, as a user would
// ask), for comparison; --nv12-shader also draws the pictures through the NV12 shader there.

#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QtQml/qqml.h>
#include <QtQml/qqmlextensionplugin.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/shell/startup_scene_graph.h"
#include "app/update/installer_updater.h"
#include "app/update/update_checker.h"
#include "base/settings.h"
#include "bench_support.h"
#include "cpu_time.h"
#include "crossnet/kavoro_account_login.h"
#include "hosts/host_library.h"
#include "locale/app_locale.h"
#include "media/remote_frame_provider.h"
#include "media/rgb_picture_worker.h"
#include "media/scene_graph_environment.h"
#include "media/steady_time.h"
#include "media/video_surface_item.h"
#include "ui/qt/clipboard_onboarding.h"
#include "ui/qt/sessionviewmodel.h"

Q_IMPORT_QML_PLUGIN(KoWinClientPlugin)

namespace {

using koc::bench::percentileMs;
using koc::media::FrameTiming;

constexpr const char* kPairingCode = "24681357";

void runEventLoopFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// The simulator in a process of its own, its output (the port, then one line per picture
// handed to the socket) in a file that is read only after the run.
class SimulatorProcess {
public:
    explicit SimulatorProcess(bool hevc) : out_(dir_.filePath(QStringLiteral("sim.out"))) {
        QProcess process;
        process.setProgram(QStringLiteral(KOC_DEVICE_SIM));
        process.setArguments({"--port", "0", "--code", kPairingCode, "--video", hevc ? "hevc" : "h264", "--size",
                              "1920x1080", "--fps", "60", "--audio", "off", "--print-handoffs"});
        process.setStandardOutputFile(out_);
        process.setStandardErrorFile(QProcess::nullDevice());
        if (!process.startDetached(&pid_)) pid_ = 0;
        for (int i = 0; i < 100 && port_ == 0 && pid_ != 0; ++i) {
            QTest::qWait(50);
            QFile f(out_);
            if (!f.open(QIODevice::ReadOnly)) continue;
            const QByteArray text = f.readAll();
            const qsizetype at = text.indexOf("listening on ");
            const qsizetype colon = at < 0 ? -1 : text.indexOf(':', at);
            const qsizetype end = colon < 0 ? -1 : text.indexOf('\n', colon);
            if (end > colon) port_ = text.mid(colon + 1, end - colon - 1).toUShort();
        }
    }
    ~SimulatorProcess() { stop(); }

    std::uint16_t port() const { return port_; }
    void stop() {
        if (pid_ == 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 100 && ::kill(pid_, 0) == 0; ++i) QTest::qWait(20);
        pid_ = 0;
    }
    // pts -> steady-clock microseconds at which the frame was handed to the socket.
    std::map<std::uint64_t, std::uint64_t> handoffs() const {
        std::map<std::uint64_t, std::uint64_t> handed;
        QFile f(out_);
        if (!f.open(QIODevice::ReadOnly)) return handed;
        while (!f.atEnd()) {
            unsigned long long pts = 0, us = 0;
            if (std::sscanf(f.readLine().constData(), "handed %llu %llu", &pts, &us) == 2) handed[pts] = us;
        }
        return handed;
    }

private:
    QTemporaryDir dir_;
    QString out_;
    qint64 pid_ = 0;
    std::uint16_t port_ = 0;
};

// The client's native objects and main window, as start-up makes them.
struct Client {
    RemoteFrameProvider frameProvider;
    AppLocale locale;
    ClipboardOnboarding clipboardOnboarding;
    KavoroAccountLogin accountLogin;
    koc::HostLibrary hostLibrary;
    UpdateChecker updateChecker{QStringLiteral("1.6.1"), nullptr};
    InstallerUpdater installerUpdater{nullptr};
    std::unique_ptr<SessionViewModel> controller = createSessionViewModel(&frameProvider, sessionViewModelLayoutToken());
    std::unique_ptr<QQmlApplicationEngine> engine;
    std::unique_ptr<QObject> root;

    QQuickWindow* window() const { return qobject_cast<QQuickWindow*>(root.get()); }

    bool load() {
        if (!controller) return false;
        engine = std::make_unique<QQmlApplicationEngine>();
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        qmlRegisterType<VideoSurfaceItem>("KoWinClient", 1, 0, "VideoSurface");
        QQmlContext* context = engine->rootContext();
        context->setContextProperty(QStringLiteral("sessionViewModel"), controller.get());
        context->setContextProperty(QStringLiteral("koCrossNetworkEnabled"), QVariant(false));
        context->setContextProperty(QStringLiteral("koDebugLoginUiEnabled"), QVariant(false));
        context->setContextProperty(QStringLiteral("AppLocale"), &locale);
        context->setContextProperty(QStringLiteral("clipboardOnboarding"), &clipboardOnboarding);
        context->setContextProperty(QStringLiteral("kavoroAccountLogin"), &accountLogin);
        context->setContextProperty(QStringLiteral("hostLibrary"), &hostLibrary);
        context->setContextProperty(QStringLiteral("koDebugLogging"), QVariant(false));
        context->setContextProperty(QStringLiteral("updateChecker"), &updateChecker);
        context->setContextProperty(QStringLiteral("installerUpdater"), &installerUpdater);
        QQmlComponent component(engine.get());
        component.setData("import KoWinClient\nMain {}\n", QUrl(QStringLiteral("KoWinClientMain.qml")));
        root.reset(component.create());
        if (!root) std::fprintf(stderr, "ko-bench-e2e: %s\n", component.errorString().toLocal8Bit().constData());
        return window() != nullptr;
    }
    ~Client() {
        root.reset();
        engine.reset();
        controller.reset();
    }
};

// Pictures taken for drawing (when) and the swaps that showed them.
struct Shown {
    std::mutex mutex;  // guards everything below
    bool counting = false;
    std::vector<std::pair<FrameTiming, std::uint64_t>> drawn;  // not yet swapped
    struct Picture {
        FrameTiming timing;
        std::uint64_t tookUs;
        std::uint64_t swapUs;
    };
    std::vector<Picture> pictures;
    std::uint64_t swaps = 0;  // window frames, with a new picture or without

    void took(const FrameTiming& t) {
        std::lock_guard<std::mutex> lock(mutex);
        drawn.emplace_back(t, koc::media::steadyNowUs());
    }
    void swapped() {
        const std::uint64_t now = koc::media::steadyNowUs();
        std::lock_guard<std::mutex> lock(mutex);
        if (counting) {
            ++swaps;
            for (const auto& [t, tookUs] : drawn) pictures.push_back({t, tookUs, now});
        }
        drawn.clear();
    }
};

void printPart(const char* name, const std::vector<std::uint64_t>& us) {
    std::printf("%-30s median %7.2f ms  p99 %7.2f ms\n", name, percentileMs(us, 0.5), percentileMs(us, 0.99));
}

bool isDrawing(int tid, const std::string& name) {
    return tid == int(::getpid()) || name == "QSGRenderThread" || name.rfind("llvmpipe", 0) == 0 ||
           name == koc::media::RgbPictureWorker::kThreadName;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 12;
    bool hevc = false;
    QSize windowSize(1080, 760);
    bool rhi = false;
    bool forceShader = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        int w = 0, h = 0;
        if (arg == "--hevc") hevc = true;
        else if (arg == "--rhi") rhi = true;
        else if (arg == "--nv12-shader") rhi = forceShader = true;
        else if (arg == "--window" && i + 1 < argc && std::sscanf(argv[i + 1], "%dx%d", &w, &h) == 2 && w > 0 && h > 0)
            windowSize = QSize(w, h), ++i;
        else if (!arg.empty() && arg[0] != '-' && std::atoi(arg.c_str()) > 0) seconds = std::atoi(arg.c_str());
        else {
            std::fprintf(stderr, "usage: ko-bench-e2e [seconds] [--hevc] [--window WxH] [--rhi] [--nv12-shader]   (needs an X display)\n");
            return 2;
        }
    }
    QTemporaryDir home;
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        ::setenv(name, home.path().toLocal8Bit().constData(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 0);
    ::unsetenv("QT_QUICK_BACKEND");
    if (rhi) {
        ::setenv("QSG_RHI_BACKEND", "opengl", 1);
    } else {
        ::unsetenv("QSG_RHI_BACKEND");
    }
    koc::media::setSceneGraphEnvironment();
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    const koc::SceneGraphChoice choice = koc::chooseSceneGraphBeforeFirstWindow();
    {
        // The clipboard guide was seen already; the update feed is never reached. The settings
        // file is opened as start-up opens it: without it every value written here is lost and
        // the guide stands over the picture, drawn again with every window frame.
        if (!koc::migrateLegacySettings()) {
            std::fprintf(stderr, "ko-bench-e2e: the settings file could not be opened\n");
            return 1;
        }
        const auto settings = koc::openAppSettings();
        settings->setValue(QStringLiteral("onboarding/clipboardPasteRevision"), 2);
        settings->setValue(QLatin1String(koc::kUpdateFeedHostKey), QStringLiteral("feed.invalid"));
        settings->sync();
    }

    SimulatorProcess sim(hevc);
    Client client;
    if (sim.port() == 0 || !client.load()) {
        std::fprintf(stderr, "ko-bench-e2e: the simulator or the main window did not start\n");
        return 1;
    }
    QQuickWindow& window = *client.window();
    window.setPosition(0, 0);
    window.resize(windowSize);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window, 10000)) return 1;
    SessionViewModel& controller = *client.controller;
    controller.setHost(QStringLiteral("127.0.0.1"));
    controller.setPort(QString::number(sim.port()));
    controller.setPairingCode(QString::fromLatin1(kPairingCode));
    controller.connectToServer();
    if (!QTest::qWaitFor([&] { return controller.videoFrameReady(); }, 20000)) {
        std::fprintf(stderr, "ko-bench-e2e: no picture: %s\n", controller.statusText().toLocal8Bit().constData());
        return 1;
    }
    VideoSurfaceItem* surface = nullptr;
    // The session view's, which the controller draws into (the main window holds one).
    for (VideoSurfaceItem* item : client.root->findChildren<VideoSurfaceItem*>()) surface = item;
    if (surface == nullptr) {
        std::fprintf(stderr, "ko-bench-e2e: the session view shows no video surface\n");
        return 1;
    }
    if (forceShader) surface->forcedDrawPath = koc::media::VideoDrawPath::Nv12Shader;
    Shown shown;
    surface->presentProbe = [&shown](const FrameTiming& t, std::uint64_t) { shown.took(t); };
    QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [&shown] { shown.swapped(); }, Qt::DirectConnection);

    runEventLoopFor(2000);
    const std::uint64_t process0 = koc::bench::processCpuNs();
    const auto tasks0 = koc::bench::taskCpuSnapshot();
    {
        std::lock_guard<std::mutex> lock(shown.mutex);
        shown.counting = true;
    }
    runEventLoopFor(seconds * 1000);
    {
        std::lock_guard<std::mutex> lock(shown.mutex);
        shown.counting = false;
    }
    const std::uint64_t processNs = koc::bench::processCpuNs() - process0;
    const auto tasks1 = koc::bench::taskCpuSnapshot();
    const bool shared = surface->gpuMode();
    const bool software = surface->softwareSceneGraph();
    controller.disconnectFromServer();
    runEventLoopFor(200);
    sim.stop();

    // CPU by thread group.
    std::uint64_t decodeNs = 0, drawNs = 0, netNs = 0, guiNs = 0, rasterNs = 0, convertNs = 0;
    for (const auto& [tid, task] : tasks1) {
        const auto it = tasks0.find(tid);
        const std::uint64_t start = it != tasks0.end() && it->second.name == task.name ? it->second.ns : 0;
        const std::uint64_t ns = task.ns >= start ? task.ns - start : 0;
        if (task.name.rfind("ko-decode", 0) == 0) decodeNs += ns;
        else if (isDrawing(tid, task.name)) drawNs += ns;
        else if (task.name == "ko-tcp-recv" || task.name == "ko-udp-recv") netNs += ns;
        if (tid == int(::getpid())) guiNs += ns;
        if (task.name.rfind("llvmpipe", 0) == 0) rasterNs += ns;
        if (task.name == koc::media::RgbPictureWorker::kThreadName) convertNs += ns;
    }
    const std::uint64_t groupedNs = decodeNs + drawNs + netNs;
    const std::uint64_t restNs = processNs > groupedNs ? processNs - groupedNs : 0;

    const auto handed = sim.handoffs();
    std::vector<std::uint64_t> totalUs, transportUs, decodeUs, toDrawUs, drawToSwapUs;
    std::size_t unmatched = 0;
    for (const Shown::Picture& p : shown.pictures) {
        const auto it = handed.find(p.timing.pts);
        const FrameTiming& t = p.timing;
        if (it == handed.end() || t.decodeStartUs < it->second || t.decodeDoneUs < t.decodeStartUs ||
            p.tookUs < t.decodeDoneUs || p.swapUs < p.tookUs) {
            ++unmatched;
            continue;
        }
        totalUs.push_back(p.swapUs - it->second);
        transportUs.push_back(t.decodeStartUs - it->second);
        decodeUs.push_back(t.decodeDoneUs - t.decodeStartUs);
        toDrawUs.push_back(p.tookUs - t.decodeDoneUs);
        drawToSwapUs.push_back(p.swapUs - p.tookUs);
    }

    const char* drawing = software ? "Qt Quick's software scene graph"
                          : choice == koc::SceneGraphChoice::Gpu ? "the RHI on a GPU"
                                                                 : "the RHI on the software rasteriser";
    std::printf("stream   1920x1080 %s at 60/s from ko-device-sim for %d s in the client's main window at %dx%d, drawn by %s; pictures through the %s\n",
                hevc ? "HEVC" : "H.264", seconds, windowSize.width(), windowSize.height(), drawing,
                !shared ? "image path" : forceShader ? "frame ring and the NV12 shader" : "frame ring");
    const double perSecond = double(shown.pictures.size()) / seconds;
    std::printf("frames   %zu shown (%.1f/s, goal 60/s) in %llu window frames, %zu without a matching hand-off\n",
                shown.pictures.size(), perSecond, static_cast<unsigned long long>(shown.swaps), unmatched);
    printPart("socket to screen", totalUs);
    printPart("  socket to decode start", transportUs);
    printPart("  decode", decodeUs);
    printPart("  decode end to drawing", toDrawUs);
    printPart("  drawing to swap", drawToSwapUs);
    const double n = double(std::max<std::size_t>(shown.pictures.size(), 1));
    const auto ms = [n](std::uint64_t ns) { return double(ns) / 1e6 / n; };
    std::printf("CPU per shown picture: decoding %.2f ms, drawing %.2f ms (GUI thread %.2f, rasteriser %.2f, converter %.2f), "
                "network and TLS %.2f ms, the rest %.2f ms; all %.2f ms (%.2f cores)\n",
                ms(decodeNs), ms(drawNs), ms(guiNs), ms(rasterNs), ms(convertNs), ms(netNs), ms(restNs), ms(processNs),
                double(processNs) / 1e9 / seconds);
    std::printf("GUI thread busy %.2f ms per shown picture\n", ms(guiNs));
    const double goalMs = windowSize == QSize(1920, 1080) ? 12.0 : windowSize == QSize(1080, 760) ? 8.0 : 0.0;
    double load[3] = {};
    if (getloadavg(load, 3) < 1) load[0] = load[1] = load[2] = -1;
    std::printf("goals: all threads %.2f ms per shown picture", ms(processNs));
    if (goalMs > 0) std::printf(" (goal <= %.0f ms)", goalMs);
    std::printf(", %.1f shown/s (goal 60), median socket to screen %.2f ms (goal < 20 ms); load average %.2f %.2f %.2f\n",
                perSecond, percentileMs(totalUs, 0.5), load[0], load[1], load[2]);
    return 0;
}
