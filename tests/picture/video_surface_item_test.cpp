/*
 * Checks VideoSurfaceItem without a window: where it places a picture, when it reports that this
 * place changed, and how it limits redraw retries. The item holds a CPU image and a shared GPU
 * frame side by side; the GPU frame decides the content rectangle until a handle of 0 brings the
 * image back. Retries belong to the key of the current GPU frame and run on a timer, so the tests
 * wait in the event loop for each to end.
 */
#include "media/video_surface_item.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

namespace {

TEST(VideoSurfaceItem, ContentRectIsAspectCorrectAndCentred) {
    struct Case {
        QSizeF item;
        QSize frame;
        bool gpu;
        QRectF expected;
    };
    // In the first case the width limits: 1080 * 1000 / 1920 = 562.5 high, and (1000 - 562.5) / 2
    // = 218.75 above. An item or frame with a side of zero or less gives an empty rectangle.
    const Case cases[] = {
        {{1000, 1000}, {1920, 1080}, false, {0, 218.75, 1000, 562.5}},
        {{1000, 1000}, {1080, 1920}, false, {218.75, 0, 562.5, 1000}},
        {{1920, 1080}, {1920, 1080}, false, {0, 0, 1920, 1080}},
        {{800, 600}, {1280, 720}, true, {0, 75, 800, 450}},
        {{0, 600}, {1280, 720}, false, {}},
        {{800, 600}, {0, 720}, true, {}},
        {{800, -1}, {1280, 720}, false, {}},
    };
    for (const Case& c : cases) {
        VideoSurfaceItem item;
        item.setSize(c.item);
        if (c.gpu) {
            // The texture is padded; only the visible size counts.
            item.setGpuFrame(0x100, c.frame.width() + 16, c.frame.height() + 8, c.frame.width(),
                             c.frame.height(), 1);
        } else if (!c.frame.isEmpty()) {
            item.setImage(QImage(c.frame, QImage::Format_RGB32));
        }
        EXPECT_EQ(item.contentRect(), c.expected) << c.item.width() << "x" << c.item.height() << " frame "
                                                  << c.frame.width() << "x" << c.frame.height();
    }
}

TEST(VideoSurfaceItem, GpuFrameSignalsOnlyRealChangesAndFallsBackToTheImage) {
    VideoSurfaceItem item;
    item.setSize({640, 480});
    item.setImage(QImage(QSize(100, 100), QImage::Format_RGB32));
    QSignalSpy changed(&item, &VideoSurfaceItem::contentRectChanged);

    item.setGpuFrame(0x100, 1920, 1088, 1920, 1080, 7);
    EXPECT_EQ(changed.count(), 1) << "entering GPU mode";
    EXPECT_TRUE(item.gpuMode());
    item.setGpuFrame(0x100, 1920, 1088, 1920, 1080, 7);
    EXPECT_EQ(changed.count(), 1) << "same values";
    item.setGpuFrame(0x101, 1920, 1088, 1920, 1080, 8);
    EXPECT_EQ(changed.count(), 1) << "new picture, same size";
    // The image is stored although it is not shown, and it is the one used after GPU mode ends.
    item.setImage(QImage(QSize(50, 100), QImage::Format_RGB32));
    EXPECT_EQ(changed.count(), 1) << "a CPU picture does not move a GPU picture";
    item.setGpuFrame(0x101, 1280, 720, 1280, 720, 9);
    EXPECT_EQ(changed.count(), 2) << "visible size changed";

    // The key must be that of the current frame, or the request would be ignored.
    item.requestRedrawRetry(9);
    ASSERT_TRUE(item.retryPending());
    item.setGpuFrame(0, 0, 0, 0, 0);
    EXPECT_EQ(changed.count(), 3) << "back to the CPU picture";
    EXPECT_FALSE(item.gpuMode());
    EXPECT_FALSE(item.retryPending()) << "leaving GPU mode stops the retry";
    // The 50x100 image set during GPU mode, scaled by 4.8 to 240x480 and centred: (640 - 240) / 2
    // = 200.
    EXPECT_EQ(item.contentRect(), QRectF(200, 0, 240, 480));
}

TEST(VideoSurfaceItem, RedrawRetriesGrowAndStopAfterFivePerKey) {
    VideoSurfaceItem item;
    item.setSize({64, 64});
    item.setGpuFrame(0x100, 64, 64, 64, 64, 5);

    item.requestRedrawRetry(4);
    EXPECT_FALSE(item.retryPending()) << "not the current key";

    for (int i = 0; i < 5; ++i) {
        item.requestRedrawRetry(5);
        ASSERT_TRUE(item.retryPending()) << i;
        EXPECT_EQ(item.retryDelayMs(), VideoSurfaceItem::kRetryDelaysMs[i]);
        // A request made while one is pending must not use up a further attempt.
        item.requestRedrawRetry(5);  // one retry at a time
        EXPECT_EQ(item.retryCount(), i + 1);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !item.retryPending(); }, 5000));
    }
    item.requestRedrawRetry(5);
    EXPECT_FALSE(item.retryPending()) << "a sixth request for the same key";

    item.setGpuFrame(0x100, 64, 64, 64, 64, 6);
    item.requestRedrawRetry(6);
    EXPECT_TRUE(item.retryPending());
    EXPECT_EQ(item.retryDelayMs(), VideoSurfaceItem::kRetryDelaysMs[0]) << "a new key starts again";

    ASSERT_TRUE(QTest::qWaitFor([&] { return !item.retryPending(); }, 5000));
    // Starts at 1 because key 6 has already had one retry; these four use up its five.
    for (int i = 1; i < 5; ++i) {
        item.requestRedrawRetry(6);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !item.retryPending(); }, 5000));
    }
    item.invalidateGpu();
    // Still key 6, which without the reset would be refused like the sixth request for key 5.
    item.requestRedrawRetry(6);
    EXPECT_TRUE(item.retryPending()) << "invalidateGpu resets the count";
}

}  // namespace
