#pragma once
// The real client's session inside a benchmark process: the session controller on settings of
// its own (a temporary home, so that no benchmark reads or writes the user's), the video
// element declared as the session view declares it (its image bound to currentImage,
// registered with setVideoSurface) in a full-HD window, and the device simulator streaming
// to it over loopback TLS.
//
// Thread affinity: everything here is created and driven on the GUI thread; the simulator's
// pacing thread only calls the hand-off observer it was given.

#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "device-sim/sim_device.h"
#include "device-sim/video/sim_video_service.h"
#include "media/remote_frame_provider.h"
#include "media/scene_graph_environment.h"
#include "media/video_surface_item.h"
#include "ui/qt/sessionviewmodel.h"

namespace koc::bench {

// Runs the GUI thread's event loop for `ms`, as the program's own loop runs it. (QTest::qWait
// sleeps up to 10 ms between its passes over the events, which would stand between every
// picture and its drawing.)
inline void runEventLoopFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// Points HOME and the XDG folders at a temporary directory for the life of the process.
// Create it before the application object.
class BenchHome {
public:
    BenchHome() {
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
            ::setenv(name, dir_.path().toLocal8Bit().constData(), 1);
        // The client's own window drawing (update timer, no depth or stencil buffer).
        koc::media::setSceneGraphEnvironment();
    }

private:
    QTemporaryDir dir_;
};

// The simulated device streaming the moving picture to the first client.
class BenchDevice {
public:
    static constexpr const char* kPairingCode = "24681357";

    BenchDevice(int width, int height, int fps, bool hevc,
                std::function<void(const sim::EncodedAccessUnit&, std::uint64_t handedUs)> onHanded = {}) {
        sim::SimDeviceConfig config;
        config.link.pairingCode = kPairingCode;
        device_ = std::make_unique<sim::SimDevice>(config);
        sim::LiveVideoSource::Config video;
        video.encoder.codec = hevc ? sim::SimCodec::Hevc : sim::SimCodec::H264;
        video.encoder.width = width;
        video.encoder.height = height;
        video.encoder.fps = fps;
        video.encoder.sliceThreads = 4;  // keeps up with full HD at 60, as a device's encoder does
        video.onHanded = std::move(onHanded);
        video_ = std::make_unique<sim::SimVideoService>(video);
        video_->attach(device_->server());
        started_ = device_->start();
    }

    bool started() const { return started_; }
    std::uint16_t port() const { return device_->port(); }
    // The live stream to the first client, once it streams; null on time-out.
    std::shared_ptr<sim::LiveVideoSource> stream() {
        const auto peer = device_->waitForPeer(std::chrono::seconds(10));
        return peer ? video_->waitForSource(peer->id(), std::chrono::seconds(10)) : nullptr;
    }

private:
    std::unique_ptr<sim::SimDevice> device_;
    std::unique_ptr<sim::SimVideoService> video_;
    bool started_ = false;
};

// The client: controller, frame provider and the session view's video element in a window.
class BenchClient {
public:
    explicit BenchClient(QSize windowSize = {1920, 1080}) {
        qmlRegisterType<VideoSurfaceItem>("KoWinClient", 1, 0, "VideoSurface");
        controller_ = createSessionViewModel(&provider_, sessionViewModelLayoutToken());
        if (!controller_) return;
        engine_.rootContext()->setContextProperty(QStringLiteral("sessionViewModel"), controller_.get());
        QQmlComponent component(&engine_);
        component.setData(R"(
            import QtQuick
            import KoWinClient 1.0
            VideoSurface {
                id: surface
                image: sessionViewModel.currentImage
                Component.onCompleted: sessionViewModel.setVideoSurface(surface)
            }
        )",
                          QUrl());
        surface_.reset(qobject_cast<VideoSurfaceItem*>(component.create()));
        if (!surface_) {
            std::fprintf(stderr, "bench: %s\n", component.errorString().toLocal8Bit().constData());
            return;
        }
        window_.setColor(Qt::black);
        window_.resize(windowSize);
        surface_->setParentItem(window_.contentItem());
        surface_->setSize(windowSize);
        window_.show();
        ready_ = QTest::qWaitForWindowExposed(&window_, 10000);
    }
    ~BenchClient() {
        // The item goes first, as it does when the QML engine is destroyed before the
        // controller at exit.
        surface_.reset();
        controller_.reset();
    }

    bool ready() const { return ready_; }
    SessionViewModel& controller() { return *controller_; }
    VideoSurfaceItem& surface() { return *surface_; }
    QQuickWindow& window() { return window_; }
    RemoteFrameProvider& provider() { return provider_; }

    // Connects and waits for the first picture on screen.
    bool connectTo(std::uint16_t port, const char* code) {
        controller_->setHost(QStringLiteral("127.0.0.1"));
        controller_->setPort(QString::number(port));
        controller_->setPairingCode(QString::fromLatin1(code));
        controller_->connectToServer();
        return QTest::qWaitFor([this] { return controller_->videoFrameReady(); }, 20000);
    }

private:
    RemoteFrameProvider provider_;
    std::unique_ptr<SessionViewModel> controller_;
    QQmlEngine engine_;
    QQuickWindow window_;
    std::unique_ptr<VideoSurfaceItem> surface_;
    bool ready_ = false;
};

}  // namespace koc::bench
