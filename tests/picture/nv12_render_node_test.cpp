// The NV12 node drawn in a real window: colour conversion against the standard matrices,
// the visible part of a padded surface, the hand-over with the producer's keyed mutex, and
// the cache of opened shared textures across evictions and epochs.
#include "media/nv12_render_node.h"

#include <QQuickWindow>
#include <QSGRendererInterface>
#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

#include "media/nv12_colour.h"
#include "media/nv12_frame_sharer.h"
#include "media/shared_picture_slot.h"
#include "media/video_surface_item.h"
#include "picture/nv12_fixture.h"
#include "picture/shared_picture_window.h"
#include "picture/surface_window.h"

namespace koc::media {
namespace {

using test::Nv12Picture;
using test::SharedPictureWindow;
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

// Draws one shared picture through a bare node, as the video surface drives it, with the
// colour conversion and the surface epoch chosen by the test instead of the item.
class NodeProbeItem : public QQuickItem {
public:
    NodeProbeItem() { setFlag(ItemHasContents, true); }
    Nv12FrameSharer::Publication publication;
    std::uint8_t colour = 0;
    std::uint32_t epoch = 0;
    VideoDrawPath path = VideoDrawPath::Nv12Shader;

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
        node->epoch = epoch;
        node->contentRect = boundingRect();
        node->drawPath = path;
        node->drawnSize = boundingRect().size().toSize();
        node->targetSize = window()->size();
        node->render();
        return node;
    }
};

// A window that the probe item fills.
struct ProbeWindow {
    explicit ProbeWindow(QSize size) : win(size) { win.place(probe); }
    SurfaceWindow win;
    NodeProbeItem probe;
};

TEST(Nv12RenderNode, ConvertsWithTheStandardMatricesAndRanges) {
    KOC_REQUIRE_TEST_DISPLAY();
    ProbeWindow shown({160, 120});
    SurfaceWindow& win = shown.win;
    NodeProbeItem& probe = shown.probe;
    ASSERT_TRUE(win.show());

    struct Sample {
        int y, u, v;
    };
    const Sample samples[] = {{120, 100, 170}, {180, 150, 110}, {60, 140, 140}, {128, 90, 190}};
    const char* names[4] = {"bt601_limited", "bt601_full", "bt709_limited", "bt709_full"};
    Nv12FrameSharer sharer;
    sharer.configure(3);
    // Both layouts a decoder hands out, interleaved chroma (NV12) and U and V planes, along
    // both drawing paths.
    struct Way {
        const char* name;
        bool threePlanes;
        VideoDrawPath path;
    };
    const Way ways[] = {{"NV12 in the shader", false, VideoDrawPath::Nv12Shader},
                        {"three planes in the shader", true, VideoDrawPath::Nv12Shader},
                        {"NV12 on the CPU", false, VideoDrawPath::CpuRgb},
                        {"three planes on the CPU", true, VideoDrawPath::CpuRgb}};
    for (const Way& way : ways) for (int id = 0; id < 4; ++id) {
        probe.path = way.path;
        for (const Sample& s : samples) {
            SCOPED_TRACE(way.name);
            const Nv12Picture picture = Nv12Picture::solid(64, 48, std::uint8_t(s.y), std::uint8_t(s.u),
                                                           std::uint8_t(s.v));
            ASSERT_EQ(sharer.publish(picture.frame(way.threePlanes)), Nv12FrameSharer::kPublished);
            probe.publication = sharer.lastPublication();
            probe.colour = std::uint8_t(id);
            probe.update();
            const QColor expected = expectedRgb(id, s.y, s.u, s.v);
            const QImage shot = win.grabUntil([&](const QImage& g) { return test::near(g.pixel(80, 60), expected); });
            EXPECT_TRUE(test::near(shot.pixel(80, 60), expected))
                << nv12ColourParams(id).name << " yuv " << s.y << "," << s.u << "," << s.v << " drew "
                << test::describe(shot.pixel(80, 60)) << " expected " << test::describe(expected.rgb());
            if (&s == &samples[0] && &way == &ways[0]) SurfaceWindow::keep(shot, QString("colour_") + names[id]);
        }
    }
}

TEST(Nv12RenderNode, ShowsOnlyTheVisiblePartOfAPaddedSurface) {
    KOC_REQUIRE_TEST_DISPLAY();
    // 100x50 (NV12) and 101x51 (three planes, odd chroma) live in a 112x64 surface whose
    // padding is never uploaded: neither the wrong texture extent nor linear filtering at the
    // edges may show it.
    struct Row {
        int width, height;
        bool threePlanes;
    };
    for (const Row row : {Row{100, 50, false}, Row{101, 51, true}}) {
        SCOPED_TRACE(row.threePlanes ? "three planes" : "NV12");
        const int w = row.width * 3, h = row.height * 3;  // the picture fills the window
        SharedPictureWindow shared({w, h}, 5);
        ASSERT_TRUE(shared.show(Nv12Picture::solid(row.width, row.height, 180, 150, 110), row.threePlanes));
        ASSERT_EQ(shared.sharer.lastPublication().textureWidth, 112);
        ASSERT_EQ(shared.sharer.lastPublication().textureHeight, 64);
        const QColor expected = expectedRgb(kBt601Limited, 180, 150, 110);
        const QImage shot =
            shared.window.grabUntil([&](const QImage& g) { return test::near(g.pixel(w / 2, h / 2), expected); });
        if (!row.threePlanes) SurfaceWindow::keep(shot, "padded_surface");
        const QPoint probes[] = {{w / 2, h / 2}, {0, 0},         {w - 1, 0},    {0, h - 1},
                                 {w - 1, h - 1}, {w / 2, h - 1}, {w - 1, h / 2}};
        for (QPoint p : probes) {
            EXPECT_TRUE(test::near(shot.pixel(p), expected, 4))
                << p.x() << "," << p.y() << " drew " << test::describe(shot.pixel(p));
        }
    }
}

TEST(Nv12RenderNode, LeavingPixelForPixelDrawingKeepsThePaddingOut) {
    KOC_REQUIRE_TEST_DISPLAY();
    // The padded picture drawn one to one first (the program without edge clamps), then scaled
    // up in the same window: the node must move to the program that keeps linear filtering
    // off the padding, or the bottom row and right column blend it in.
    SharedPictureWindow shared({100, 50}, 5);
    ASSERT_TRUE(shared.show(Nv12Picture::solid(100, 50, 180, 150, 110)));
    const QColor expected = expectedRgb(kBt601Limited, 180, 150, 110);
    const QImage oneToOne = shared.window.grabUntil([&](const QImage& g) { return test::near(g.pixel(50, 25), expected); });
    ASSERT_TRUE(test::near(oneToOne.pixel(99, 49), expected, 4)) << test::describe(oneToOne.pixel(99, 49));
    shared.window.window().resize(320, 160);
    shared.item.setSize({320, 160});
    const QPoint probes[] = {{160, 80}, {319, 0}, {0, 159}, {319, 159}, {160, 159}, {319, 80}};
    const auto clean = [&](const QImage& g) {
        if (g.width() != 320) return false;
        for (QPoint p : probes) {
            if (!test::near(g.pixel(p), expected, 4)) return false;
        }
        return true;
    };
    const QImage scaled = shared.window.grabUntil(clean);
    ASSERT_EQ(scaled.width(), 320);
    for (QPoint p : probes) {
        EXPECT_TRUE(test::near(scaled.pixel(p), expected, 4)) << p.x() << "," << p.y() << " drew " << test::describe(scaled.pixel(p));
    }
}

TEST(Nv12RenderNode, DrawsPixelForPixelOnlyOnWholeDevicePixels) {
    struct Row {
        QRectF sceneRect;
        double dpr;
        QSize picture;
        bool expected;
    };
    const Row rows[] = {
        {{0, 0, 64, 48}, 1.0, {64, 48}, true},
        {{100, 20, 64, 48}, 1.0, {64, 48}, true},
        {{0.5, 0, 64, 48}, 1.0, {64, 48}, false},            // centred in a window one pixel wider
        {{0, 0, 128, 96}, 1.0, {64, 48}, false},             // scaled up
        {{0, 0, 63.5, 47.625}, 1.0, {64, 48}, false},        // scaled down a little
        {{10, 10, 32, 24}, 2.0, {64, 48}, true},             // high-density screen
        {{10.25, 10, 32, 24}, 2.0, {64, 48}, false},
        {{2, 2, 64 / 1.5, 32}, 1.5, {64, 48}, true},
        {{1, 2, 64 / 1.5, 32}, 1.5, {64, 48}, false},        // 1.5 device pixels in
        {{0, 0, 64, 48}, 1.0, {0, 0}, false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(drawsPixelForPixel(r.sceneRect, r.dpr, r.picture), r.expected)
            << r.sceneRect.x() << "," << r.sceneRect.y() << " " << r.sceneRect.width() << "x" << r.sceneRect.height()
            << " dpr " << r.dpr;
    }
}

TEST(Nv12RenderNode, LumaDetailStaysSharpOneToOneAndIsFilteredOffTheGrid) {
    KOC_REQUIRE_TEST_DISPLAY();
    // Columns alternate black and white luma. Drawn one to one, every column must come out as
    // it is (a sampling half a texel off would smear or shift it). Centred half a pixel off
    // the grid, the shader's linear filtering must blend neighbours to mid grey, while the
    // CPU conversion puts the picture on whole pixels (here one to the right) and keeps it
    // sharp.
    Nv12Picture picture = Nv12Picture::solid(64, 48, 16, 128, 128);
    for (int row = 0; row < picture.height; ++row) {
        for (int x = 1; x < picture.width; x += 2) picture.y[std::size_t(row) * picture.yStride + x] = 235;
    }
    enum class Expect { Sharp, Grey, SharpOneRight };
    struct Row {
        QSize window;
        VideoDrawPath path;
        Expect expect;
    };
    const Row rows[] = {{{64, 48}, VideoDrawPath::Nv12Shader, Expect::Sharp},
                        {{65, 48}, VideoDrawPath::Nv12Shader, Expect::Grey},
                        {{64, 48}, VideoDrawPath::CpuRgb, Expect::Sharp},
                        {{65, 48}, VideoDrawPath::CpuRgb, Expect::SharpOneRight}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.window.width()) + (r.path == VideoDrawPath::CpuRgb ? " cpu" : " shader"));
        SharedPictureWindow shared(r.window);
        shared.item.forcedDrawPath = r.path;
        ASSERT_TRUE(shared.show(picture));
        const QColor black(0, 0, 0), white(255, 255, 255), grey(128, 128, 128);
        const auto expected = [&](int x) {
            switch (r.expect) {
            case Expect::Sharp:
                return x % 2 == 1 ? white : black;
            case Expect::SharpOneRight:
                return x % 2 == 0 ? white : black;
            case Expect::Grey:
                break;
            }
            return grey;
        };
        const auto matches = [&](const QImage& g) {
            for (int x = 8; x < 56; ++x) {
                if (!test::near(g.pixel(x, 24), expected(x), 4)) return false;
            }
            return true;
        };
        const QImage shot = shared.window.grabUntil(matches);
        EXPECT_TRUE(matches(shot)) << "pixels 8..11 drew " << test::describe(shot.pixel(8, 24)) << " "
                                   << test::describe(shot.pixel(9, 24)) << " " << test::describe(shot.pixel(10, 24))
                                   << " " << test::describe(shot.pixel(11, 24));
    }
}

TEST(Nv12RenderNode, ChromaSamplesCoverTheirTwoPixelsOneToOne) {
    KOC_REQUIRE_TEST_DISPLAY();
    // Chroma columns alternate between two colours. Drawn one to one, pixels 2k and 2k+1 take
    // chroma sample k whole (as the image path's converter repeats it); a sampling shifted by a
    // pixel would pair pixels of two samples.
    Nv12Picture picture = Nv12Picture::solid(64, 48, 126, 90, 190);
    for (int row = 0; row < picture.height / 2; ++row) {
        for (int k = 1; k < picture.width / 2; k += 2) {
            picture.uv[std::size_t(row) * picture.uvStride + 2 * k] = 190;
            picture.uv[std::size_t(row) * picture.uvStride + 2 * k + 1] = 90;
        }
    }
    SharedPictureWindow shared({64, 48});
    ASSERT_TRUE(shared.show(picture));
    const QColor even = expectedRgb(kBt601Limited, 126, 90, 190), odd = expectedRgb(kBt601Limited, 126, 190, 90);
    const auto matches = [&](const QImage& g) {
        for (int x = 8; x < 56; ++x) {
            if (!test::near(g.pixel(x, 24), (x / 2) % 2 == 0 ? even : odd, 4)) return false;
        }
        return true;
    };
    const QImage shot = shared.window.grabUntil(matches);
    EXPECT_TRUE(matches(shot)) << "pixels 8..11 drew " << test::describe(shot.pixel(8, 24)) << " "
                               << test::describe(shot.pixel(9, 24)) << " " << test::describe(shot.pixel(10, 24))
                               << " " << test::describe(shot.pixel(11, 24));
}

// Grey pictures in shared textures of the test's own, published under rising keys as the
// producer does. The node's cache of opened textures is seen from here: a texture the node
// holds open has a reference besides the producer's.
class GreyTextures {
public:
    explicit GreyTextures(int count) {
        for (int i = 0; i < count; ++i) textures_.push_back(SharedPictureSlot::create(64, 48));
    }
    static std::uint8_t luma(int i) { return std::uint8_t(40 + 20 * i); }
    static QColor colour(int i) { return expectedRgb(kBt601Limited, luma(i), 128, 128); }

    // Puts picture i into texture i under the next key, once the node has let go of it.
    Nv12FrameSharer::Publication publish(int i, std::uint64_t key) {
        SharedPictureSlot& t = *textures_[std::size_t(i)];
        EXPECT_TRUE(QTest::qWaitFor([&] { return t.keyedMutex().tryAcquire(0) == KeyedMutex::Acquire::Acquired; }));
        EXPECT_TRUE(t.hold(test::Nv12Picture::solid(t.width(), t.height(), luma(i), 128, 128).frame()));
        t.keyedMutex().release(key);
        return {t.handle(), key, t.width(), t.height(), t.width(), t.height()};
    }
    bool heldByNode(int i) const { return textures_[std::size_t(i)].use_count() > 1; }
    // The textures the node holds open, by index.
    std::vector<int> held() const {
        std::vector<int> out;
        for (int i = 0; i < int(textures_.size()); ++i)
            if (heldByNode(i)) out.push_back(i);
        return out;
    }

private:
    std::vector<std::shared_ptr<SharedPictureSlot>> textures_;
};

// Shows picture i under key and waits until the window draws its grey.
::testing::AssertionResult showGrey(ProbeWindow& shown, GreyTextures& textures, int i, std::uint64_t key) {
    shown.probe.publication = textures.publish(i, key);
    shown.probe.update();
    const QImage shot = shown.win.grabUntil([&](const QImage& g) { return test::near(g.pixel(32, 24), GreyTextures::colour(i)); });
    if (test::near(shot.pixel(32, 24), GreyTextures::colour(i))) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "picture " << i << " under key " << key << " drew "
                                         << test::describe(shot.pixel(32, 24));
}

TEST(Nv12RenderNode, ASeventhTextureEvictsTheSlotAtTheCursor) {
    KOC_REQUIRE_TEST_DISPLAY();
    // Six slots, filled in turn; once all are in use, an open replaces the slot at the cursor,
    // which every open advances, whatever was shown since.
    struct Row {
        const char* what;
        std::vector<int> shown;
        std::vector<int> held;
    };
    const Row rows[] = {
        {"seven textures", {0, 1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
        {"the first one shown again before the seventh", {0, 1, 2, 3, 4, 5, 0, 6}, {1, 2, 3, 4, 5, 6}},
        {"the evicted one shown again", {0, 1, 2, 3, 4, 5, 6, 0}, {0, 2, 3, 4, 5, 6}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ProbeWindow shown({64, 48});
        ASSERT_TRUE(shown.win.show());
        GreyTextures textures(7);
        std::uint64_t key = 0;
        for (int i : r.shown) ASSERT_TRUE(showGrey(shown, textures, i, ++key));
        EXPECT_EQ(textures.held(), r.held);
    }
}

TEST(Nv12RenderNode, AnEpochChangeEmptiesTheCacheAndTakesKeysFromTheStart) {
    KOC_REQUIRE_TEST_DISPLAY();
    ProbeWindow shown({64, 48});
    ASSERT_TRUE(shown.win.show());
    GreyTextures textures(3);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(showGrey(shown, textures, i, 100 + i));
    ASSERT_EQ(textures.held(), (std::vector<int>{0, 1, 2}));
    // The new epoch's producer counts its keys from the start again: the node takes key 1 of
    // the texture it had open under the old epoch, after letting every old texture go.
    shown.probe.epoch = 1;
    ASSERT_TRUE(showGrey(shown, textures, 1, 1));
    EXPECT_EQ(textures.held(), std::vector<int>{1});
}

}  // namespace
}  // namespace koc::media
