// The device's picture as the user sees it: the controller connected to the simulator over
// loopback TLS, the video element declared in QML as the session view declares it (its image
// bound to currentImage, registered with setVideoSurface), drawn in a real window and grabbed.
// The decoded (software) pictures reach it through the frame ring and the item's NV12 node,
// the path they take wherever the scene graph draws that node; the shared-frame path of the
// controller's sink is also driven with hardware pictures.
#include "controller/controller_fixture.h"
#include "controller/streaming_device.h"
#include "picture/nv12_fixture.h"
#include "picture/surface_window.h"

#include "device-sim/sim_device.h"
#include "device-sim/video/synthetic_picture.h"
#include "media/remote_frame_provider.h"
#include "media/shared_picture_slot.h"
#include "media/surface_presenter.h"
#include "media/video_surface_item.h"
#include "controller/presentation/pipeline_adapters.h"
#include "controller/presentation/presentation_feature.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <thread>

namespace {

using koc::test::ControllerTest;
using koc::test::Nv12Picture;
using koc::test::StreamingDevice;
using koc::test::SurfaceWindow;

constexpr int kWaitMs = 20000;

bool reddish(QRgb p) { return qRed(p) > 200 && qGreen(p) < 60 && qBlue(p) < 60; }
bool bluish(QRgb p) { return qBlue(p) > 200 && qRed(p) < 60 && qGreen(p) < 60; }
bool black(QRgb p) { return qRed(p) < 12 && qGreen(p) < 12 && qBlue(p) < 12; }

// A 4:3 picture in a 2:1 window: the picture fills the middle 320 pixels, black beside it.
// The samples inside reach the top and bottom rows, where padding would show.
constexpr QSize kWindow{480, 240};
const QPoint kInside[] = {{240, 120}, {90, 0}, {390, 239}};
const QPoint kBeside[] = {{30, 120}, {450, 120}};

bool picture(const QImage& shot, bool (*colour)(QRgb)) {
    for (QPoint p : kInside) {
        if (!colour(shot.pixel(p))) return false;
    }
    for (QPoint p : kBeside) {
        if (!black(shot.pixel(p))) return false;
    }
    return true;
}

bool empty(const QImage& shot) {
    for (QPoint p : kInside) {
        if (!black(shot.pixel(p))) return false;
    }
    return true;
}

std::string describeShot(const QImage& shot) {
    std::string s;
    for (QPoint p : kInside) s += koc::test::describe(shot.pixel(p)) + " ";
    return s;
}

class SessionPictureWindowTest : public ControllerTest {
protected:
    void SetUp() override {
        KOC_REQUIRE_TEST_DISPLAY();
        ControllerTest::SetUp();
        // main registers the element the same way before loading the documents.
        qmlRegisterType<VideoSurfaceItem>("KoWinClient", 1, 0, "VideoSurface");
        controller = makeController(&provider);
        ASSERT_TRUE(controller);
        presenter = controller->findChild<koc::media::SurfacePresenter*>();
        ASSERT_NE(presenter, nullptr);
        engine.rootContext()->setContextProperty(QStringLiteral("sessionViewModel"), controller.get());
        QQmlComponent component(&engine);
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
        surface.reset(qobject_cast<VideoSurfaceItem*>(component.create()));
        ASSERT_TRUE(surface) << component.errorString().toStdString();
        window.place(*surface);
        ASSERT_TRUE(window.show());
    }

    void TearDown() override {
        // The item goes first, as it does when the QML engine is destroyed before the
        // controller at exit.
        surface.reset();
        controller.reset();
    }

    void connectTo(std::uint16_t port, const char* code) {
        controller->setHost(QStringLiteral("127.0.0.1"));
        controller->setPort(QString::number(port));
        controller->setPairingCode(QString::fromLatin1(code));
        controller->connectToServer();
    }

    RemoteFrameProvider provider;
    QQmlEngine engine;
    SurfaceWindow window{kWindow};
    std::unique_ptr<SessionViewModel> controller;
    koc::media::SurfacePresenter* presenter = nullptr;
    std::unique_ptr<VideoSurfaceItem> surface;
};

TEST_F(SessionPictureWindowTest, TheDevicesRedThenBluePictureIsShownAndADisplayChangeEmptiesIt) {
    StreamingDevice device;
    ASSERT_TRUE(device.started());
    connectTo(device.port(), StreamingDevice::kPairingCode);
    const auto stream = device.stream();
    const auto peer = device.peer();
    ASSERT_TRUE(stream && peer) << controller->statusText().toStdString();

    stream->setSolidColour(koc::sim::kReferenceRed);
    QImage shot = window.grabUntil([](const QImage& g) { return picture(g, reddish); }, kWaitMs);
    SurfaceWindow::keep(shot, "device_red");
    ASSERT_TRUE(picture(shot, reddish)) << describeShot(shot);
    EXPECT_TRUE(controller->videoFrameReady());
    EXPECT_EQ(controller->frameWidth(), 320);
    EXPECT_EQ(controller->frameHeight(), 240);
    // Through the NV12 node: the first pictures may come as images before the item has
    // reported what it draws; from then on none is converted, and the last image is let go.
    EXPECT_TRUE(QTest::qWaitFor([&] { return surface->gpuMode() && provider.currentImage().isNull(); }, kWaitMs));

    stream->setSolidColour(koc::sim::kReferenceBlue);
    shot = window.grabUntil([](const QImage& g) { return picture(g, bluish); }, kWaitMs);
    SurfaceWindow::keep(shot, "device_blue");
    ASSERT_TRUE(picture(shot, bluish)) << describeShot(shot);
    EXPECT_TRUE(surface->gpuMode());
    EXPECT_TRUE(provider.currentImage().isNull());

    // The device stops streaming and reports another display: the old picture must go.
    stream->stop();
    QSignalSpy ready(controller.get(), &SessionViewModel::videoFrameReadyChanged);
    peer->sendLine("DISPLAY_CHANGED", R"({"ok":true,"id":1,"width":320,"height":240})");
    ASSERT_TRUE(QTest::qWaitFor([&] { return ready.count() == 1; }, kWaitMs));
    EXPECT_FALSE(controller->videoFrameReady());
    EXPECT_TRUE(controller->currentImage().isNull());
    shot = window.grabUntil(empty, kWaitMs);
    SurfaceWindow::keep(shot, "display_cleared");
    EXPECT_TRUE(empty(shot)) << describeShot(shot);
    EXPECT_FALSE(controller->frameInfoReady());
}

// An HD stream is shown with the BT.709 matrix: each colour is sent as BT.709 codes it, and
// BT.601 would be off by 7 to 13 levels in red or green.
TEST_F(SessionPictureWindowTest, AnHdStreamsColoursAreShownWithTheHdMatrix) {
    koc::test::StreamingDeviceOptions options;
    options.videoWidth = 1280;
    options.videoHeight = 720;
    StreamingDevice device(options);
    ASSERT_TRUE(device.started());
    connectTo(device.port(), StreamingDevice::kPairingCode);
    const auto stream = device.stream();
    ASSERT_TRUE(stream) << controller->statusText().toStdString();

    struct Row {
        const char* name;
        koc::sim::YuvColour yuv;
        QColor rgb;
    } rows[] = {{"hd_orange", {134, 82, 180}, QColor(230, 120, 40)},
                {"hd_teal", {130, 145, 70}, QColor(30, 160, 170)}};
    // The 16:9 picture fills the window's height; its middle and a point near its top.
    const QPoint samples[] = {{240, 120}, {240, 8}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        stream->setSolidColour(row.yuv);
        const auto shown = [&](const QImage& g) {
            for (QPoint p : samples) {
                if (!koc::test::near(g.pixel(p), row.rgb, 6)) return false;
            }
            return true;
        };
        const QImage shot = window.grabUntil(shown, kWaitMs);
        SurfaceWindow::keep(shot, QString::fromLatin1(row.name));
        EXPECT_TRUE(shown(shot)) << koc::test::describe(shot.pixel(samples[0])) << " "
                                 << koc::test::describe(shot.pixel(samples[1]));
        EXPECT_TRUE(surface->gpuMode());
    }
}

TEST_F(SessionPictureWindowTest, SharedPicturesAreDrawnAndANewConnectionEmptiesThem) {
    // The item, drawn through the scene graph, reports that it draws shared frames; the
    // decoding device is taken to sit on the same adapter (this build has none of its own).
    ASSERT_TRUE(QTest::qWaitFor([&] { return presenter->surfaceSupportsSharedFrames(); }, kWaitMs));
    presenter->setDecoderAdapterId(presenter->surfaceAdapterId());
    ASSERT_TRUE(presenter->gpuPathReady());

    auto* presentation = controller->findChild<koc::controller::PresentationFeature*>();
    ASSERT_NE(presentation, nullptr);
    koc::controller::PipelineFrameSink sink(*presentation);
    const auto deliver = [&](const Nv12Picture& picture) {
        koc::DecodedFrame frame = picture.frame();
        frame.isHardware = true;
        bool shared = false;
        std::thread([&] { shared = sink.deliverFrame(frame, 0); }).join();
        return shared;
    };
    // 4:3 like the device's picture, and not a multiple of the ring's 16-row alignment, so
    // the padded texture rows would show at the bottom if they were drawn.
    const Nv12Picture red = Nv12Picture::solid(320, 236, 81, 90, 240);
    const Nv12Picture blue = Nv12Picture::solid(320, 236, 41, 240, 110);

    ASSERT_TRUE(deliver(red));
    QImage shot = window.grabUntil([](const QImage& g) { return picture(g, reddish); }, kWaitMs);
    SurfaceWindow::keep(shot, "shared_red");
    ASSERT_TRUE(picture(shot, reddish)) << describeShot(shot);
    EXPECT_TRUE(surface->gpuMode());
    EXPECT_TRUE(controller->videoFrameReady());

    ASSERT_TRUE(deliver(blue));
    shot = window.grabUntil([](const QImage& g) { return picture(g, bluish); }, kWaitMs);
    SurfaceWindow::keep(shot, "shared_blue");
    ASSERT_TRUE(picture(shot, bluish)) << describeShot(shot);
    EXPECT_TRUE(provider.currentImage().isNull()) << "nothing was converted on the CPU";

    // Presentation is measured: the node took the pictures, a swap stamped them.
    ASSERT_TRUE(QTest::qWaitFor([&] { return presenter->stats().presented >= 1; }, kWaitMs));
    EXPECT_EQ(presenter->stats().lastPresentedKey, surface->frameKey());

    // A new connection clears the display before anything of it arrives.
    koc::sim::SimDeviceConfig config;
    config.link.pairingCode = "97531864";
    koc::sim::SimDevice quietDevice(config);
    ASSERT_TRUE(quietDevice.start());
    connectTo(quietDevice.port(), "97531864");
    EXPECT_FALSE(surface->gpuMode());
    EXPECT_FALSE(controller->videoFrameReady());
    shot = window.grabUntil(empty, kWaitMs);
    SurfaceWindow::keep(shot, "shared_cleared");
    EXPECT_TRUE(empty(shot)) << describeShot(shot);
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->authenticated(); }, kWaitMs))
        << controller->statusText().toStdString();
}

}  // namespace
