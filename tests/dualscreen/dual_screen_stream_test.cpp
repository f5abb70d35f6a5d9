// DualScreenStream: intake, key-frame gate, parameter-set assembly, decoder life, the two
// ways a picture reaches the surface, and teardown, over a fed channel and probe decoders;
// then a real H.264 clip through the platform's decoders.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <atomic>
#include <thread>

#include "device-sim/video/sim_video_encoder.h"
#include "dual_fakes.h"
#include "dualscreen/dual_screen_stream.h"
#include "media/pipeline_fakes.h"
#include "media/video_surface_item.h"
#include "support/captured_stderr.h"

namespace {

using koc::dualscreen::DualScreenStream;
using namespace koc::test;

// The smallest config that starts. FakeChannel only records the parameters, so nothing is sent to
// this host.
DualScreenStream::Config config(bool hevc = false) {
    DualScreenStream::Config c;
    c.host = "127.0.0.1";
    c.port = 5004;
    c.sessionId = 77;
    c.hevc = hevc;
    return c;
}

// The probes are declared before the stream and so are destroyed after it. The fake channel and
// decoders hold references to them, and the channel still writes to its probe in its destructor.
struct Rig {
    ChannelProbe channel;
    DecoderProbe decoders;
    DualScreenStream stream{fakeChannels(channel), std::make_unique<ProbeBackend>(decoders)};

    // Hands a frame over and waits until the worker took it: the queue holds only four, so a
    // test that pushed faster than the worker decodes would see overflow drops.
    void push(Bytes payload, std::uint64_t pts = 0) {
        // A fatal assertion here leaves only this helper; the failure is recorded, but the calling
        // test runs on.
        ASSERT_TRUE(channel.push(frameOf(std::move(payload), pts)));
        // An empty queue means the worker has taken the frame, not that it has finished decoding
        // it. Tests that look at results therefore wait again, through decoded(), handled() or a
        // counter.
        ASSERT_TRUE(waitUntil([&] { return stream.statsSnapshot().queueFrames == 0; }));
    }
    // Hands a frame over without waiting.
    void pushNow(Bytes payload, std::uint64_t pts = 0) { ASSERT_TRUE(channel.push(frameOf(std::move(payload), pts))); }
    // Frames are handled in order, so once the decoder saw n inputs, every earlier frame is done.
    bool decoded(std::size_t n) {
        // The probe records an input inside decode(), before the picture is handed out, so the
        // n-th frame itself may still be in progress when this returns.
        return waitUntil([&] { return decoders.decodeCalls() >= n; });
    }
    // Dropped frames never reach the decoder, so decoded() cannot see them; this waits on the
    // stream's own counters. Both are lower bounds, so a test that needs an exact count compares
    // it afterwards.
    bool handled(std::uint64_t decodeIn, std::uint64_t waitingDrops) {
        return waitUntil([&] {
            const auto s = stream.statsSnapshot();
            return s.decodeIn >= decodeIn && s.waitingDrops >= waitingDrops;
        });
    }
};

// A refused start is not a no-op: the first bad config also ends the running stream, which is why
// no channel is alive at the end. The second bad config meets a stream that is already stopped.
TEST(DualScreenStream, StartRefusesAnIncompleteConfigAndStopsWhatRan) {
    Rig rig;
    ASSERT_TRUE(rig.stream.start(config()));
    EXPECT_EQ(rig.channel.params.port, 5004);
    EXPECT_EQ(rig.channel.params.sessionId, 77u);
    for (auto bad : {std::make_pair(std::string(), std::uint16_t{5004}), std::make_pair(std::string("h"), std::uint16_t{0})}) {
        DualScreenStream::Config c = config();
        c.host = bad.first;
        c.port = bad.second;
        EXPECT_FALSE(rig.stream.start(c));
        EXPECT_FALSE(rig.stream.isRunning());
    }
    EXPECT_EQ(rig.channel.created, 1) << "an incomplete config makes no channel";
    EXPECT_EQ(rig.channel.alive, 0);
}

// The channel is made before it is activated, so a failed activation has to destroy it again, and
// alive returns to 0.
TEST(DualScreenStream, AChannelThatDoesNotActivateFailsTheStart) {
    CapturedStderr err;
    Rig rig;
    rig.channel.activateResult = false;
    EXPECT_FALSE(rig.stream.start(config()));
    EXPECT_EQ(rig.channel.alive, 0);
    EXPECT_TRUE(err.text().contains("[DualScreen] stream=1 UDP activate failed (port=5004)\n"));
}

// The first stop has nothing to end and stays silent. After the run, two stops leave one line, so
// repeated calls are harmless to the log.
TEST(DualScreenStream, StopLogsOnlyAfterARun) {
    CapturedStderr err;
    Rig rig;
    rig.stream.stop();
    EXPECT_FALSE(err.text().contains("stream=1 stopped"));
    ASSERT_TRUE(rig.stream.start(config()));
    EXPECT_TRUE(err.text().contains("[DualScreen] stream=1 UDP active host=127.0.0.1 port=5004 session=77 codec=H.264\n"));
    rig.stream.stop();
    rig.stream.stop();
    EXPECT_EQ(err.text().count("[DualScreen] stream=1 stopped\n"), 1);
}

// In the first row the leading P is dropped, the parameter sets pass, the next P is dropped
// because they did not end the wait, and the IDR and last P pass: three inputs and two drops.
TEST(DualScreenStream, PicturesBeforeTheFirstKeyFrameNeverReachTheDecoder) {
    struct Row {
        bool hevc;
        std::vector<Bytes> frames;
        std::size_t decoderInputs;  // frames that reached the decoder
        std::uint64_t waitingDrops;
    };
    const Row rows[] = {
        // H.264: only an IDR slice ends the wait; parameter sets alone pass.
        {false, {kP, cat({kSps, kPps}), kP, cat({kSps, kPps, kIdr}), kP}, 3, 2},
        // HEVC: a CRA ends it as well as an IDR.
        {true, {kHevcP, cat({kHevcVps, kHevcSps, kHevcPps, kHevcCra}), kHevcP}, 2, 1},
        {true, {kHevcP, kHevcP, cat({kHevcVps, kHevcSps, kHevcPps, kHevcIdr})}, 1, 2},
    };
    for (const Row& r : rows) {
        Rig rig;
        ASSERT_TRUE(rig.stream.start(config(r.hevc)));
        for (const Bytes& f : r.frames) rig.push(f);
        ASSERT_TRUE(rig.handled(r.decoderInputs, r.waitingDrops));
        // A last frame through the gate proves every earlier one was handled.
        rig.push(r.hevc ? kHevcP : kP);
        // With this extra input seen, the earlier frames are settled, so the drop count can be
        // compared exactly.
        ASSERT_TRUE(rig.decoded(r.decoderInputs + 1));
        EXPECT_EQ(rig.stream.statsSnapshot().waitingDrops, r.waitingDrops);
        EXPECT_FALSE(rig.stream.statsSnapshot().waitingForKeyFrame);
    }
}

// The sets are taken from the first key frame and put before any later frame that lacks them, P
// frames included, in the order VPS, SPS, PPS (SPS, PPS for H.264).
TEST(DualScreenStream, FramesWithoutParameterSetsGetTheCachedOnesInFront) {
    for (const bool hevc : {false, true}) {
        Rig rig;
        ASSERT_TRUE(rig.stream.start(config(hevc)));
        const Bytes key = hevc ? cat({kHevcVps, kHevcSps, kHevcPps, kHevcIdr}) : cat({kSps, kPps, kIdr});
        const Bytes bare = hevc ? kHevcIdr : kIdr;
        const Bytes p = hevc ? kHevcP : kP;
        rig.push(key);
        rig.push(bare);
        rig.push(p);
        ASSERT_TRUE(rig.decoded(3));
        // The worker thread appends to inputs under this mutex, so reading the vector needs it
        // too.
        std::lock_guard<std::mutex> lock(rig.decoders.mutex);
        EXPECT_EQ(rig.decoders.inputs[0], key) << "a complete frame goes in as it came";
        EXPECT_EQ(rig.decoders.inputs[1], hevc ? cat({kHevcVps, kHevcSps, kHevcPps, kHevcIdr}) : cat({kSps, kPps, kIdr}));
        EXPECT_EQ(rig.decoders.inputs[2], hevc ? cat({kHevcVps, kHevcSps, kHevcPps, kHevcP}) : cat({kSps, kPps, kP}));
    }
}

// The key frame blocks inside decode(), so nothing leaves the queue while the test fills it. Four
// P frames fit; the fifth, with pts 99, pushes out the one with pts 0, and the count stays at
// four.
TEST(DualScreenStream, AFullQueueDropsItsOldestAndWaitsForAKeyFrame) {
    Rig rig;
    ASSERT_TRUE(rig.stream.start(config()));
    rig.decoders.with([&] { rig.decoders.hold = true; });
    rig.push(cat({kSps, kPps, kIdr}));
    ASSERT_TRUE(rig.decoders.waitHolding());
    for (int i = 0; i < 4; ++i) rig.pushNow(kP, static_cast<std::uint64_t>(i));
    EXPECT_EQ(rig.stream.statsSnapshot().queueFrames, 4u);
    EXPECT_EQ(rig.stream.statsSnapshot().queueDrops, 0u);
    rig.pushNow(kP, 99);
    const auto s = rig.stream.statsSnapshot();
    EXPECT_EQ(s.queueFrames, 4u);
    EXPECT_EQ(s.queueDrops, 1u);
    EXPECT_TRUE(s.waitingForKeyFrame);
    rig.decoders.with([&] { rig.decoders.hold = false; });
    // The released decoder finishes the key frame. The P frames with pts 1, 2, 3 and 99 then fall
    // to the key-frame wait, which makes one decoder input and four waiting drops.
    ASSERT_TRUE(rig.handled(1, 4));
}

// The large frame pushes out both queued P frames and is then accepted although it exceeds the
// limit by itself, so a big key frame is not refused for its size.
TEST(DualScreenStream, AFrameLargerThanTheByteLimitWaitsAlone) {
    Rig rig;
    ASSERT_TRUE(rig.stream.start(config()));
    rig.decoders.with([&] { rig.decoders.hold = true; });
    rig.push(cat({kSps, kPps, kIdr}));
    ASSERT_TRUE(rig.decoders.waitHolding());
    rig.pushNow(kP);
    rig.pushNow(kP);
    Bytes huge = kP;
    // One byte over the limit is the smallest size that takes this path. The filler holds no zero
    // bytes, so it forms no further start code.
    huge.resize(DualScreenStream::kMaxQueuedBytes + 1, 0x11);
    rig.pushNow(huge);
    auto s = rig.stream.statsSnapshot();
    EXPECT_EQ(s.queueFrames, 1u);
    EXPECT_EQ(s.queueBytes, huge.size());
    // The next arrival makes room by dropping the large one, so the queue never passes the limit twice over.
    rig.pushNow(kP);
    s = rig.stream.statsSnapshot();
    EXPECT_EQ(s.queueFrames, 1u);
    EXPECT_LE(s.queueBytes, DualScreenStream::kMaxQueuedBytes);
    // The worker sits in decode() until hold is cleared, so it has to be released before the
    // stream is torn down.
    rig.decoders.with([&] { rig.decoders.hold = false; });
}

// A failure here is a decode() call that yields no picture. Seven failures, one picture and seven
// more failures make fifteen calls with the same decoder; without the reset, the count would have
// reached eight on the way.
TEST(DualScreenStream, EightFailuresInARowDestroyTheDecoderAndAnyPictureResetsTheCount) {
    Rig rig;
    // The test thread writes this flag while the worker reads it inside decode().
    std::atomic<bool> fail{true};
    rig.decoders.with([&] {
        rig.decoders.result = [&](const Bytes& in) {
            return fail.load() || !koc::scanNalUnits(in.data(), in.size(), false).hasVcl ? 0 : 1;
        };
    });
    ASSERT_TRUE(rig.stream.start(config()));
    rig.push(cat({kSps, kPps, kIdr}));  // failure 1
    for (int i = 0; i < 6; ++i) rig.push(kP);  // failures 2..7
    ASSERT_TRUE(rig.decoded(7));
    // The probe records an input and picks its result under one lock, so once the seventh call is
    // visible, changing the flag cannot alter its outcome.
    fail = false;
    rig.push(kP);  // a picture: the count starts again
    ASSERT_TRUE(rig.decoded(8));
    fail = true;
    for (int i = 0; i < 7; ++i) rig.push(kP);
    ASSERT_TRUE(rig.decoded(15));
    EXPECT_EQ(rig.decoders.decodersMade(), 1);
    EXPECT_FALSE(rig.stream.statsSnapshot().waitingForKeyFrame);
    rig.push(kP);  // the eighth in a row
    ASSERT_TRUE(rig.decoded(16));
    // The sixteenth input is visible before the stream has counted its failure, so the state needs
    // a wait of its own. The P frame after it is then sure to be dropped, and the key frame
    // becomes call 17.
    ASSERT_TRUE(waitUntil([&] { return rig.stream.statsSnapshot().waitingForKeyFrame; }));
    rig.push(kP);
    rig.push(cat({kSps, kPps, kIdr}));
    ASSERT_TRUE(rig.decoded(17));
    EXPECT_EQ(rig.decoders.decodersMade(), 2) << "a new decoder, made at the next key frame";
    EXPECT_EQ(rig.stream.statsSnapshot().waitingDrops, 1u);
}

TEST(DualScreenStream, ADecoderThatCannotOpenMakesTheStreamWaitForTheNextKeyFrame) {
    CapturedStderr err;
    Rig rig;
    rig.decoders.with([&] { rig.decoders.openResult = -1; });
    ASSERT_TRUE(rig.stream.start(config()));
    rig.push(cat({kSps, kPps, kIdr}));
    // The failure must have happened before openResult is changed, or the worker could open the
    // decoder successfully on the first key frame.
    ASSERT_TRUE(waitUntil([&] { return err.text().contains("[DualScreen] stream=1 decoder init failed (-1)\n"); }));
    rig.decoders.with([&] { rig.decoders.openResult = 0; });
    rig.push(kP);  // a fresh decoder must not start on a picture without its references
    rig.push(cat({kSps, kPps, kIdr}));
    ASSERT_TRUE(rig.decoded(1));
    std::lock_guard<std::mutex> lock(rig.decoders.mutex);
    // The failed open led to no decode() call, so this is the first input of all. Had the P frame
    // passed, it would stand here instead.
    EXPECT_EQ(rig.decoders.inputs[0], cat({kSps, kPps, kIdr}));
}

// Width 3840 is halved to 1920, and the height follows to 1080. For 3000x2 the scaled height would
// be 1.28, but the image keeps two rows. A picture of 1280 is not enlarged.
TEST(DualScreenStream, ImagesAreCappedAt1920PixelsWide) {
    struct Row {
        int w, h, imageW, imageH;
    };
    const Row rows[] = {{3840, 2160, 1920, 1080}, {3000, 2, 1920, 2}, {1280, 720, 1280, 720}, {1, 720, 0, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.w);
        Rig rig;
        VideoSurfaceItem surface;
        rig.stream.attachSurface(&surface);
        rig.decoders.with([&] {
            rig.decoders.width = r.w;
            rig.decoders.height = r.h;
        });
        ASSERT_TRUE(rig.stream.start(config()));
        rig.push(cat({kSps, kPps, kIdr}));
        // No image will arrive to wait for, so the test waits until the picture is counted as
        // decoded and then checks that it was not published.
        if (r.imageW == 0) {
            ASSERT_TRUE(rig.decoded(1));
            ASSERT_TRUE(waitUntil([&] { return rig.stream.statsSnapshot().decodeOut == 1; }));
            EXPECT_EQ(rig.stream.statsSnapshot().cpuPublished, 0u) << "a picture one pixel wide is dropped";
            continue;
        }
        ASSERT_TRUE(waitUntil([&] { return !surface.image().isNull(); }));
        EXPECT_EQ(surface.image().width(), r.imageW);
        EXPECT_EQ(surface.image().height(), r.imageH);
        EXPECT_EQ(rig.stream.statsSnapshot().cpuPublished, 1u);
    }
}

// Publishing and delivery are counted separately: two pictures go into the mailbox, none is
// drained and no image signal fires, yet the stream reports that it has a picture.
TEST(DualScreenStream, WithoutASurfacePicturesArePublishedButNotDelivered) {
    Rig rig;
    QSignalSpy images(&rig.stream, &DualScreenStream::imageChanged);
    ASSERT_TRUE(rig.stream.start(config()));
    rig.push(cat({kSps, kPps, kIdr}));
    rig.push(kP);
    ASSERT_TRUE(waitUntil([&] { return rig.stream.statsSnapshot().mailboxPublished == 2; }));
    // Runs events that are already queued, so the zeros below do not merely mean that a delivery
    // was still pending.
    QCoreApplication::processEvents();
    EXPECT_EQ(rig.stream.statsSnapshot().mailboxDrained, 0u);
    EXPECT_EQ(images.count(), 0);
    EXPECT_TRUE(rig.stream.hasPicture());
}

// The sizes are 64x48 twice and then 80x48 twice, which makes two signals for four pictures.
TEST(DualScreenStream, FrameInfoChangesOncePerNewSize) {
    Rig rig;
    QSignalSpy info(&rig.stream, &DualScreenStream::frameInfoChanged);
    ASSERT_TRUE(rig.stream.start(config()));
    rig.push(cat({kSps, kPps, kIdr}));
    rig.push(kP);
    // Both pictures must have taken their size from the probe before the width changes, or the
    // second could already come out 80 wide.
    ASSERT_TRUE(rig.decoded(2));
    rig.decoders.with([&] { rig.decoders.width = 80; });
    rig.push(kP);
    rig.push(kP);
    ASSERT_TRUE(rig.decoded(4));
    ASSERT_TRUE(waitUntil([&] { return info.count() >= 2; }));
    // Gives a surplus signal the chance to arrive before the exact count is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(info.count(), 2);
    EXPECT_EQ(rig.stream.pictureWidth(), 80);
}

// Sharing needs the render adapter and the decoder's device to have the same id, here 7. The
// choice is made per picture, so one stream can move from readback to sharing and back to software
// pictures.
TEST(DualScreenStream, HardwarePicturesAreSharedOnlyWithTheWindowsAdapter) {
    CapturedStderr err;
    Rig rig;
    VideoSurfaceItem surface;
    rig.decoders.with([&] {
        rig.decoders.deviceAvailable = true;
        rig.decoders.deviceAdapterId = 7;
        rig.decoders.hardwarePictures = true;
    });
    rig.stream.attachSurface(&surface);
    // An unknown adapter: read back, with the line once per start.
    rig.stream.setRenderTarget(true, 0);
    ASSERT_TRUE(rig.stream.start(config()));
    rig.push(cat({kSps, kPps, kIdr}));
    rig.push(kP);
    ASSERT_TRUE(waitUntil([&] { return rig.stream.statsSnapshot().cpuPublished == 2; }));
    EXPECT_EQ(err.text().count("[DualScreen] stream=1 GPU share unavailable (rhiD3d11=1 luid=0x0 hwLuid=0x7 surface=1); "
                               "CPU readback fallback\n"),
              1);
    EXPECT_TRUE(err.text().contains("[DualScreen] stream=1 decoder ready (D3D11VA, H.264)\n"));

    // The window's adapter: shared frames, and the surface shows them.
    rig.stream.setRenderTarget(true, 7);
    // A plain P frame is enough: the device already sits on adapter 7, so the new target needs
    // neither a new decoder nor a key frame.
    rig.push(kP);
    ASSERT_TRUE(waitUntil([&] { return surface.gpuMode(); }));
    EXPECT_EQ(rig.stream.statsSnapshot().gpuPublished, 1u);
    EXPECT_TRUE(rig.stream.gpuFrameActive());

    // Software pictures after shared ones: the surface leaves GPU mode, then gets the image.
    rig.decoders.with([&] { rig.decoders.hardwarePictures = false; });
    rig.push(kP);
    // The count of three is the two pictures read back at the start plus this one; the shared
    // picture was counted under gpuPublished.
    ASSERT_TRUE(waitUntil([&] { return !surface.gpuMode() && rig.stream.statsSnapshot().cpuPublished == 3; }));
    EXPECT_FALSE(rig.stream.gpuFrameActive());
}

// Moving from adapter 7 to 9 puts the stream back into the key-frame wait: the P frame is dropped,
// and the next key frame gets a new device and decoder.
TEST(DualScreenStream, AnotherRenderAdapterRebuildsDeviceAndDecoderAtTheNextKeyFrame) {
    Rig rig;
    rig.decoders.with([&] {
        rig.decoders.deviceAvailable = true;
        rig.decoders.deviceAdapterId = 7;
    });
    rig.stream.setRenderTarget(true, 7);
    ASSERT_TRUE(rig.stream.start(config()));
    rig.push(cat({kSps, kPps, kIdr}));
    ASSERT_TRUE(rig.decoded(1));
    rig.stream.setRenderTarget(true, 9);
    rig.push(kP);
    ASSERT_TRUE(waitUntil([&] { return rig.stream.statsSnapshot().waitingDrops == 1; }));
    rig.push(cat({kSps, kPps, kIdr}));
    ASSERT_TRUE(rig.decoded(2));
    std::lock_guard<std::mutex> lock(rig.decoders.mutex);
    EXPECT_EQ(rig.decoders.made, 2);
    EXPECT_EQ(rig.decoders.devicesMade, 2);
    // Only the first device has been released; the second is still in use by the running stream.
    EXPECT_EQ(rig.decoders.devicesReleased, 1);
}

TEST(DualScreenStream, DropReportsOfTheChannelMakeItWaitForAKeyFrame) {
    Rig rig;
    ASSERT_TRUE(rig.stream.start(config()));
    rig.push(cat({kSps, kPps, kIdr}));
    ASSERT_TRUE(rig.decoded(1));
    EXPECT_FALSE(rig.stream.statsSnapshot().waitingForKeyFrame);
    ASSERT_TRUE(rig.channel.reportDrops(2));
    // No wait is needed, because reportDrops() runs the stream's callback on this thread and the
    // state is set when it returns.
    EXPECT_TRUE(rig.stream.statsSnapshot().waitingForKeyFrame);
}

// The feeder outlives the stream on purpose. The fake channel's destructor clears the callbacks
// under the probe's mutex, so a later push finds none and returns false instead of calling into a
// destroyed stream.
TEST(DualScreenStream, DestroyingTheStreamWhileFramesPourInJoinsEverything) {
    ChannelProbe channel;
    DecoderProbe decoders;
    std::atomic<bool> run{true};
    std::thread feeder;
    {
        // The surface is declared before the stream that points to it, so it is destroyed after
        // it.
        VideoSurfaceItem surface;
        DualScreenStream stream(fakeChannels(channel), std::make_unique<ProbeBackend>(decoders));
        stream.attachSurface(&surface);
        ASSERT_TRUE(stream.start(config()));
        feeder = std::thread([&] {
            // Frames 0, 30, 60 and so on are key frames. The feeder overruns the queue, and each
            // overflow starts a new wait, so without repeated key frames pictures would stop
            // coming.
            int i = 0;
            while (run.load()) channel.push(frameOf(i++ % 30 == 0 ? cat({kSps, kPps, kIdr}) : kP));
        });
        ASSERT_TRUE(waitUntil([&] { return stream.statsSnapshot().mailboxDrained > 5; }));
    }
    run = false;
    feeder.join();
    EXPECT_EQ(channel.alive, 0);
}

// Here the platform's decoders replace the probes, so a real bitstream passes through decoding,
// colour conversion and delivery.
TEST(DualScreenStream, ARealClipReachesTheSurfaceInItsColour) {
    const koc::sim::YuvColour red = koc::sim::kReferenceRed;
    koc::sim::SimVideoEncoder::Config enc;
    enc.width = 320;
    enc.height = 240;
    std::string error;
    const auto clip = koc::sim::encodeClip(enc, 12, &error, &red);
    // An empty clip must stop the test here: clip.size() - 1 further down is unsigned and would
    // wrap to a huge number.
    ASSERT_FALSE(clip.empty()) << error;
    ChannelProbe channel;
    DualScreenStream stream(fakeChannels(channel), koc::dualscreen::makePlatformDecoderBackend());
    VideoSurfaceItem surface;
    stream.attachSurface(&surface);
    ASSERT_TRUE(stream.start(config()));
    for (const auto& unit : clip) {
        ASSERT_TRUE(channel.push(frameOf(unit.data, unit.ptsUs)));
        // Feeding one unit at a time keeps the four-frame queue from overflowing, which would drop
        // parts of the clip.
        ASSERT_TRUE(waitUntil([&] { return stream.statsSnapshot().queueFrames == 0; }));
    }
    // One picture may be missing, since a decoder can hold back its last one until more input
    // arrives: for twelve units, eleven pictures are enough.
    ASSERT_TRUE(waitUntil([&] { return stream.statsSnapshot().decodeOut >= clip.size() - 1 && !surface.image().isNull(); }));
    // The middle of the 320x240 image. The bounds are wide because lossy coding and the conversion
    // from YUV shift the values a little.
    const QColor centre = surface.image().pixelColor(160, 120);
    EXPECT_GT(centre.red(), 200);
    EXPECT_LT(centre.green(), 60);
    EXPECT_LT(centre.blue(), 60);
    EXPECT_EQ(surface.image().size(), QSize(320, 240));
}

}  // namespace
