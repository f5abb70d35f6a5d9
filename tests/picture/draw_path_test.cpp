// The two ways a video surface draws shared pictures: which one a renderer gets, that the
// choice is logged once per process, and that a decoded picture converted on the CPU shows
// the colours the NV12 shader gives it.
#include "media/video_draw_path.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTest>
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "device-sim/video/sim_video_encoder.h"
#include "media/ffmpeg_decoder.h"
#include "media/video_surface_item.h"
#include "picture/nv12_fixture.h"
#include "picture/shared_picture_window.h"
#include "picture/surface_window.h"
#include "support/child_process.h"

namespace koc::media {
namespace {

using test::Nv12Picture;
using test::SharedPictureWindow;
using test::SurfaceWindow;

TEST(DrawPath, SoftwareRasterisersAreKnownByNameOrDeviceType) {
    struct Row {
        const char* renderer;
        bool cpuDevice;
        bool software;
    };
    const Row rows[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", false, true},
        {"Mesa/X.org llvmpipe (LLVM 15.0.6, 256 bits) 4.5 (Compatibility Profile) Mesa 22.3.6", false, true},
        {"softpipe", false, true},
        {"LLVMPIPE", false, true},
        {"lavapipe", true, true},  // a Vulkan CPU device
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false, false},
        {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49)", false, false},
        {"", false, false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(isSoftwareRasteriser(r.renderer, r.cpuDevice), r.software) << r.renderer;
    }
}

// The 12th picture of the simulator's moving picture at 640x360 (red block, bright bar and
// counter strip over a grey field: sharp luma and chroma edges), encoded with libx264 and
// decoded with the client's decoder.
Nv12Picture decodedPicture() {
    sim::SimVideoEncoder::Config config;
    config.width = 640;
    config.height = 360;
    std::string error;
    const auto clip = sim::encodeClip(config, 12, &error);
    EXPECT_EQ(clip.size(), 12u) << error;
    std::vector<Nv12Picture> pictures;
    auto decoder = makeFFmpegDecoder();
    EXPECT_EQ(decoder->open(nullptr, true, kCodecH264), 0);
    decoder->setFrameCallback([&](const DecodedFrame& f) { pictures.push_back(Nv12Picture::copyOf(f)); });
    for (const auto& unit : clip) EXPECT_GE(decoder->decode(unit.data.data(), unit.data.size(), 0), 0);
    return pictures.empty() ? Nv12Picture{} : pictures.back();
}

// The window's picture once the item shows `picture` along `path` (none: the one the window's
// scene graph gets): grabbed when no pixel of
// the magenta background is left where the picture goes.
QImage drawnAlong(std::optional<VideoDrawPath> path, const Nv12Picture& picture, bool threePlanes, QSize window) {
    SharedPictureWindow shared(window);
    shared.window.window().setColor(Qt::magenta);
    shared.item.forcedDrawPath = path;
    if (!shared.show(picture, threePlanes)) return {};
    const QRect inside = shared.item.contentRect().toAlignedRect().adjusted(1, 1, -1, -1);
    return shared.window.grabUntil([&](const QImage& g) {
        for (QPoint p : {inside.topLeft(), inside.topRight(), inside.bottomLeft(), inside.bottomRight(), inside.center()})
            if (g.pixel(p) == qRgb(255, 0, 255)) return false;
        return true;
    });
}

// Runs in a child whose scene graph is Qt Quick's software one: draws the decoded picture in
// the window the parent names (KOC_DRAW_WINDOW, WxH; KOC_DRAW_THREE_PLANES=1 for the
// decoder's own layout) and saves what the window shows to KOC_DRAW_SHOT.
TEST(DrawPath, DISABLED_SoftwareSceneGraphChild) {
    int w = 0, h = 0;
    ASSERT_EQ(std::sscanf(qgetenv("KOC_DRAW_WINDOW").constData(), "%dx%d", &w, &h), 2);
    const QImage shot = drawnAlong(std::nullopt, decodedPicture(), qgetenv("KOC_DRAW_THREE_PLANES") == "1", {w, h});
    ASSERT_FALSE(shot.isNull());
    ASSERT_TRUE(shot.save(QString::fromLocal8Bit(qgetenv("KOC_DRAW_SHOT"))));
}

QImage drawnBySoftwareSceneGraph(bool threePlanes, QSize window) {
    const QString path = QDir::temp().filePath(QStringLiteral("koc-draw-%1.png").arg(QCoreApplication::applicationPid()));
    const auto child = test::runTestInChild(
        QStringLiteral("DrawPath.DISABLED_SoftwareSceneGraphChild"),
        {QStringLiteral("QT_QUICK_BACKEND=software"), QStringLiteral("KOC_DRAW_SHOT=") + path,
         QStringLiteral("KOC_DRAW_WINDOW=%1x%2").arg(window.width()).arg(window.height()),
         QStringLiteral("KOC_DRAW_THREE_PLANES=") + (threePlanes ? "1" : "0")});
    EXPECT_TRUE(child.finished && child.exitCode == 0) << child.output.constData();
    QImage shot(path);
    QFile::remove(path);
    return shot.convertToFormat(QImage::Format_RGB32);
}

int largestChannelDifference(QRgb a, QRgb b) {
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
}

TEST(DrawPath, ADecodedPictureConvertedOnTheCpuShowsTheShadersColours) {
    KOC_REQUIRE_TEST_DISPLAY();
    const Nv12Picture picture = decodedPicture();
    ASSERT_EQ(picture.width, 640);
    // The CPU's conversion is drawn through the RHI (CpuRgb) and painted by the software scene
    // graph, in the same place at the same size as the shader draws it. One to one, every
    // pixel takes its own luma sample and the chroma sample covering it on
    // all paths: they may differ only by the rounding of the two conversions. Scaled down
    // (by 0.84, as into the client's default window), the two filters weigh the samples
    // around a sharp edge differently, so a few pixels along the edges differ; the colours
    // of everything else may not.
    struct Row {
        const char* name;
        bool threePlanes;  // the decoder's own layout (U and V planes), or NV12
        QSize window;
        int tolerance;        // largest channel difference allowed at a pixel...
        double shareAllowed;  // ...but at this share of the pixels
        double meanAllowed;   // mean of the largest channel differences
    };
    const Row rows[] = {{"one_to_one", true, {640, 360}, 3, 0.0, 1.0},
                        {"one_to_one_nv12", false, {640, 360}, 3, 0.0, 1.0},
                        {"scaled", true, {540, 380}, 6, 0.03, 2.0},
                        // An odd number of rows shown: converted with a spare row after the last.
                        {"scaled_odd_height", true, {540, 303}, 6, 0.03, 2.0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const QImage shader = drawnAlong(VideoDrawPath::Nv12Shader, picture, r.threePlanes, r.window);
        ASSERT_FALSE(shader.isNull());
        SurfaceWindow::keep(shader, QString("decoded_%1_shader").arg(r.name));
        const QImage rhiCpu = drawnAlong(VideoDrawPath::CpuRgb, picture, r.threePlanes, r.window);
        const QImage painted = drawnBySoftwareSceneGraph(r.threePlanes, r.window);
        for (const auto& [cpu, path] : {std::pair{rhiCpu, "cpu"}, std::pair{painted, "software"}}) {
        SCOPED_TRACE(path);
        ASSERT_EQ(shader.size(), cpu.size());
        SurfaceWindow::keep(cpu, QString("decoded_%1_%2").arg(r.name, path));
        int worst = 0;
        QPoint worstAt;
        double total = 0, beyond = 0, worstRowMean = 0;
        int worstRow = 0;
        for (int y = 0; y < shader.height(); ++y) {
            double row = 0;
            for (int x = 0; x < shader.width(); ++x) {
                const int d = largestChannelDifference(shader.pixel(x, y), cpu.pixel(x, y));
                row += d;
                if (d > r.tolerance) ++beyond;
                if (d > worst) worst = d, worstAt = QPoint(x, y);
            }
            total += row;
            if (row / shader.width() > worstRowMean) worstRowMean = row / shader.width(), worstRow = y;
        }
        // A row drawn wrong or left out (the magenta background, say) stands out on its own;
        // scaled, the rows along a sharp edge differ by up to about 15 on average.
        EXPECT_LE(worstRowMean, 32.0) << "row " << worstRow;
        const double pixels = double(shader.width()) * shader.height();
        EXPECT_LE(beyond / pixels, r.shareAllowed)
            << "worst at " << worstAt.x() << "," << worstAt.y() << ": the shader drew "
            << test::describe(shader.pixel(worstAt)) << ", the CPU " << test::describe(cpu.pixel(worstAt));
        EXPECT_LE(total / pixels, r.meanAllowed);
        }
    }
}

// Runs in a child: two windows draw shared pictures, each through its own node.
TEST(DrawPath, DISABLED_TwoWindowsChild) {
    SharedPictureWindow first({160, 120});
    SharedPictureWindow second({120, 90});
    const Nv12Picture red = Nv12Picture::solid(64, 48, 81, 90, 240);
    ASSERT_TRUE(first.show(red));
    ASSERT_TRUE(second.show(red));
    const auto reddish = [](const QImage& g) { return qRed(g.pixel(g.width() / 2, g.height() / 2)) > 200; };
    EXPECT_TRUE(reddish(first.window.grabUntil(reddish)));
    EXPECT_TRUE(reddish(second.window.grabUntil(reddish)));
}

TEST(DrawPath, ThePathChosenIsLoggedOncePerProcess) {
    KOC_REQUIRE_TEST_DISPLAY();
    struct Row {
        const char* environment;
        const char* renderer;  // what the line names
        const char* how;
    };
    // The test display is Xvfb, whose OpenGL is Mesa's software rasteriser.
    const Row rows[] = {{"QT_QUICK_BACKEND", "llvmpipe", "as RGB converted on the CPU, one texel per pixel"},
                        {"QT_QUICK_BACKEND=software", "software scene graph", "off the GUI thread, painted one pixel per pixel"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.environment);
        const auto child = test::runTestInChild(QStringLiteral("DrawPath.DISABLED_TwoWindowsChild"),
                                                {QString::fromLatin1(r.environment)});
        ASSERT_TRUE(child.finished) << child.output.constData();
        ASSERT_EQ(child.exitCode, 0) << child.output.constData();
        const QByteArray line = "[VideoSurface] video drawn ";
        ASSERT_EQ(child.output.count(line), 1) << child.output.constData();
        const qsizetype at = child.output.indexOf(line);
        const QByteArray logged = child.output.mid(at, child.output.indexOf('\n', at) - at);
        EXPECT_TRUE(logged.contains(r.renderer)) << logged.constData();
        EXPECT_TRUE(logged.contains(r.how)) << logged.constData();
    }
}

}  // namespace
}  // namespace koc::media
