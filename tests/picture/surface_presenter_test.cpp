/*
 * Drives a SurfacePresenter by hand to check which offered pictures reach its VideoSurfaceItem,
 * when they do, and what the statistics say about it. An offer only queues a delivery, which runs
 * when the test lets the event loop work; the render side is played by calling onFramePresented
 * and then onFrameSwapped. PresenterFixture supplies clock, refresh rate and epoch, so pacing is
 * tested without a display, and PacedStream puts a real frame ring in front of it. The last two
 * tests are a pair: the parent starts the disabled one in a child process for each scene graph,
 * where a real window does the presenting.
 */
#include "media/surface_presenter.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <map>
#include <thread>

#include "media/nv12_frame_sharer.h"
#include "media/shared_picture_slot.h"
#include "media/video_surface_item.h"
#include "picture/nv12_fixture.h"
#include "picture/surface_window.h"
#include "support/child_process.h"

namespace koc::media {
namespace {

// A presenter bound to an item that reports shared-frame support, with the clock, the
// refresh rate and the pipeline epoch under the test's control.
struct PresenterFixture {
    // A thousand seconds in microseconds, so that stamps such as nowUs - 3000 stay above zero in
    // the unsigned type.
    std::uint64_t nowUs = 1'000'000'000;
    double refreshHz = 60;
    std::uint64_t epoch = 3;
    int ready = 0;
    VideoSurfaceItem item;
    // Declared after the item and the values its hooks read, so it is destroyed before them.
    SurfacePresenter presenter{SurfacePresenter::Hooks{
        [this] { return epoch; }, [this](const char*) { ++ready; }, [this] { return nowUs; },
        [this] { return refreshHz; }}};

    // The item is bound before the signal is emitted, or the presenter would not hear the report.
    // It is emitted by hand because no window draws here.
    PresenterFixture() {
        item.setSize({320, 180});
        presenter.setVideoSurface(&item);
        emit item.renderApiDetected(true, kHostMemoryAdapterId);
        presenter.setDecoderAdapterId(kHostMemoryAdapterId);
    }

    // The epoch is read at the call, so a test that changes it first gets frames of the new one.
    // The texture height is the visible 1080 rounded up to a multiple of 16: 68 * 16 = 1088.
    GpuSharedFrame frame(std::uint64_t key, std::uint64_t handle = 0x500) const {
        GpuSharedFrame f;
        f.sharedHandle = handle;
        f.frameKey = key;
        f.textureWidth = 1920;
        f.textureHeight = 1088;
        f.visibleWidth = 1920;
        f.visibleHeight = 1080;
        f.epoch = epoch;
        return f;
    }

    // Offers a picture and runs the delivery it queues.
    void deliver(std::uint64_t key) {
        presenter.offerGpuFrame(frame(key));
        QCoreApplication::processEvents();
    }

    // Plays the render side for one picture. The order matters: a swap stamps the records
    // presented before it, and it is also what releases a picture held back.
    void presentAndSwap(std::uint64_t key) {
        FrameTiming t;
        t.presentUs = nowUs;
        presenter.onFramePresented(t, key);
        presenter.onFrameSwapped();
    }
};

// Both offers are made before the event loop runs, so one delivery serves them: 2 published less 1
// coalesced leaves 1 drained, and the ready hook is called once.
TEST(SurfacePresenter, PublicationsBeforeTheDeliveryCollapseIntoTheNewest) {
    PresenterFixture f;
    f.presenter.offerGpuFrame(f.frame(10));
    f.presenter.offerGpuFrame(f.frame(11));
    QCoreApplication::processEvents();
    EXPECT_EQ(f.item.frameKey(), 11u);
    EXPECT_TRUE(f.item.gpuMode());
    EXPECT_EQ(f.presenter.published(), 2u);
    EXPECT_EQ(f.presenter.coalesced(), 1u);
    EXPECT_EQ(f.presenter.drained(), 1u);
    EXPECT_EQ(f.item.currentTiming.frameId, 11u) << "the node matches its record by the key's low bits";
    EXPECT_EQ(f.ready, 1);
}

TEST(SurfacePresenter, OnlyPicturesOfTheCurrentEpochOnAReadyPathAreApplied) {
    PresenterFixture f;
    f.epoch = 4;
    // frame() stamps the current epoch, by now 4, so the older 3 has to be written in afterwards.
    f.presenter.offerGpuFrame([&] {
        GpuSharedFrame old = f.frame(20);
        old.epoch = 3;
        return old;
    }());
    QCoreApplication::processEvents();
    EXPECT_FALSE(f.item.gpuMode()) << "older epoch";

    emit f.item.renderApiDetected(false, 0);
    f.deliver(21);
    EXPECT_FALSE(f.item.gpuMode()) << "item that draws no shared frames";
    emit f.item.renderApiDetected(true, kHostMemoryAdapterId);
    f.presenter.setDecoderAdapterId(0);
    f.deliver(22);
    EXPECT_TRUE(f.item.gpuMode()) << "a picture in the ring is drawable whatever the decoder's device";
    // Picture 22 left the item in GPU mode; clearing it first makes the next check tell about
    // picture 23 alone.
    f.presenter.clearSurfaceGpu();
    f.presenter.setGpuShareDisabled(true);
    f.deliver(23);
    EXPECT_FALSE(f.item.gpuMode()) << "sharing disabled";
    f.presenter.setGpuShareDisabled(false);
    f.deliver(24);
    EXPECT_TRUE(f.item.gpuMode());

    // Leaving GPU mode does not need a ready path.
    f.presenter.setGpuShareDisabled(true);
    // A handle of 0 carries no picture: it is the request to leave GPU mode.
    f.presenter.offerGpuFrame(f.frame(25, /*handle=*/0));
    QCoreApplication::processEvents();
    EXPECT_FALSE(f.item.gpuMode());
}

// A refresh at 144 Hz lasts about 6944 us. Pictures that arrive before the given one is on screen
// wait in order, until a swap, the arrival of a third or the time-out lets the oldest go.
TEST(SurfacePresenter, FastDisplaysHoldPicturesBackUntilTheSubmittedOneIsOnScreen) {
    PresenterFixture f;
    f.refreshHz = 144;
    f.deliver(30);
    ASSERT_EQ(f.item.frameKey(), 30u);

    // Less than one refresh after picture 30, and no swap has been reported yet.
    f.nowUs += 5000;
    f.deliver(31);
    EXPECT_EQ(f.item.frameKey(), 30u) << "held back while 30 is not yet on screen";
    EXPECT_EQ(f.presenter.stats().deferred, 1u);

    f.presentAndSwap(30);
    EXPECT_EQ(f.item.frameKey(), 31u) << "the swap that shows 30 releases 31";
    EXPECT_EQ(f.presenter.deferredCount(), 0u);

    // Two waiting and a third arrives: the oldest waiting one is shown at once.
    f.nowUs += 1000;
    // 31 was given at the last swap but has not been presented itself, so 32 and 33 both have to
    // wait.
    f.deliver(32);
    f.deliver(33);
    EXPECT_EQ(f.presenter.deferredCount(), 2u);
    f.deliver(34);
    EXPECT_EQ(f.presenter.stats().promoted, 1u);
    EXPECT_EQ(f.item.frameKey(), 32u);
    EXPECT_EQ(f.presenter.deferredCount(), 2u);
    // 32 given, 33 and 34 waiting: all three may still be shown, 31 never again.
    for (std::uint64_t key : {32u, 33u, 34u}) EXPECT_TRUE(f.presenter.mayStillShow(key)) << key;
    // 32 replaced 31 on the item before 31 was presented. The frame ring in PacedStream asks this
    // same question about its unread pictures.
    EXPECT_FALSE(f.presenter.mayStillShow(31));

    // Without swaps the retry timer releases the rest within its time-out.
    f.nowUs += 30'000;
    // The fixture's clock moves only by hand, so it was set past the time-out first; the wait then
    // runs the event loop in which the timer fires.
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.item.frameKey() == 34u; }, 5000));
}

// Pictures come 1 ms apart and no swap is ever reported, which at 144 Hz would hold them back;
// here each is given at once.
TEST(SurfacePresenter, SixtyHertzNeverDefers) {
    PresenterFixture f;
    for (std::uint64_t key = 40; key < 46; ++key) {
        f.nowUs += 1000;
        f.deliver(key);
        EXPECT_EQ(f.item.frameKey(), key);
    }
    EXPECT_EQ(f.presenter.stats().deferred, 0u);
    // Offered without running the event loop, so the item still has 45 while 46 waits for its
    // delivery.
    f.presenter.offerGpuFrame(f.frame(46));
    EXPECT_TRUE(f.presenter.mayStillShow(45)) << "given";
    EXPECT_TRUE(f.presenter.mayStillShow(46)) << "offered, not yet delivered";
    EXPECT_FALSE(f.presenter.mayStillShow(44));
    f.presenter.offerGpuFrame(f.frame(47));
    EXPECT_FALSE(f.presenter.mayStillShow(46)) << "replaced before its delivery";
}

// A 60-a-second stream whose pictures now and then come in bursts, as after a network stall,
// through a real frame ring to the presenter, on a display of each rate. The window's render
// node is played here: at each vertical blank it takes the picture the item was given, and
// the swap follows at once. The clock is the presenter's own, and only the calls queued to the
// GUI thread run between events (no timer fires), so each run is the same.
class PacedStream {
public:
    // Connects the ring to the presenter: the callback answers whether an unread picture may still
    // be shown. It reads f, which is declared before the sharer and so outlives it.
    explicit PacedStream(double refreshHz) {
        f.refreshHz = refreshHz;
        sharer.configure(5);
        sharer.setUnreadOwner([this](std::uint64_t key) { return f.presenter.mayStillShow(key); });
    }

    // Runs `pictures` pictures, one each 1/60 s, and every 8th interval a burst of `burst`
    // pictures 1 ms apart.
    void run(int pictures, int burst) {
        const double vsyncUs = 1e6 / f.refreshHz;
        const std::uint64_t start = f.nowUs;
        // Blanks are shifted by a third of a period to keep them apart from the regular arrivals.
        // At 60 Hz they fall at about 5555, 22222 and 38888 us, the arrivals at 0, 16667 and 33334
        // us.
        const auto vsyncAt = [&](int n) { return start + std::uint64_t((n + 1.0 / 3) * vsyncUs); };
        int vsyncs = 0;
        for (int group = 0, i = 0; i < pictures; ++group) {
            // Groups 7, 15, 23 and so on are the bursts. Their pictures count towards the total
            // too, so the last burst may be cut short.
            const int inGroup = group % 8 == 7 ? burst : 1;
            for (int k = 0; k < inGroup && i < pictures; ++k, ++i) {
                // The first burst, group 7, starts at 116669 us, and with four pictures its last
                // one comes at 119669 us. Blanks due by an arrival are played before it, which
                // keeps the clock from running backwards.
                const std::uint64_t arrival = start + std::uint64_t(group) * 16'667 + std::uint64_t(k) * 1000;
                while (vsyncAt(vsyncs) <= arrival) vsync(vsyncAt(vsyncs++));
                decode(arrival);
            }
        }
    }

    PresenterFixture f;
    Nv12FrameSharer sharer;
    std::vector<std::uint64_t> lost;  // pictures the item was given after the ring let them go
    std::uint64_t taken = 0;          // the node's picture on screen
    int stalls = 0;                   // blanks at which the given picture could not be taken

private:
    // One step of the decode thread: publish into the ring, offer the result, run the queued
    // delivery. The clock is set first because the presenter reads it during the offer and the
    // delivery.
    void decode(std::uint64_t atUs) {
        f.nowUs = atUs;
        ASSERT_EQ(sharer.publish(picture.frame()), Nv12FrameSharer::kPublished);
        const auto& pub = sharer.lastPublication();
        // The item is asked only for its key, so the slot is looked up here later. Several keys
        // can share one handle, as the ring uses its slots again.
        handles[pub.frameKey] = pub.sharedHandle;
        GpuSharedFrame frame = pub.sharedFrame(f.epoch, FrameTiming{});
        f.presenter.offerGpuFrame(frame);
        guiRuns();
    }

    // One vertical blank. A picture is reported as presented only if its slot could be read, but
    // the swap is reported each time, as a window may swap without a new picture.
    void vsync(std::uint64_t atUs) {
        f.nowUs = atUs;
        const std::uint64_t key = f.item.frameKey();
        // Keys grow with each publication, so this skips both the picture already on screen and
        // the 0 of an item that has none yet.
        if (key > taken) {
            auto slot = SharedPictureSlot::open(handles[key]);
            // Acquiring with the picture's own key fails once the slot has moved on to another
            // key, which is counted as a stall.
            if (slot && slot->keyedMutex().tryAcquire(key) == KeyedMutex::Acquire::Acquired) {
                slot->endRead();
                taken = key;
                FrameTiming t;
                t.presentUs = atUs;
                f.presenter.onFramePresented(t, key);
            } else {
                ++stalls;
            }
        }
        f.presenter.onFrameSwapped();
        guiRuns();
    }

    // The GUI thread's queued calls, then a look at what the item was given.
    void guiRuns() {
        QCoreApplication::sendPostedEvents();
        const std::uint64_t key = f.item.frameKey();
        // Nothing given yet, already read and handed back, or already examined: the slot need not
        // carry this key any more, or the picture would be counted twice.
        if (key == 0 || key == taken || key == lastChecked) return;
        lastChecked = key;
        auto slot = SharedPictureSlot::open(handles[key]);
        // A slot that no longer carries the key was let go before the node could read it.
        if (!slot || slot->keyedMutex().lastKey() != key) lost.push_back(key);
    }

    const test::Nv12Picture picture = test::Nv12Picture::solid(64, 48, 120, 100, 170);
    std::map<std::uint64_t, std::uint64_t> handles;  // frame key -> slot handle
    std::uint64_t lastChecked = 0;
};

TEST(SurfacePresenter, NoPictureItGivesTheItemHasBeenLetGoByTheRing) {
    struct Case {
        double hz;
        bool paces;
    };
    for (const Case c : {Case{60, false}, Case{90, true}, Case{144, true}}) {
        SCOPED_TRACE(c.hz);
        PacedStream stream(c.hz);
        // Eight groups hold 7 + 4 = 11 pictures, so 240 pictures make 21 full rounds and a last
        // one with a burst of two.
        stream.run(240, 4);
        // The message is evaluated only when the check fails, so front() is not called on an empty
        // vector.
        EXPECT_TRUE(stream.lost.empty()) << stream.lost.size() << " given after they were let go, first key "
                                         << stream.lost.front();
        const PresentationStats& s = stream.f.presenter.stats();
        // A burst brings four pictures within 3 ms, less than a refresh at 90 Hz (11.1 ms) or 144
        // Hz (6.9 ms), so pictures pile up and one is promoted. At 60 Hz nothing waits, so nothing
        // can be.
        EXPECT_EQ(s.promoted > 0, c.paces) << "bursts outrun the display's pacing";
        EXPECT_EQ(stream.stalls, 0);
    }
}

TEST(SurfacePresenter, DeliveryGapsAreCountedByTheirBounds) {
    struct Case {
        std::uint64_t gapUs;
        // The two lower counters overlap: a gap of 6999 us counts in both. The bounds themselves
        // are outside, so 7000 is not below 7 ms and 25000 is not above 25 ms.
        std::uint64_t lt7, lt12, gt25;
    };
    const Case cases[] = {{6999, 1, 1, 0}, {7000, 0, 1, 0}, {11999, 0, 1, 0},
                          {12000, 0, 0, 0}, {25000, 0, 0, 0}, {25001, 0, 0, 1}};
    for (const Case& c : cases) {
        // A new fixture for each gap starts the counters at zero. The first delivery has none
        // before it, so only the gap between 50 and 51 is measured.
        PresenterFixture f;
        f.deliver(50);
        f.nowUs += c.gapUs;
        f.deliver(51);
        const PresentationStats& s = f.presenter.stats();
        EXPECT_EQ(s.drainLt7ms, c.lt7) << c.gapUs;
        EXPECT_EQ(s.drainLt12ms, c.lt12) << c.gapUs;
        EXPECT_EQ(s.drainGt25ms, c.gt25) << c.gapUs;
    }
}

// Seventeen records are presented before a single swap, so the record of key 1 is lost and the
// totals cover keys 2 to 17.
TEST(SurfacePresenter, SwapsStampPresentedRecordsAndKeepOnlyTheNewestSixteen) {
    PresenterFixture f;
    for (std::uint64_t key = 1; key <= 17; ++key) {
        FrameTiming t;
        // The clock stands still, so each record has the same spans: 2000 us from publishing to
        // submission, 1000 us from mailbox to submission and 1000 us from submission to the swap.
        t.publishStartUs = f.nowUs - 3000;
        t.mailboxPostUs = f.nowUs - 2000;
        t.presentUs = f.nowUs - 1000;
        t.directSampled = key % 2;
        f.presenter.onFramePresented(t, key);
    }
    f.presenter.onFramePresented(FrameTiming{}, 0);  // no key: ignored
    f.presenter.onFrameSwapped();
    const PresentationStats& s = f.presenter.stats();
    EXPECT_EQ(s.presented, 16u) << "the 17th record dropped the oldest";
    EXPECT_EQ(s.swaps, 1u);
    EXPECT_EQ(s.directPresented, 8u);  // keys 3, 5, ..., 17
    EXPECT_EQ(s.publishToSubmitCount, 16u);
    EXPECT_EQ(s.publishToSubmitUsTotal, 16u * 2000);
    EXPECT_EQ(s.mailboxToSubmitUsTotal, 16u * 1000);
    EXPECT_EQ(s.submitToSwapUsTotal, 16u * 1000);
    EXPECT_EQ(s.swapDelayMaxUs, 1000u);
    EXPECT_EQ(s.lastPresentedKey, 17u);

    f.presenter.onFrameSwapped();
    EXPECT_EQ(f.presenter.stats().swaps, 1u) << "a swap with nothing presented is not counted";

    // Taking the statistics returns them and starts a new window.
    const PresentationStats taken = f.presenter.takeStats();
    EXPECT_EQ(taken.presented, 16u);
    EXPECT_EQ(f.presenter.stats().presented, 0u);
    EXPECT_EQ(f.presenter.stats().lastPresentedKey, 17u) << "kept across statistics windows";
}

// Binding null resets even lastPresentedKey, which takeStats() keeps.
TEST(SurfacePresenter, BindingTheSameItemKeepsStateAndNullDetachesEverything) {
    PresenterFixture f;
    f.presentAndSwap(5);
    f.presenter.setVideoSurface(&f.item);
    EXPECT_EQ(f.presenter.stats().presented, 1u) << "same item: nothing changes";
    f.presenter.setVideoSurface(nullptr);
    EXPECT_EQ(f.presenter.stats().presented, 0u);
    EXPECT_EQ(f.presenter.stats().lastPresentedKey, 0u);
    EXPECT_EQ(f.presenter.videoSurfaceRaw(), nullptr);
    EXPECT_FALSE(f.presenter.gpuPathReady());
    f.deliver(60);
    EXPECT_FALSE(f.item.gpuMode()) << "unbound item is not driven";
}

TEST(SurfacePresenter, AClearRequestFromAnotherThreadLeavesGpuMode) {
    PresenterFixture f;
    f.deliver(70);
    ASSERT_TRUE(f.item.gpuMode());
    // The join only shows that the request was made; the item leaves GPU mode when this thread's
    // event loop runs, hence the wait.
    std::thread([&] { f.presenter.requestSurfaceGpuClear(); }).join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.item.gpuMode(); }, 5000));
}

TEST(SurfacePresenter, DestroyedItemIsUnbound) {
    // Only the epoch hook is set, so binding and unbinding must work with the other three empty.
    SurfacePresenter presenter{SurfacePresenter::Hooks{[] { return std::uint64_t(0); }, {}, {}, {}}};
    auto* item = new VideoSurfaceItem();
    presenter.setVideoSurface(item);
    EXPECT_NE(presenter.videoSurfaceRaw(), nullptr);
    delete item;
    EXPECT_EQ(presenter.videoSurfaceRaw(), nullptr);
    EXPECT_EQ(presenter.videoSurface(), nullptr);
}

// Runs in a child, on the scene graph the parent chose for it (fixed once per process).
TEST(SurfacePresenter, DISABLED_RealWindowChild) {
    test::SurfaceWindow win({320, 180});
    VideoSurfaceItem item;
    win.place(item);
    std::uint64_t epoch = 1;
    int ready = 0;
    SurfacePresenter presenter{SurfacePresenter::Hooks{[&] { return epoch; }, [&](const char*) { ++ready; }, {}, {}}};
    presenter.setVideoSurface(&item);
    ASSERT_TRUE(win.show());
    EXPECT_EQ(presenter.boundWindow(), &win.window());
    ASSERT_TRUE(QTest::qWaitFor([&] { return presenter.surfaceSupportsSharedFrames(); }, 10000))
        << "the item reports that its window draws shared frames";
    EXPECT_EQ(presenter.surfaceAdapterId(), kHostMemoryAdapterId);
    presenter.setDecoderAdapterId(kHostMemoryAdapterId);

    Nv12FrameSharer sharer;
    sharer.configure(5);
    const test::Nv12Picture picture = test::Nv12Picture::solid(640, 360, 120, 100, 170);
    std::uint64_t lastKey = 0;
    // Each picture must reach the screen before the next is offered, so none is coalesced and the
    // ready hook runs exactly three times.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(sharer.publish(picture.frame()), Nv12FrameSharer::kPublished);
        const auto& pub = sharer.lastPublication();
        GpuSharedFrame frame;
        frame.sharedHandle = pub.sharedHandle;
        frame.frameKey = lastKey = pub.frameKey;
        frame.textureWidth = pub.textureWidth;
        frame.textureHeight = pub.textureHeight;
        frame.visibleWidth = pub.visibleWidth;
        frame.visibleHeight = pub.visibleHeight;
        frame.epoch = epoch;
        frame.timing.publishStartUs = 1;  // far in the past: counted
        presenter.offerGpuFrame(frame);
        ASSERT_TRUE(QTest::qWaitFor([&] { return presenter.stats().lastPresentedKey == lastKey; }, 10000))
            << "picture " << i << " reached the screen";
    }
    EXPECT_GE(presenter.stats().presented, 3u);
    EXPECT_GE(presenter.stats().publishToSubmitCount, 3u);
    EXPECT_EQ(ready, 3);
    test::SurfaceWindow::keep(win.grab(), qEnvironmentVariableIsSet("QT_QUICK_BACKEND") ? "presented_picture_software"
                                                                                       : "presented_picture");
}

TEST(SurfacePresenter, PicturesOfARealWindowAreStampedAtItsSwapsOnBothSceneGraphs) {
    KOC_REQUIRE_TEST_DISPLAY();
    // The first entry has no value, which leaves the variable unset in the child and so selects
    // the default scene graph.
    for (const char* backend : {"QT_QUICK_BACKEND", "QT_QUICK_BACKEND=software"}) {
        SCOPED_TRACE(backend);
        const auto child = test::runTestInChild(QStringLiteral("SurfacePresenter.DISABLED_RealWindowChild"),
                                                {QString::fromLatin1(backend)});
        ASSERT_TRUE(child.finished) << child.output.constData();
        EXPECT_EQ(child.exitCode, 0) << child.output.constData();
    }
}

}  // namespace
}  // namespace koc::media
