/*
 * Builds one dual-screen session after another and offers ways to watch it. Static initialisation
 * picks the platform, SetUp registers the QML element, then startDevice must run before connect,
 * since it creates the device, the controller and the windows. From connect on, peer_ gives access
 * to the lines the client sent, which sent and waitSent filter, while waitPlaced, grabUntil and
 * pictureAt judge the windows themselves. endSession takes it all down, so that startDevice can be
 * called again in the same test.
 */
#include "controller/dual/dual_session.h"

#include <QtQml/qqmlextensionplugin.h>

#include <QDir>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QTimer>

#include <chrono>

// References the statically linked plugin, so that the linker keeps it and the documents' import
// of the module resolves.
Q_IMPORT_QML_PLUGIN(KoWinClientPlugin)

namespace koc::test {
namespace {

// Runs before the test main creates the application object, which keeps what is chosen here:
// the two screens, and Qt Quick's software renderer, so that a grab shows what was drawn.
const bool kTwoScreens = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" KOC_TEST_SCREENS_FILE);
    qputenv("QT_QUICK_BACKEND", "software");
    return true;
}();

// The main window as the session view has its picture: the video element bound to the
// controller's image and registered as the session's surface.
constexpr const char* kPrimaryWindow = R"(
    import QtQuick
    import KoWinClient
    Window {
        color: "black"
        VideoSurface {
            id: surface
            objectName: "primarySurface"
            anchors.fill: parent
            image: sessionViewModel.currentImage
            Component.onCompleted: sessionViewModel.setVideoSurface(surface)
        }
    }
)";

constexpr const char* kDualWindow = R"(
    import KoWinClient
    DualScreenWindow {}
)";

// The document is evaluated in the engine's root context, so the context properties it reads must
// be set before this call. Null when creation fails or the root object is no window; such an
// object is deleted here.
std::unique_ptr<QQuickWindow> createWindow(QQmlEngine& engine, const char* document) {
    QQmlComponent component(&engine);
    component.setData(document, QUrl());
    std::unique_ptr<QObject> object(component.create());
    EXPECT_TRUE(object) << component.errorString().toStdString();
    auto* window = qobject_cast<QQuickWindow*>(object.get());
    if (window) object.release();
    return std::unique_ptr<QQuickWindow>(window);
}

}  // namespace

std::string describe(QRgb p) {
    return "rgb(" + std::to_string(qRed(p)) + "," + std::to_string(qGreen(p)) + "," + std::to_string(qBlue(p)) + ")";
}

// Null when no screen has the name; the application owns the screen.
QScreen* DualSessionTest::screenNamed(const char* name) {
    for (QScreen* s : QGuiApplication::screens()) {
        if (s->name() == QLatin1String(name)) return s;
    }
    return nullptr;
}

void DualSessionTest::SetUp() {
    ASSERT_TRUE(kTwoScreens);
    ControllerTest::SetUp();
    ASSERT_TRUE(screenNamed("LEFT") && screenNamed("RIGHT")) << "needs the two-screen offscreen configuration";
    // As start-up does before loading the documents; once, as the module takes no more
    // types after its first use.
    static const int registered = qmlRegisterType<VideoSurfaceItem>("KoWinClient", 1, 0, "VideoSurface");
    // Registration gives -1 on failure. The static keeps the first result, so each later test
    // checks it again without registering twice.
    ASSERT_GE(registered, 0);
}

// Harmless after a test that ended its session itself, as resetting an empty pointer does nothing.
void DualSessionTest::TearDown() { endSession(); }

// A failed ASSERT only leaves this function, so the caller has to check for a fatal failure before
// it goes on.
void DualSessionTest::startDevice(sim::DualScreenOptions control) {
    udp_ = std::make_unique<sim::SimUdpService>(kCode);
    sim::SimDualDisplay::Config second;
    second.pairingCode = kCode;
    second.video.encoder.fps = 20;
    display2_ = std::make_shared<sim::SimDualDisplay>(second);
    ASSERT_TRUE(display2_->start());

    sim::SimDeviceConfig config;
    config.link.pairingCode = kCode;
    config.info.displays = {{1, "Main"}, {2, "Second", 2560, 1440, 1920, 0}};
    config.dualScreen = std::move(control);
    // Set after the move, so it replaces any media the caller's options carried.
    config.dualScreen.media = display2_;
    device_ = std::make_unique<sim::SimDevice>(config);
    sim::LiveVideoSource::Config main;
    main.encoder.width = 320;
    main.encoder.height = 240;
    main.encoder.fps = 20;
    video1_ = std::make_unique<sim::SimVideoService>(main);
    video1_->attach(device_->server());
    udp_->attach(device_->server(), *video1_);
    display2_->attach(device_->server(), udp_.get());
    ASSERT_TRUE(device_->start());
    ASSERT_EQ(udp_->endpoint().port(), device_->port());

    controller_ = makeController(&provider_);
    ASSERT_TRUE(controller_);
    // The watchdog's deadlines run on the steady clock; a short tick only makes it notice them sooner.
    auto* watchdog = controller_->findChild<QTimer*>(QStringLiteral("dualScreenWatchdogTimer"));
    ASSERT_TRUE(watchdog);
    watchdog->setInterval(50);

    engine_ = std::make_unique<QQmlEngine>();
    engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
    // The engine does not own the controller, which must therefore outlive it; the AppLocale below
    // is the engine's child and goes with it.
    engine_->rootContext()->setContextProperty(QStringLiteral("sessionViewModel"), controller_.get());
    engine_->rootContext()->setContextProperty(QStringLiteral("AppLocale"), new AppLocale(engine_.get()));
    primaryWindow_ = createWindow(*engine_, kPrimaryWindow);
    ASSERT_TRUE(primaryWindow_);
    primarySurface_ = primaryWindow_->findChild<VideoSurfaceItem*>(QStringLiteral("primarySurface"));
    dualWindow_ = createWindow(*engine_, kDualWindow);
    ASSERT_TRUE(dualWindow_);
    dualSurface_ = dualWindow_->findChild<VideoSurfaceItem*>(QStringLiteral("dualSurface"));
    ASSERT_TRUE(primarySurface_ && dualSurface_);
}

// Can be false although authentication succeeded, when the device reports no peer within the wait.
bool DualSessionTest::connect(bool dualScreen) {
    controller_->setDualScreenEnabled(dualScreen);
    if (!connectAndAuthenticate(*controller_, device_->port(), kCode, kWaitMs)) return false;
    peer_ = device_->waitForPeer(std::chrono::milliseconds(kWaitMs));
    return peer_ != nullptr;
}

void DualSessionTest::loseConnection() {
    device_->stop();
    // The outcome is dropped: after a timeout this returns all the same, so a test that depends on
    // the loss checks it itself.
    static_cast<void>(waitFor([this] { return !controller_->authenticated(); }));
}

void DualSessionTest::endSession() {
    // The documents go before the controller, as the engine does before it at exit.
    dualWindow_.reset();
    primaryWindow_.reset();
    engine_.reset();
    controller_.reset();
    peer_.reset();
    video1_.reset();
    device_.reset();
    display2_.reset();
    udp_.reset();
    primarySurface_ = dualSurface_ = nullptr;
}

// Keeps the order of sending, not that of `types`. A line with an empty payload gives
// "DUAL_STOP|"; a type listed twice yields its lines twice.
std::vector<std::string> DualSessionTest::sent(std::initializer_list<const char*> types) const {
    std::vector<std::string> out;
    if (!peer_) return out;
    for (const auto& line : peer_->lines()) {
        for (const char* type : types) {
            if (line.type == type) out.push_back(line.type + "|" + line.payload);
        }
    }
    return out;
}

// `count` is a total, not a number of new lines: to wait for a second DUAL_STOP, pass 2.
bool DualSessionTest::waitSent(std::initializer_list<const char*> types, std::size_t count) {
    return waitFor([&] { return sent(types).size() >= count; });
}

bool DualSessionTest::waitPlaced(const char* primaryScreen, const char* secondScreen) {
    auto on = [](QQuickWindow* w, const char* screen) {
        return w->isVisible() && w->visibility() == QWindow::FullScreen && w->screen()->name() == screen &&
               w->geometry() == w->screen()->geometry();
    };
    return waitFor([&] { return on(primaryWindow_.get(), primaryScreen) && on(dualWindow_.get(), secondScreen); });
}

// Grabs at least once and also returns the picture `pred` refused when time runs out, so the
// caller must test the result again.
QImage DualSessionTest::grabUntil(QQuickWindow& window, const std::function<bool(const QImage&)>& pred,
                                  int timeoutMs) {
    QImage last;
    static_cast<void>(QTest::qWaitFor(
        [&] {
            last = window.grabWindow();
            return pred(last);
        },
        timeoutMs));
    return last;
}

QRgb pictureAt(const QImage& grab, const VideoSurfaceItem& surface, double fx, double fy) {
    const QRectF drawn = surface.contentRect();
    const QPointF p = surface.mapToScene(drawn.topLeft() + QPointF(drawn.width() * fx, drawn.height() * fy));
    // For a surface at the scene's origin drawing at (0,60) sized 640x360, shares 0.5 and 0.5 give
    // pixel (320,240). A share of 1 gives x 640, already outside a grab 640 wide, hence 0.
    const QPoint pixel(static_cast<int>(p.x()), static_cast<int>(p.y()));
    return grab.rect().contains(pixel) ? grab.pixel(pixel) : 0;
}

void DualSessionTest::keep(const QImage& image, const QString& name) {
    QDir().mkpath(QStringLiteral(KOC_DUAL_ARTEFACTS));
    image.save(QStringLiteral(KOC_DUAL_ARTEFACTS "/") + name + QStringLiteral(".png"));
}

}  // namespace koc::test
