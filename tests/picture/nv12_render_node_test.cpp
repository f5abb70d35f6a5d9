// The NV12 node drawn in a real window: colour conversion against the standard matrices,
// the visible part of a padded surface, and the hand-over with the producer's keyed mutex.
#include "media/nv12_render_node.h"

#include <QQuickWindow>
#include <QSGRendererInterface>
#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

#include "media/nv12_colour.h"
#include "media/nv12_frame_sharer.h"
#include "media/video_surface_item.h"
#include "picture/nv12_fixture.h"
#include "picture/surface_window.h"

namespace koc::media {
namespace {

using test::Nv12Picture;
using test::SurfaceWindow;

// Expected colour of one NV12 sample, derived from the luma weights of the standard rather
// than from the program's table, so that a wrong coefficient or range shows up.
QColor expectedRgb(int colourId, int y, int u, int v) {
    const bool bt709 = colourId == kBt709Limited || colourId == kBt709Full;
    const bool full = colourId == kBt601Full || colourId == kBt709Full;
    const double kr = bt709 ? 0.2126 : 0.299;
    const double kb = bt709 ? 0.0722 : 0.114;
    const double kg = 1.0 - kr - kb;
    const double luma = full ? y / 255.0 : (y - 16) / 219.0;
    const double pb = full ? (u - 128) / 255.0 : (u - 128) / 224.0;
    const double pr = full ? (v - 128) / 255.0 : (v - 128) / 224.0;
    const double r = luma + 2 * (1 - kr) * pr;
    const double g = luma - 2 * (1 - kb) * kb / kg * pb - 2 * (1 - kr) * kr / kg * pr;
    const double b = luma + 2 * (1 - kb) * pb;
    auto to8 = [](double c) { return int(std::lround(std::clamp(c, 0.0, 1.0) * 255)); };
    return QColor(to8(r), to8(g), to8(b));
}

// Draws one shared picture with a chosen colour conversion: the node as the video surface
// drives it, minus the item's own choice of the default.
class ColourProbeItem : public QQuickItem {
public:
    ColourProbeItem() { setFlag(ItemHasContents, true); }
    Nv12FrameSharer::Publication publication;
    std::uint8_t colour = 0;

protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override {
        auto* node = static_cast<Nv12RenderNode*>(old);
        if (node == nullptr) {
            node = new Nv12RenderNode(window());
            activateRenderNode(node);
        }
        node->rhi = static_cast<QRhi*>(
            window()->rendererInterface()->getResource(window(), QSGRendererInterface::RhiResource));
        node->sharedHandle = publication.sharedHandle;
        node->frameKey = publication.frameKey;
        node->textureWidth = publication.textureWidth;
        node->textureHeight = publication.textureHeight;
        node->visibleWidth = publication.visibleWidth;
        node->visibleHeight = publication.visibleHeight;
        node->colourDefault = colour;
        node->contentRect = boundingRect();
        node->targetSize = window()->size();
        node->render();
        return node;
    }
};

TEST(Nv12RenderNode, ConvertsWithTheStandardMatricesAndRanges) {
    KOC_REQUIRE_TEST_DISPLAY();
    SurfaceWindow win({160, 120});
    ColourProbeItem probe;
    win.place(probe);
    ASSERT_TRUE(win.show());

    struct Sample {
        int y, u, v;
    };
    const Sample samples[] = {{120, 100, 170}, {180, 150, 110}, {60, 140, 140}, {128, 90, 190}};
    const char* names[4] = {"bt601_limited", "bt601_full", "bt709_limited", "bt709_full"};
    Nv12FrameSharer sharer;
    sharer.configure(3);
    for (int id = 0; id < 4; ++id) {
        for (const Sample& s : samples) {
            const Nv12Picture picture = Nv12Picture::solid(64, 48, std::uint8_t(s.y), std::uint8_t(s.u),
                                                           std::uint8_t(s.v));
            ASSERT_EQ(sharer.publish(picture.frame()), Nv12FrameSharer::kPublished);
            probe.publication = sharer.lastPublication();
            probe.colour = std::uint8_t(id);
            probe.update();
            const QColor expected = expectedRgb(id, s.y, s.u, s.v);
            const QImage shot = win.grabUntil([&](const QImage& g) { return test::near(g.pixel(80, 60), expected); });
            EXPECT_TRUE(test::near(shot.pixel(80, 60), expected))
                << nv12ColourParams(id).name << " yuv " << s.y << "," << s.u << "," << s.v << " drew "
                << test::describe(shot.pixel(80, 60)) << " expected " << test::describe(expected.rgb());
            if (&s == &samples[0]) SurfaceWindow::keep(shot, QString("colour_") + names[id]);
        }
    }
}

TEST(Nv12RenderNode, ShowsOnlyTheVisiblePartOfAPaddedSurface) {
    KOC_REQUIRE_TEST_DISPLAY();
    // 100x50 lives in a 112x64 surface whose padding is zero (a dark green once converted):
    // neither the wrong texture extent nor linear filtering at the edges may show it.
    SurfaceWindow win({320, 160});
    VideoSurfaceItem item;
    win.place(item);
    ASSERT_TRUE(win.show());
    Nv12FrameSharer sharer;
    sharer.configure(5);
    const Nv12Picture picture = Nv12Picture::solid(100, 50, 180, 150, 110);
    ASSERT_EQ(sharer.publish(picture.frame()), Nv12FrameSharer::kPublished);
    const auto& pub = sharer.lastPublication();
    ASSERT_EQ(pub.textureWidth, 112);
    ASSERT_EQ(pub.textureHeight, 64);
    item.setGpuFrame(quintptr(pub.sharedHandle), pub.textureWidth, pub.textureHeight, pub.visibleWidth,
                     pub.visibleHeight, pub.frameKey);
    const QColor expected = expectedRgb(kBt601Limited, 180, 150, 110);
    const QImage shot = win.grabUntil([&](const QImage& g) { return test::near(g.pixel(160, 80), expected); });
    SurfaceWindow::keep(shot, "padded_surface");
    const QPoint probes[] = {{160, 80}, {0, 0}, {319, 0}, {0, 159}, {319, 159}, {160, 159}, {319, 80}};
    for (QPoint p : probes) {
        EXPECT_TRUE(test::near(shot.pixel(p), expected, 4))
            << p.x() << "," << p.y() << " drew " << test::describe(shot.pixel(p));
    }
}

}  // namespace
}  // namespace koc::media
