// Pictures through the presentation feature's sink: software pictures shared through the frame ring to
// the bound video item whenever the item draws shared frames; hardware pictures while the item
// and the decoding device agree, read back and converted otherwise, and for good once a
// picture could not be shared. The decoders of this build never produce hardware pictures, so
// synthetic NV12 pictures stand in for them; the item reports its render API the way a drawn
// item does.
#include "presentation_fixture.h"

#include "controller/presentation/pipeline_adapters.h"
#include "media/remote_frame_provider.h"
#include "media/nv12_frame_sharer.h"
#include "media/picture_ref.h"
#include "media/shared_picture_slot.h"
#include "media/surface_presenter.h"
#include "media/video_surface_item.h"
#include "picture/nv12_fixture.h"

#include <QSignalSpy>
#include <QTest>

#include <thread>

namespace {

using koc::media::SurfacePresenter;
using koc::controller::PipelineFrameSink;
using koc::test::PresentationTest;
using koc::test::Nv12Picture;

constexpr int kWaitMs = 10000;

koc::DecodedFrame hardware(const Nv12Picture& picture) {
    koc::DecodedFrame f = picture.frame();
    f.isHardware = true;
    return f;
}

class SharedFrameSinkTest : public PresentationTest {
protected:
    void SetUp() override {
        feature = makeFeature(&provider);
        ASSERT_TRUE(feature);
        presenter = feature->findChild<SurfacePresenter*>();
        ASSERT_NE(presenter, nullptr);
        sink = std::make_unique<PipelineFrameSink>(*feature);
        feature->setVideoSurface(&item);
    }

    // The item draws shared frames, and the decoding device sits on the same adapter.
    void agreeOnAdapter() {
        emit item.renderApiDetected(true, koc::media::kHostMemoryAdapterId);
        presenter->setDecoderAdapterId(koc::media::kHostMemoryAdapterId);
        ASSERT_TRUE(presenter->gpuPathReady());
    }

    // Delivers on a thread of its own, as the decode worker does.
    bool deliver(const koc::DecodedFrame& frame, std::uint64_t epoch = 0) {
        bool result = false;
        std::thread([&] { result = sink->deliverFrame(frame, epoch); }).join();
        return result;
    }

    RemoteFrameProvider provider;
    VideoSurfaceItem item;
    std::unique_ptr<PresentationFeature> feature;
    SurfacePresenter* presenter = nullptr;
    std::unique_ptr<PipelineFrameSink> sink;
    const Nv12Picture red = Nv12Picture::solid(640, 360, 81, 90, 240);
    const Nv12Picture blue = Nv12Picture::solid(640, 360, 41, 240, 110);
};

TEST_F(SharedFrameSinkTest, SharedPicturesReachTheItemNewestFirstAndNothingIsConverted) {
    ASSERT_NO_FATAL_FAILURE(agreeOnAdapter());
    QSignalSpy ready(feature.get(), &PresentationFeature::videoFrameReadyChanged);
    // Two pictures before the GUI thread runs: one delivery, showing the newer one.
    ASSERT_TRUE(deliver(hardware(red)));
    ASSERT_TRUE(deliver(hardware(blue)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return item.gpuMode(); }, kWaitMs));
    QTest::qWait(50);
    EXPECT_EQ(presenter->published(), 2u);
    EXPECT_EQ(presenter->coalesced(), 1u);
    EXPECT_EQ(presenter->drained(), 1u);
    EXPECT_EQ(item.frameKey() + 1, koc::media::Nv12FrameSharer::peekNextFrameKey()) << "the newer picture";
    // The visible size, not the ring's padded 640x368 textures, shapes the picture.
    item.setSize({1280, 720});
    EXPECT_EQ(item.contentRect(), QRectF(0, 0, 1280, 720));
    EXPECT_EQ(ready.count(), 1);
    EXPECT_TRUE(feature->videoFrameReady());
    EXPECT_TRUE(provider.currentImage().isNull());
    EXPECT_EQ(sink->readbackCount(), 0u);
    EXPECT_TRUE(QTest::qWaitFor([&] { return feature->frameWidth() == 640; }, kWaitMs));
}

// Software pictures live in host memory like the ring: no decoding device has to agree.
TEST_F(SharedFrameSinkTest, SoftwarePicturesTakeTheRingWheneverTheItemDrawsIt) {
    struct Row {
        const char* name;
        bool itemShares;
        bool sharingDisabled;
        bool shared;
    } rows[] = {
        {"item draws shared frames", true, false, true},
        {"item draws no shared frames", false, false, false},
        {"sharing ended for good", true, true, false},
    };
    std::uint64_t published = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        emit item.renderApiDetected(row.itemShares, row.itemShares ? koc::media::kHostMemoryAdapterId : 0);
        presenter->setGpuShareDisabled(row.sharingDisabled);
        provider.setImage(QImage());
        ASSERT_TRUE(deliver(red.frame()));
        if (row.shared) ++published;
        EXPECT_EQ(presenter->published(), published);
        EXPECT_EQ(provider.currentImage().isNull(), row.shared);
        EXPECT_EQ(sink->readbackCount(), 0u);
    }
}

// A broken software picture is refused without ending sharing for the pictures after it.
TEST_F(SharedFrameSinkTest, ABrokenSoftwarePictureLeavesSharingOn) {
    emit item.renderApiDetected(true, koc::media::kHostMemoryAdapterId);
    koc::DecodedFrame broken = red.frame();
    broken.uvPlane = nullptr;
    EXPECT_FALSE(deliver(broken));
    EXPECT_TRUE(presenter->hostSharingReady());
    ASSERT_TRUE(deliver(blue.frame()));
    EXPECT_EQ(presenter->published(), 1u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return item.gpuMode(); }, kWaitMs));
}

TEST_F(SharedFrameSinkTest, PicturesOfAnEndedStreamAreNotShown) {
    ASSERT_NO_FATAL_FAILURE(agreeOnAdapter());
    // A publication stamped with an epoch other than the pipeline's: the delivery runs and
    // applies nothing.
    ASSERT_TRUE(deliver(hardware(red), 7));
    ASSERT_TRUE(QTest::qWaitFor([&] { return presenter->drained() == 1; }, kWaitMs));
    EXPECT_FALSE(item.gpuMode());
    EXPECT_FALSE(feature->videoFrameReady());
}

TEST_F(SharedFrameSinkTest, WithoutAgreementHardwarePicturesAreReadBack) {
    struct Row {
        const char* name;
        bool itemShares;
        std::uint64_t decoderAdapter;
    } rows[] = {
        {"item draws no shared frames", false, koc::media::kHostMemoryAdapterId},
        {"no decoding device", true, 0},
        {"another adapter", true, koc::media::kHostMemoryAdapterId + 1},
    };
    std::uint64_t readBack = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        emit item.renderApiDetected(row.itemShares, row.itemShares ? koc::media::kHostMemoryAdapterId : 0);
        presenter->setDecoderAdapterId(row.decoderAdapter);
        provider.setImage(QImage());
        ASSERT_TRUE(deliver(hardware(red)));
        EXPECT_EQ(sink->readbackCount(), ++readBack);
        const QImage image = provider.currentImage();
        ASSERT_EQ(image.size(), QSize(640, 360));
        EXPECT_GT(image.pixelColor(320, 180).red(), 220);
        EXPECT_EQ(presenter->published(), 0u);
    }
    EXPECT_FALSE(item.gpuMode());
}

TEST_F(SharedFrameSinkTest, APictureThatCannotBeSharedEndsSharingForGood) {
    ASSERT_NO_FATAL_FAILURE(agreeOnAdapter());
    ASSERT_TRUE(deliver(hardware(red)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return item.gpuMode(); }, kWaitMs));

    // A hardware picture without planes in reach can be neither shared nor read back.
    koc::DecodedFrame unreachable = hardware(red);
    unreachable.yPlane = nullptr;
    unreachable.uvPlane = nullptr;
    EXPECT_FALSE(deliver(unreachable));
    EXPECT_FALSE(presenter->gpuPathReady());
    // The item leaves GPU mode while it still exists.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !item.gpuMode(); }, kWaitMs));

    // From now on every picture takes the read-back path, even though the item and the
    // device still agree.
    ASSERT_TRUE(deliver(hardware(blue)));
    EXPECT_EQ(sink->readbackCount(), 1u);
    EXPECT_GT(provider.currentImage().pixelColor(320, 180).blue(), 200);
    EXPECT_EQ(presenter->published(), 1u);
    QTest::qWait(50);
    EXPECT_FALSE(item.gpuMode());
}

}  // namespace

// The ring holds the decoder's pictures by reference: an item that takes none of them keeps
// only those the presenter may still show held (here the one it was offered last) and the
// newest, and a new stream or the sink's end lets every one go.
TEST_F(SharedFrameSinkTest, PicturesTheItemNeverTakesAreBoundedAndLetGoOnANewStream) {
    emit item.renderApiDetected(true, koc::media::kHostMemoryAdapterId);
    ASSERT_TRUE(presenter->hostSharingReady());
    std::vector<Nv12Picture> pictures;
    const auto held = [&pictures] {
        std::size_t n = 0;
        for (const Nv12Picture& p : pictures) n += koc::media::pictureReferenceCount(p.source.frame()) > 1 ? 1 : 0;
        return n;
    };
    for (int i = 0; i < 12; ++i) {
        pictures.push_back(Nv12Picture::solid(640, 360, 81, 90, 240));
        ASSERT_TRUE(deliver(pictures.back().frame()));
        EXPECT_LE(held(), 2u);
    }
    EXPECT_EQ(held(), 2u);
    EXPECT_EQ(sink->discardUnreadPictures(), 2u);
    EXPECT_EQ(held(), 0u);

    for (int i = 0; i < 3; ++i) {
        pictures.push_back(Nv12Picture::solid(640, 360, 41, 240, 110));
        ASSERT_TRUE(deliver(pictures.back().frame()));
    }
    EXPECT_EQ(held(), 2u);
    sink.reset();
    EXPECT_EQ(held(), 0u) << "the sink's end";
}
