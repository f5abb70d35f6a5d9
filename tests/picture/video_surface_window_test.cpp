// VideoSurfaceItem in a real window: both picture sources, the render-API report, the
// redraw retries while the producer still holds a picture, and one drawing node per window.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "media/nv12_frame_sharer.h"
#include "media/shared_picture_slot.h"
#include "media/video_surface_item.h"
#include "picture/nv12_fixture.h"
#include "picture/shared_picture_window.h"
#include "support/child_process.h"
#include "picture/surface_window.h"

namespace {

using koc::media::KeyedMutex;
using koc::media::Nv12FrameSharer;
using koc::media::SharedPictureSlot;
using koc::test::Nv12Picture;
using koc::test::showPublication;
using koc::test::SurfaceWindow;

// NV12 samples of saturated red and blue (BT.601 limited) and what they draw.
const Nv12Picture kRed = Nv12Picture::solid(64, 48, 81, 90, 240);
const Nv12Picture kBlue = Nv12Picture::solid(64, 48, 41, 240, 110);
bool reddish(QRgb p) { return qRed(p) > 200 && qGreen(p) < 60 && qBlue(p) < 60; }
bool bluish(QRgb p) { return qBlue(p) > 200 && qRed(p) < 60 && qGreen(p) < 60; }
bool black(QRgb p) { return qRed(p) < 10 && qGreen(p) < 10 && qBlue(p) < 10; }

TEST(VideoSurfaceWindow, CpuPictureIsLetterboxedAndSharedFramesAreReportedOnce) {
    KOC_REQUIRE_TEST_DISPLAY();
    SurfaceWindow win({320, 240});
    VideoSurfaceItem item;
    QSignalSpy api(&item, &VideoSurfaceItem::renderApiDetected);
    win.place(item);
    QImage red(200, 100, QImage::Format_RGB32);
    red.fill(Qt::red);
    item.setImage(red);
    ASSERT_TRUE(win.show());

    const QImage shot = win.grabUntil([](const QImage& g) { return reddish(g.pixel(160, 120)); });
    SurfaceWindow::keep(shot, "cpu_picture_letterboxed");
    EXPECT_TRUE(reddish(shot.pixel(160, 45))) << "inside the 320x160 content rectangle";
    EXPECT_TRUE(black(shot.pixel(160, 20))) << "letterbox above";
    EXPECT_TRUE(black(shot.pixel(160, 225))) << "letterbox below";

    ASSERT_TRUE(QTest::qWaitFor([&] { return api.count() >= 1; }, 10000));
    QTest::qWait(200);  // further frames and probes report nothing new
    ASSERT_EQ(api.count(), 1);
    EXPECT_TRUE(api.at(0).at(0).toBool());
    EXPECT_EQ(api.at(0).at(1).toULongLong(), koc::media::kHostMemoryAdapterId);
    EXPECT_GE(item.presentedCount.load(), 1u);
}

// The names of the process's threads, from the kernel's task list.
QStringList threadNames() {
    QStringList names;
    for (const QString& tid : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(tid));
        if (comm.open(QIODevice::ReadOnly)) names << QString::fromLatin1(comm.readAll().trimmed());
    }
    return names;
}

// Runs in a child whose scene graph is Qt Quick's software one (chosen once per process).
TEST(VideoSurfaceWindow, DISABLED_SoftwareSceneGraphChild) {
    SurfaceWindow win({320, 240});
    VideoSurfaceItem item;
    QSignalSpy api(&item, &VideoSurfaceItem::renderApiDetected);
    win.place(item);
    QImage blue(320, 240, QImage::Format_RGB32);
    blue.fill(Qt::blue);
    item.setImage(blue);
    ASSERT_TRUE(win.show());
    ASSERT_TRUE(QTest::qWaitFor([&] { return api.count() >= 1; }, 10000));
    EXPECT_TRUE(item.softwareSceneGraph());
    EXPECT_TRUE(bluish(win.grabUntil([](const QImage& g) { return bluish(g.pixel(160, 120)); }).pixel(160, 120)))
        << "images are still shown";

    // Shared pictures: converted once each, off the GUI thread, letterboxed like the others,
    // and the producer's slot free again as soon as the picture is converted.
    Nv12FrameSharer sharer;
    sharer.configure(3);
    const Nv12Picture wideRed = Nv12Picture::solid(64, 32, 81, 90, 240);
    const Nv12Picture wideBlue = Nv12Picture::solid(64, 32, 41, 240, 110);
    int shown = 0;
    for (const Nv12Picture* picture : {&wideRed, &wideBlue, &wideRed}) {
        ASSERT_EQ(sharer.publish(picture->frame()), Nv12FrameSharer::kPublished);
        const auto pub = sharer.lastPublication();
        showPublication(item, pub);
        ++shown;
        const auto wanted = picture == &wideBlue ? bluish : reddish;
        const QImage shot = win.grabUntil([&](const QImage& g) { return wanted(g.pixel(160, 120)); });
        SurfaceWindow::keep(shot, QStringLiteral("software_shared_%1").arg(shown));
        EXPECT_TRUE(wanted(shot.pixel(160, 120))) << "picture " << shown;
        EXPECT_TRUE(wanted(shot.pixel(5, 45))) << "the 320x160 content rectangle starts at row 40";
        EXPECT_TRUE(black(shot.pixel(160, 30))) << "letterbox above";
        EXPECT_TRUE(black(shot.pixel(160, 205))) << "letterbox below";
        const auto texture = SharedPictureSlot::open(pub.sharedHandle);
        ASSERT_TRUE(texture);
        EXPECT_FALSE(texture->keyedMutex().held());
        EXPECT_EQ(texture->keyedMutex().lastKey(), 0u) << "read and given back";
    }
    // Frames that bring no new picture convert nothing.
    for (int i = 0; i < 5; ++i) {
        item.update();
        QTest::qWait(10);
    }
    EXPECT_EQ(item.softwareConversions(), 3u);
    EXPECT_GE(item.presentedCount.load(), 3u);
    EXPECT_TRUE(threadNames().contains(QStringLiteral("ko-convert"))) << threadNames().join(' ').toStdString();
    QTest::qWait(150);
    ASSERT_EQ(api.count(), 1) << "reported once";
    EXPECT_TRUE(api.at(0).at(0).toBool());
    EXPECT_EQ(api.at(0).at(1).toULongLong(), koc::media::kHostMemoryAdapterId);
}

TEST(VideoSurfaceWindow, SoftwareSceneGraphConvertsSharedPicturesOnceAndLetsThemGo) {
    KOC_REQUIRE_TEST_DISPLAY();
    const auto child = koc::test::runTestInChild(QStringLiteral("VideoSurfaceWindow.DISABLED_SoftwareSceneGraphChild"),
                                                 {QStringLiteral("QT_QUICK_BACKEND=software")});
    ASSERT_TRUE(child.finished) << child.output.constData();
    EXPECT_EQ(child.exitCode, 0) << child.output.constData();
}

// Runs in a child with the direct-sampling switch as the parent sets it (read once per
// process). Expects the picture on screen to keep its producer slot locked exactly when
// KOC_EXPECT_DIRECT is 1; without it the slot is given back once a frame of the window has
// uploaded the picture.
TEST(VideoSurfaceWindow, DISABLED_DirectSamplingChild) {
    const bool direct = qgetenv("KOC_EXPECT_DIRECT") == "1";
    // Whether the slot is locked once the window has drawn on (a grab alone ends no frame).
    const auto lockedAfterDrawing = [direct](const std::shared_ptr<SharedPictureSlot>& texture) {
        static_cast<void>(QTest::qWaitFor([&] { return texture->keyedMutex().held() == direct; }, 5000));
        QTest::qWait(50);
        return texture->keyedMutex().held();
    };
    SurfaceWindow win({160, 120});
    VideoSurfaceItem item;
    win.place(item);
    ASSERT_TRUE(win.show());
    Nv12FrameSharer sharer;
    sharer.configure(5);
    ASSERT_EQ(sharer.publish(kRed.frame()), Nv12FrameSharer::kPublished);
    const auto first = sharer.lastPublication();
    showPublication(item, first);
    win.grabUntil([](const QImage& g) { return reddish(g.pixel(80, 60)); });
    auto firstTexture = SharedPictureSlot::open(first.sharedHandle);
    EXPECT_EQ(lockedAfterDrawing(firstTexture), direct) << "picture on screen";

    ASSERT_EQ(sharer.publish(kBlue.frame()), Nv12FrameSharer::kPublished);
    const auto second = sharer.lastPublication();
    showPublication(item, second);
    const QImage shot = win.grabUntil([](const QImage& g) { return bluish(g.pixel(80, 60)); });
    EXPECT_TRUE(bluish(shot.pixel(80, 60)));
    EXPECT_FALSE(firstTexture->keyedMutex().held()) << "the replaced picture is given back";
    EXPECT_EQ(lockedAfterDrawing(SharedPictureSlot::open(second.sharedHandle)), direct);
}

TEST(VideoSurfaceWindow, DirectSamplingOnlyWithTheExactSwitch) {
    KOC_REQUIRE_TEST_DISPLAY();
    struct Case {
        const char* value;  // null: unset
        bool direct;
    };
    const Case cases[] = {{"1", true}, {"true", false}, {"01", false}, {nullptr, false}};
    for (const Case& c : cases) {
        QStringList env{QStringLiteral("KOC_EXPECT_DIRECT=") + (c.direct ? "1" : "0")};
        env << (c.value != nullptr ? QStringLiteral("KO_ENABLE_DIRECT_NV12_SRV=") + c.value
                                   : QStringLiteral("KO_ENABLE_DIRECT_NV12_SRV"));
        const auto child = koc::test::runTestInChild(QStringLiteral("VideoSurfaceWindow.DISABLED_DirectSamplingChild"), env);
        ASSERT_TRUE(child.finished) << child.output.constData();
        EXPECT_EQ(child.exitCode, 0) << (c.value ? c.value : "unset") << "\n" << child.output.constData();
    }
}

TEST(VideoSurfaceWindow, ACopiedPictureKeepsItsSlotUntilTheFrameThatUploadsItEnds) {
    KOC_REQUIRE_TEST_DISPLAY();
    // The planes are uploaded from the producer's slot when the frame is submitted, after
    // the node took them: a slot given back earlier could be rewritten under the upload.
    SurfaceWindow win({160, 120});
    VideoSurfaceItem item;
    win.place(item);
    Nv12FrameSharer sharer;
    sharer.configure(3);
    ASSERT_EQ(sharer.publish(kRed.frame()), Nv12FrameSharer::kPublished);
    const auto pub = sharer.lastPublication();
    const auto texture = SharedPictureSlot::open(pub.sharedHandle);
    std::atomic<bool> taken{false};
    std::atomic<int> lockedWhileRendering{-1};
    item.setFrameTimingObserver([&](const koc::media::FrameTiming&, std::uint64_t) { taken.store(true); });
    QObject::connect(&win.window(), &QQuickWindow::afterRendering, &win.window(), [&] {
        if (taken.load() && lockedWhileRendering.load() < 0) lockedWhileRendering.store(texture->keyedMutex().held());
    }, Qt::DirectConnection);
    ASSERT_TRUE(win.show());
    showPublication(item, pub);
    ASSERT_TRUE(QTest::qWaitFor([&] { return lockedWhileRendering.load() >= 0; }, 10000));
    EXPECT_EQ(lockedWhileRendering.load(), 1) << "the slot was given back before its frame was submitted";
    EXPECT_TRUE(QTest::qWaitFor([&] { return !texture->keyedMutex().held(); }, 10000)) << "and given back after it";
    EXPECT_TRUE(reddish(win.grab().pixel(80, 60)));
}

TEST(VideoSurfaceWindow, PictureHeldByTheProducerIsRetriedUntilReleased) {
    KOC_REQUIRE_TEST_DISPLAY();
    SurfaceWindow win({160, 120});
    VideoSurfaceItem item;
    win.place(item);

    std::mutex seenMutex;  // observers run on the render thread
    std::vector<std::pair<koc::media::FrameTiming, std::uint64_t>> seen;
    std::atomic<int> probed{0};
    item.setFrameTimingObserver([&](const koc::media::FrameTiming& t, std::uint64_t key) {
        std::lock_guard<std::mutex> lock(seenMutex);
        seen.emplace_back(t, key);
    });
    item.presentProbe = [&](const koc::media::FrameTiming&, std::uint64_t) { probed.fetch_add(1); };
    ASSERT_TRUE(win.show());

    Nv12FrameSharer sharer;
    sharer.configure(3);
    ASSERT_EQ(sharer.publish(kRed.frame()), Nv12FrameSharer::kPublished);
    const auto first = sharer.lastPublication();
    item.currentTiming = {};
    item.currentTiming.frameId = std::uint32_t(first.frameKey);
    item.currentTiming.publishStartUs = 123;
    showPublication(item, first);
    win.grabUntil([](const QImage& g) { return reddish(g.pixel(80, 60)); });
    {
        std::lock_guard<std::mutex> lock(seenMutex);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].second, first.frameKey);
        EXPECT_EQ(seen[0].first.frameId, std::uint32_t(first.frameKey));
        EXPECT_EQ(seen[0].first.publishStartUs, 123u) << "the presenter's record travels with the picture";
        EXPECT_NE(seen[0].first.presentUs, 0u);
    }
    EXPECT_EQ(probed.load(), 1);

    // A producer that has not released its picture yet: the node keeps the red picture and
    // asks for retries; the release is picked up by the next one.
    auto held = SharedPictureSlot::create(64, 48);
    ASSERT_EQ(held->keyedMutex().tryAcquire(0), KeyedMutex::Acquire::Acquired);
    ASSERT_TRUE(held->hold(kBlue.frame()));
    const std::uint64_t key = first.frameKey + 1'000'000;
    item.setGpuFrame(quintptr(held->handle()), 64, 48, 64, 48, key);
    bool stillRed = false;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            if (!item.retryPending()) return false;
            stillRed = reddish(win.grab().pixel(80, 60));
            held->keyedMutex().release(key);  // before the pending retry can fire
            return true;
        },
        10000));
    EXPECT_TRUE(stillRed) << "the previous picture stays while the new one is held";
    const QImage shot = win.grabUntil([](const QImage& g) { return bluish(g.pixel(80, 60)); });
    EXPECT_TRUE(bluish(shot.pixel(80, 60))) << "the retry took the released picture";
}

// A window with two surfaces side by side, 160x120 each: whichever shows a picture last has
// the window's newest node.
struct TwoSurfaces {
    SurfaceWindow win{QSize(320, 120)};
    VideoSurfaceItem left;
    VideoSurfaceItem right;

    bool show() {
        for (VideoSurfaceItem* item : {&left, &right}) {
            item->setParentItem(win.root());
            item->setSize({160, 120});
        }
        right.setX(160);
        return win.show();
    }
};

TEST(VideoSurfaceWindow, OnlyTheNewestNodeOfAWindowDraws) {
    KOC_REQUIRE_TEST_DISPLAY();
    TwoSurfaces two;
    ASSERT_TRUE(two.show());
    auto& [win, left, right] = two;
    Nv12FrameSharer sharer;
    sharer.configure(5);
    ASSERT_EQ(sharer.publish(kRed.frame()), Nv12FrameSharer::kPublished);
    showPublication(left, sharer.lastPublication());
    win.grabUntil([](const QImage& g) { return reddish(g.pixel(80, 60)); });

    ASSERT_EQ(sharer.publish(kBlue.frame()), Nv12FrameSharer::kPublished);
    showPublication(right, sharer.lastPublication());
    const QImage shot = win.grabUntil(
        [](const QImage& g) { return bluish(g.pixel(240, 60)) && black(g.pixel(80, 60)); });
    SurfaceWindow::keep(shot, "newest_node_draws");
    EXPECT_TRUE(bluish(shot.pixel(240, 60)));
    EXPECT_TRUE(black(shot.pixel(80, 60))) << "the superseded node stopped drawing";
}

// Runs in a child with direct sampling on, where the node on screen keeps its picture's slot
// locked: a node superseded by a newer one in its window lets go of its picture, its slot and
// the slots it holds open as soon as it is told, not when it is destroyed.
TEST(VideoSurfaceWindow, DISABLED_SupersededNodeChild) {
    TwoSurfaces two;
    ASSERT_TRUE(two.show());
    auto& [win, left, right] = two;
    Nv12FrameSharer sharer;
    sharer.configure(5);
    const Nv12Picture red = Nv12Picture::solid(64, 48, 81, 90, 240);
    ASSERT_EQ(sharer.publish(red.frame()), Nv12FrameSharer::kPublished);
    const auto first = sharer.lastPublication();
    showPublication(left, first);
    win.grabUntil([](const QImage& g) { return reddish(g.pixel(80, 60)); });
    const auto redSlot = SharedPictureSlot::open(first.sharedHandle);
    ASSERT_TRUE(QTest::qWaitFor([&] { return redSlot->keyedMutex().held(); }, 5000)) << "sampled in place";

    ASSERT_EQ(sharer.publish(kBlue.frame()), Nv12FrameSharer::kPublished);
    showPublication(right, sharer.lastPublication());
    win.grabUntil([](const QImage& g) { return bluish(g.pixel(240, 60)) && black(g.pixel(80, 60)); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return !redSlot->keyedMutex().held(); }, 5000)) << "slot given back";
    EXPECT_EQ(koc::media::pictureReferenceCount(red.source.frame()), 1) << "the decoder's buffer let go";
    EXPECT_EQ(redSlot.use_count(), 2) << "opened by the ring and this test only";
}

TEST(VideoSurfaceWindow, ASupersededNodeLetsGoOfItsPictureAtOnce) {
    KOC_REQUIRE_TEST_DISPLAY();
    const auto child = koc::test::runTestInChild(QStringLiteral("VideoSurfaceWindow.DISABLED_SupersededNodeChild"),
                                                 {QStringLiteral("KO_ENABLE_DIRECT_NV12_SRV=1")});
    ASSERT_TRUE(child.finished) << child.output.constData();
    EXPECT_EQ(child.exitCode, 0) << child.output.constData();
}

}  // namespace

namespace {

TEST(VideoSurfaceWindow, WithoutDepthOrStencilBufferItemsStillDrawInItemOrder) {
    KOC_REQUIRE_TEST_DISPLAY();
    // The client's windows have neither buffer (setSceneGraphEnvironment, applied to this
    // executable too): opaque items then must be drawn back to front, or the picture drawn
    // after the image that covers it would paint over it.
    SurfaceWindow win({160, 120});
    VideoSurfaceItem picture;
    win.place(picture);
    VideoSurfaceItem cover;  // above the picture: a later sibling
    cover.setParentItem(win.root());
    cover.setSize({80, 120});
    QImage blue(80, 120, QImage::Format_RGBX8888);
    blue.fill(Qt::blue);
    cover.setImage(blue);
    ASSERT_TRUE(win.show());
    Nv12FrameSharer sharer;
    sharer.configure(3);
    ASSERT_EQ(sharer.publish(kRed.frame()), Nv12FrameSharer::kPublished);
    showPublication(picture, sharer.lastPublication());
    const QImage shot = win.grabUntil([](const QImage& g) { return reddish(g.pixel(120, 60)); });
    SurfaceWindow::keep(shot, "items_in_order");
    EXPECT_TRUE(reddish(shot.pixel(120, 60))) << koc::test::describe(shot.pixel(120, 60));
    EXPECT_TRUE(bluish(shot.pixel(40, 60))) << "the image stays above the picture: "
                                            << koc::test::describe(shot.pixel(40, 60));
    EXPECT_EQ(win.window().format().depthBufferSize(), 0);
    EXPECT_EQ(win.window().format().stencilBufferSize(), 0);
}

TEST(VideoSurfaceWindow, ATranslucentSurfaceBlendsWithWhatIsBehindIt) {
    KOC_REQUIRE_TEST_DISPLAY();
    // Opaque drawing is declared only at full opacity: at half opacity the picture must mix
    // with the white background instead of darkening it.
    SurfaceWindow win({160, 120}, Qt::white);
    VideoSurfaceItem item;
    win.place(item);
    item.setOpacity(0.5);
    ASSERT_TRUE(win.show());
    Nv12FrameSharer sharer;
    sharer.configure(3);
    ASSERT_EQ(sharer.publish(kRed.frame()), Nv12FrameSharer::kPublished);
    showPublication(item, sharer.lastPublication());
    const QImage shot = win.grabUntil([](const QImage& g) { return qGreen(g.pixel(80, 60)) < 200; });
    SurfaceWindow::keep(shot, "translucent_surface");
    const QRgb p = shot.pixel(80, 60);
    EXPECT_GT(qRed(p), 240) << koc::test::describe(p);
    EXPECT_NEAR(qGreen(p), 128, 20) << koc::test::describe(p);
    EXPECT_NEAR(qBlue(p), 128, 20) << koc::test::describe(p);
}

}  // namespace

namespace {

TEST(VideoSurfaceWindow, AProducerThreadNeverTearsThePictureOnScreen) {
    KOC_REQUIRE_TEST_DISPLAY();
    // The decode thread publishes red and blue pictures as fast as it can into a small ring
    // while the window draws them: every frame on screen must be one whole picture.
    SurfaceWindow win({160, 120});
    VideoSurfaceItem item;
    win.place(item);
    ASSERT_TRUE(win.show());
    std::atomic<bool> stop{false};
    std::atomic<int> published{0};
    // Large enough that a copy overlapping a write would show.
    const Nv12Picture red = Nv12Picture::solid(1280, 960, 81, 90, 240);
    const Nv12Picture blue = Nv12Picture::solid(1280, 960, 41, 240, 110);
    std::thread producer([&] {
        Nv12FrameSharer sharer;
        sharer.configure(3);
        for (int i = 0; !stop.load(); ++i) {
            if (sharer.publish((i % 2 ? blue : red).frame()) != Nv12FrameSharer::kPublished) continue;
            const auto pub = sharer.lastPublication();
            published.fetch_add(1);
            QMetaObject::invokeMethod(&item, [&item, pub] { showPublication(item, pub); }, Qt::QueuedConnection);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The ring goes away with the sharer: the item must not be left showing a freed slot.
        QMetaObject::invokeMethod(&item, [&item] { item.setGpuFrame(0, 0, 0, 0, 0); }, Qt::QueuedConnection);
    });
    int whole = 0;
    QElapsedTimer clock;
    clock.start();
    // Grabs go on until the producer has also published more pictures than were grabbed, so
    // that slots were rewritten while the window drew them, however fast the grabs are.
    for (int i = 0; (whole < 40 || published.load() <= 40) && clock.elapsed() < 10000; ++i) {
        QCoreApplication::processEvents();  // let the producer's pictures reach the item
        const QImage g = win.grab();
        const QRgb top = g.pixel(80, 2);
        const QRgb bottom = g.pixel(80, 117);
        if (black(top) && black(bottom)) continue;  // before the first picture
        EXPECT_TRUE((reddish(top) && reddish(bottom)) || (bluish(top) && bluish(bottom)))
            << "grab " << i << " top " << koc::test::describe(top) << " bottom " << koc::test::describe(bottom);
        ++whole;
    }
    stop.store(true);
    producer.join();
    QCoreApplication::processEvents();
    EXPECT_GE(whole, 40);
    EXPECT_GT(published.load(), 40);
}

}  // namespace
