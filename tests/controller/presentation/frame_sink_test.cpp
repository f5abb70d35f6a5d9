// Decoded pictures through the presentation feature's sink into the frame provider: the size
// limit of the image path, the colour conversion, refusals, and what the GUI thread sees
// afterwards.
#include "presentation_fixture.h"

#include "controller/presentation/pipeline_adapters.h"
#include "media/remote_frame_provider.h"

#include <QSignalSpy>
#include <QTest>

#include <vector>

namespace {

using koc::controller::PipelineFrameSink;
using koc::test::PresentationTest;

// A solid NV12 picture (BT.601 limited-range values).
struct Nv12Picture {
    Nv12Picture(int w, int h, std::uint8_t y, std::uint8_t u, std::uint8_t v)
        : width(w), height(h), luma(std::size_t(w) * h, y), chroma(std::size_t(w + (w & 1)) * ((h + 1) / 2)) {
        for (std::size_t i = 0; i + 1 < chroma.size(); i += 2) {
            chroma[i] = u;
            chroma[i + 1] = v;
        }
    }
    koc::DecodedFrame frame() const {
        koc::DecodedFrame f;
        f.yPlane = luma.data();
        f.uvPlane = chroma.data();
        f.yStride = width;
        f.uvStride = width + (width & 1);
        f.width = width;
        f.height = height;
        return f;
    }
    int width, height;
    std::vector<std::uint8_t> luma, chroma;
};

class FrameSinkTest : public PresentationTest {
protected:
    RemoteFrameProvider provider;
};

TEST_F(FrameSinkTest, PicturesWiderThan1920AreScaledDownKeepingTheAspect) {
    struct Row {
        int w, h, outW, outH;
    } rows[] = {{3840, 2160, 1920, 1080}, {1080, 2400, 1080, 2400}, {1920, 1080, 1920, 1080},
                {2560, 1081, 1920, 811}, {321, 241, 321, 241}};
    auto c = makeFeature(&provider);
    PipelineFrameSink sink(*c);
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.w) + "x" + std::to_string(row.h));
        const Nv12Picture picture(row.w, row.h, 81, 90, 240);  // red
        ASSERT_TRUE(sink.deliverFrame(picture.frame(), 0));
        const QImage image = provider.currentImage();
        EXPECT_EQ(image.width(), row.outW);
        EXPECT_EQ(image.height(), row.outH);
        EXPECT_EQ(image.format(), QImage::Format_RGBX8888) << "opaque: uploaded without conversion";
        const QColor centre = image.pixelColor(image.width() / 2, image.height() / 2);
        EXPECT_GT(centre.red(), 220);
        EXPECT_LT(centre.green(), 40);
        EXPECT_LT(centre.blue(), 40);
    }
}

// The image path converts with the matrix the NV12 node uses for the same picture: BT.601
// below HD widths, BT.709 from 1280 on (limited range both). The YUV values are each
// matrix's own coding of the colour, so the other matrix would be off by far more than the
// tolerance.
TEST_F(FrameSinkTest, ImagesUseTheMatrixOfThePicturesWidth) {
    struct Row {
        const char* name;
        int width, height;
        std::uint8_t y, u, v;
        int r, g, b;
    } rows[] = {
        {"bt601_orange", 640, 360, 139, 77, 182, 230, 120, 40},
        {"bt709_orange", 1280, 720, 134, 82, 180, 230, 120, 40},
        {"bt709_teal", 1920, 1080, 130, 145, 70, 30, 160, 170},
    };
    auto c = makeFeature(&provider);
    PipelineFrameSink sink(*c);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Nv12Picture picture(row.width, row.height, row.y, row.u, row.v);
        ASSERT_TRUE(sink.deliverFrame(picture.frame(), 0));
        const QColor centre = provider.currentImage().pixelColor(row.width / 2, row.height / 2);
        EXPECT_NEAR(centre.red(), row.r, 6);
        EXPECT_NEAR(centre.green(), row.g, 6);
        EXPECT_NEAR(centre.blue(), row.b, 6);
    }
}

TEST_F(FrameSinkTest, InvalidPicturesAreNotShown) {
    auto c = makeFeature(&provider);
    PipelineFrameSink sink(*c);
    const Nv12Picture picture(64, 64, 16, 128, 128);
    koc::DecodedFrame narrowStride = picture.frame();
    narrowStride.yStride = 32;
    koc::DecodedFrame noChroma = picture.frame();
    noChroma.uvPlane = nullptr;
    koc::DecodedFrame onePixelHigh = picture.frame();
    onePixelHigh.height = 1;
    for (const koc::DecodedFrame& f : {narrowStride, noChroma, onePixelHigh}) EXPECT_FALSE(sink.deliverFrame(f, 0));
    EXPECT_TRUE(provider.currentImage().isNull());
}

TEST_F(FrameSinkTest, WithoutAProviderNothingIsConverted) {
    auto c = makeFeature(nullptr);
    PipelineFrameSink sink(*c);
    const Nv12Picture picture(64, 64, 16, 128, 128);
    EXPECT_FALSE(sink.deliverFrame(picture.frame(), 0));
}

TEST_F(FrameSinkTest, ADecoderThatCannotBeCreatedIsReported) {
    auto c = makeFeature(&provider);
    PipelineFrameSink sink(*c);
    sink.onDecoderEvent(koc::IDecodedFrameSink::kDecoderCreateFailed);
    ASSERT_TRUE(QTest::qWaitFor([&] { return statusText == "H.264 decoder initialization failed"; }, 5000))
        << statusText.toStdString();
    EXPECT_FALSE(busy);
}

TEST_F(FrameSinkTest, TheGuiThreadLearnsTheSizeAndTheFirstPicture) {
    auto c = makeFeature(&provider);
    PipelineFrameSink sink(*c);
    QSignalSpy frames(c.get(), &koc::controller::PresentationFeature::frameChanged);
    QSignalSpy ready(c.get(), &koc::controller::PresentationFeature::videoFrameReadyChanged);
    const Nv12Picture picture(640, 360, 41, 240, 110);  // blue
    // Two pictures before the GUI thread runs: one notice is queued, not two.
    ASSERT_TRUE(sink.deliverFrame(picture.frame(), 0));
    ASSERT_TRUE(sink.deliverFrame(picture.frame(), 0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return c->frameInfoReady(); }, 5000));
    QTest::qWait(50);
    EXPECT_EQ(c->frameWidth(), 640);
    EXPECT_EQ(c->frameHeight(), 360);
    EXPECT_EQ(frames.count(), 1);
    EXPECT_EQ(ready.count(), 1);
    // A device whose version cannot be read shows its first picture at once.
    EXPECT_TRUE(c->videoFrameReady());
    EXPECT_EQ(c->currentImage().size(), QSize(640, 360));
    EXPECT_GT(c->currentImage().pixelColor(320, 180).blue(), 200);
}

}  // namespace
