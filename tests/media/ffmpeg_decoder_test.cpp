#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/md5.h>
}

#include <set>

#include "picture/nv12_fixture.h"
#include "device-sim/video/sim_video_encoder.h"
#include "media/ffmpeg_decoder.h"
#include "media/nal_scanner.h"
#include "media/nv12_frame_sharer.h"
#include "support/child_process.h"

namespace koc {
namespace {

using sim::SimCodec;
using test::Nv12Picture;

struct OpenedDecoder {
    std::unique_ptr<FFmpegDecoder> decoder = makeFFmpegDecoder();
    std::vector<Nv12Picture> pictures;

    explicit OpenedDecoder(int codec, bool sliceThreads = true) {
        decoder->setSliceThreads(sliceThreads);
        EXPECT_EQ(decoder->open(nullptr, true, codec), 0);
        decoder->setFrameCallback([this](const DecodedFrame& f) { pictures.push_back(Nv12Picture::copyOf(f)); });
    }
    int decode(const std::vector<std::uint8_t>& au, std::uint64_t pts = 0) {
        return decoder->decode(au.data(), au.size(), pts);
    }
};

int codecOf(SimCodec c) { return c == SimCodec::Hevc ? kCodecHevc : kCodecH264; }

struct ColourCase {
    const char* name;
    SimCodec codec;
    const char* pixelFormat;
    int width;
    int height;
    sim::YuvColour colour;
};

class DecoderColours : public ::testing::TestWithParam<ColourCase> {};

// Every source format arrives as NV12 of the picture's own size whose samples hold the
// encoded colour: checks the repacking (line sizes, odd sizes, bit depth, chroma layout).
TEST_P(DecoderColours, SolidColourComesOutAsNv12) {
    const ColourCase& c = GetParam();
    sim::SimVideoEncoder::Config config;
    config.codec = c.codec;
    config.width = c.width;
    config.height = c.height;
    config.pixelFormat = c.pixelFormat;
    std::string error;
    const auto clip = sim::encodeClip(config, 3, &error, &c.colour);
    ASSERT_FALSE(clip.empty()) << error;

    OpenedDecoder d(codecOf(c.codec));
    int total = 0;
    for (const auto& au : clip) {
        const int n = d.decode(au.data, au.ptsUs);
        ASSERT_GE(n, 0);
        total += n;
    }
    ASSERT_EQ(total, static_cast<int>(clip.size()));
    ASSERT_EQ(d.pictures.size(), clip.size());
    for (const Nv12Picture& p : d.pictures) {
        ASSERT_EQ(p.width, c.width);
        ASSERT_EQ(p.height, c.height);
        EXPECT_GE(p.yStride, c.width);
        EXPECT_EQ(p.uvStride, (c.width + 1) / 2 * 2);
        // Corners and centre, including the last column and row of an odd size.
        const int xs[] = {0, c.width / 2, c.width - 1};
        const int ys[] = {0, c.height / 2, c.height - 1};
        for (int x : xs) {
            for (int y : ys) {
                EXPECT_NEAR(p.lumaAt(x, y), c.colour.y, 4) << x << "," << y;
                EXPECT_NEAR(p.uAt(x, y), c.colour.u, 4) << x << "," << y;
                EXPECT_NEAR(p.vAt(x, y), c.colour.v, 4) << x << "," << y;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, DecoderColours,
    ::testing::Values(
        ColourCase{"h264_420_red", SimCodec::H264, "yuv420p", 64, 48, sim::kReferenceRed},
        ColourCase{"hevc_420_green", SimCodec::Hevc, "yuv420p", 64, 64, sim::kReferenceGreen},
        ColourCase{"h264_420_10bit_blue", SimCodec::H264, "yuv420p10le", 64, 48, sim::kReferenceBlue},
        ColourCase{"hevc_420_10bit_red", SimCodec::Hevc, "yuv420p10le", 64, 64, sim::kReferenceRed},
        ColourCase{"h264_422_green", SimCodec::H264, "yuv422p", 48, 32, sim::kReferenceGreen},
        ColourCase{"h264_444_odd_size_blue", SimCodec::H264, "yuv444p", 37, 23, sim::kReferenceBlue},
        ColourCase{"hevc_444_odd_size_red", SimCodec::Hevc, "yuv444p", 35, 27, sim::kReferenceRed}),
    [](const ::testing::TestParamInfo<ColourCase>& info) { return std::string(info.param.name); });

// The timing set before each decode comes back on the picture that frame produced, with the
// decoder's stamps added, and the picture shows the frame it belongs to.
TEST(FFmpegDecoder, TimingAndContentFollowTheirFrame) {
    for (const SimCodec codec : {SimCodec::H264, SimCodec::Hevc}) {
        sim::SimVideoEncoder::Config config;
        config.codec = codec;
        config.width = 160;
        config.height = 96;
        std::string error;
        const auto clip = sim::encodeClip(config, 8, &error);
        ASSERT_EQ(clip.size(), 8u) << error;
        OpenedDecoder d(codecOf(codec));
        for (std::size_t i = 0; i < clip.size(); ++i) {
            media::FrameTiming timing;
            timing.frameId = static_cast<std::uint32_t>(100 + i);
            timing.queuedUs = 7;
            d.decoder->setFrameTiming(timing);
            EXPECT_EQ(d.decode(clip[i].data, clip[i].ptsUs), 1) << "low delay: one picture per frame";
        }
        ASSERT_EQ(d.pictures.size(), clip.size());
        for (std::size_t i = 0; i < clip.size(); ++i) {
            const Nv12Picture& p = d.pictures[i];
            EXPECT_EQ(p.timing.frameId, 100 + i);
            EXPECT_EQ(p.timing.queuedUs, 7u);
            EXPECT_EQ(p.timing.pts, clip[i].ptsUs);
            EXPECT_EQ(p.pts, clip[i].ptsUs);
            EXPECT_NE(p.timing.decodeStartUs, 0u);
            EXPECT_GE(p.timing.decodeDoneUs, p.timing.decodeStartUs);
            EXPECT_EQ(p.timing.outputUs, p.timing.decodeDoneUs);
            EXPECT_EQ(sim::readFrameCounter(p.y.data(), p.yStride, p.width, p.height), i);
        }
    }
}

// A frame without its start code gets one; one with a 3-byte start code is taken as it is.
TEST(FFmpegDecoder, StartCodeForms) {
    sim::SimVideoEncoder::Config config;
    config.width = 64;
    config.height = 48;
    const auto clip = sim::encodeClip(config, 2);
    ASSERT_EQ(clip.size(), 2u);
    ASSERT_EQ(clip[0].data[3], 1) << "encoder writes 4-byte start codes";
    const std::vector<std::uint8_t> bare(clip[0].data.begin() + 4, clip[0].data.end());
    const std::vector<std::uint8_t> shortCode(clip[1].data.begin() + 1, clip[1].data.end());
    OpenedDecoder d(kCodecH264);
    EXPECT_EQ(d.decode(bare), 1);
    EXPECT_EQ(d.decode(shortCode), 1);
}

TEST(FFmpegDecoder, RefusesWhatItCannotDecode) {
    auto closed = makeFFmpegDecoder();
    const std::uint8_t byte = 0;
    EXPECT_EQ(closed->decode(&byte, 1, 0), -1) << "not opened";
    // No hardware device type exists here: a device must fail instead of decoding in software.
    auto* fakeDevice = reinterpret_cast<platform::GpuDevice*>(0x1);
    EXPECT_EQ(closed->open(fakeDevice, true, kCodecH264), -1);
    EXPECT_EQ(closed->decode(&byte, 1, 0), -1) << "a failed open leaves no decoder";

    OpenedDecoder d(kCodecH264);
    EXPECT_EQ(d.decoder->decode(nullptr, 10, 0), -1);
    EXPECT_EQ(d.decoder->decode(&byte, 0, 0), -1);
}

// Random and truncated payloads never crash, never produce pictures of a bogus size, and the
// decoder decodes the next key frame normally.
TEST(FFmpegDecoder, SurvivesGarbageAndRecoversOnKeyFrame) {
    for (const SimCodec codec : {SimCodec::H264, SimCodec::Hevc}) {
        sim::SimVideoEncoder::Config config;
        config.codec = codec;
        config.width = 96;
        config.height = 64;
        const auto clip = sim::encodeClip(config, 4);
        ASSERT_EQ(clip.size(), 4u);
        OpenedDecoder d(codecOf(codec));
        std::mt19937 rng(1234);
        for (int i = 0; i < 50; ++i) {
            std::vector<std::uint8_t> junk(1 + rng() % 3000);
            for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
            if (i % 2 == 0) junk.insert(junk.begin(), {0, 0, 0, 1});
            (void)d.decode(junk);
        }
        for (const auto& au : clip) {
            std::vector<std::uint8_t> cut(au.data.begin(), au.data.begin() + au.data.size() / 2);
            (void)d.decode(cut);
        }
        for (const Nv12Picture& p : d.pictures) {
            EXPECT_GT(p.width, 0);
            EXPECT_GT(p.height, 0);
        }
        d.decoder->flush();
        d.pictures.clear();
        EXPECT_EQ(d.decode(clip[0].data), 1);
        ASSERT_EQ(d.pictures.size(), 1u);
        EXPECT_EQ(d.pictures[0].width, 96);
        EXPECT_EQ(sim::readFrameCounter(d.pictures[0].y.data(), d.pictures[0].yStride, 96, 64), 0u);
    }
}

// Visible rows of both planes are equal.
bool samePicture(const Nv12Picture& a, const Nv12Picture& b) {
    if (a.width != b.width || a.height != b.height) return false;
    for (int y = 0; y < a.height; ++y) {
        if (!std::equal(a.y.begin() + std::ptrdiff_t(y) * a.yStride, a.y.begin() + std::ptrdiff_t(y) * a.yStride + a.width,
                        b.y.begin() + std::ptrdiff_t(y) * b.yStride))
            return false;
    }
    const int chromaBytes = (a.width + 1) / 2 * 2;
    for (int y = 0; y < (a.height + 1) / 2; ++y) {
        if (!std::equal(a.uv.begin() + std::ptrdiff_t(y) * a.uvStride,
                        a.uv.begin() + std::ptrdiff_t(y) * a.uvStride + chromaBytes,
                        b.uv.begin() + std::ptrdiff_t(y) * b.uvStride))
            return false;
    }
    return true;
}

// Slice threads change neither a picture nor when it comes out: each frame gives its own
// picture in the same call, exactly as one thread decodes it.
TEST(FFmpegDecoder, SliceThreadsGiveTheSamePicturesAsOneThreadWithoutDelay) {
    struct Row {
        const char* name;
        SimCodec codec;
        int slices;
    } rows[] = {{"h264_one_slice", SimCodec::H264, 0},
                {"h264_eight_slices", SimCodec::H264, 8},
                {"hevc", SimCodec::Hevc, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        sim::SimVideoEncoder::Config config;
        config.codec = row.codec;
        config.width = 320;
        config.height = 192;
        config.slices = row.slices;
        std::string error;
        const auto clip = sim::encodeClip(config, 12, &error);
        ASSERT_EQ(clip.size(), 12u) << error;
        OpenedDecoder threaded(codecOf(row.codec), true);
        OpenedDecoder single(codecOf(row.codec), false);
        for (const auto& au : clip) {
            EXPECT_EQ(threaded.decode(au.data, au.ptsUs), 1);
            EXPECT_EQ(single.decode(au.data, au.ptsUs), 1);
        }
        ASSERT_EQ(threaded.pictures.size(), clip.size());
        ASSERT_EQ(single.pictures.size(), clip.size());
        for (std::size_t i = 0; i < clip.size(); ++i) {
            EXPECT_TRUE(samePicture(threaded.pictures[i], single.pictures[i])) << "picture " << i;
            EXPECT_EQ(sim::readFrameCounter(threaded.pictures[i].y.data(), threaded.pictures[i].yStride, 320, 192), i);
        }
    }
}

std::size_t threadsOfThisProcess() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// An H.264 decoder gets its pool of slice threads; HEVC and a decoder told otherwise get none.
TEST(FFmpegDecoder, OnlyH264DecodesOnSliceThreads) {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core: no pool to make";
    struct Row {
        const char* name;
        int codec;
        bool sliceThreads;
        bool pool;
    } rows[] = {{"h264", kCodecH264, true, true},
                {"h264_one_thread", kCodecH264, false, false},
                {"hevc", kCodecHevc, true, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t before = threadsOfThisProcess();
        OpenedDecoder d(row.codec, row.sliceThreads);
        EXPECT_EQ(threadsOfThisProcess() > before, row.pool);
    }
}

// A unit that ends the stream hands out the pictures the decoder held for reordering, in
// display order, and a new stream decodes after it.
TEST(FFmpegDecoder, EndOfStreamHandsOutHeldPictures) {
    sim::SimVideoEncoder::Config config;
    config.codec = SimCodec::Hevc;
    config.width = 128;
    config.height = 64;
    config.bFrames = 2;
    std::string error;
    auto clip = sim::encodeClip(config, 10, &error);
    ASSERT_EQ(clip.size(), 10u) << error;
    OpenedDecoder d(kCodecHevc);
    int total = 0;
    for (std::size_t i = 0; i + 1 < clip.size(); ++i) total += d.decode(clip[i].data, clip[i].ptsUs);
    ASSERT_LT(total, 9) << "B-frames make the decoder hold pictures back";
    const std::vector<std::uint8_t> endOfBitstream = {0, 0, 0, 1, 0x4A, 0x01};
    std::vector<std::uint8_t> last = clip.back().data;
    last.insert(last.end(), endOfBitstream.begin(), endOfBitstream.end());
    total += d.decode(last, clip.back().ptsUs);
    ASSERT_EQ(total, 10);
    ASSERT_EQ(d.pictures.size(), 10u);
    for (std::size_t i = 0; i < d.pictures.size(); ++i)
        EXPECT_EQ(sim::readFrameCounter(d.pictures[i].y.data(), d.pictures[i].yStride, 128, 64), i);

    config.bFrames = 0;
    const auto next = sim::encodeClip(config, 1, &error);
    ASSERT_EQ(next.size(), 1u) << error;
    EXPECT_EQ(d.decode(next[0].data), 1);

    // The same ending given in two parts: the unit that ends the stream is found across them.
    OpenedDecoder apart(kCodecHevc);
    total = 0;
    for (std::size_t i = 0; i + 1 < clip.size(); ++i) total += apart.decode(clip[i].data, clip[i].ptsUs);
    const std::vector<std::uint8_t>& lastFrame = clip.back().data;
    total += apart.decoder->decodeWithSets(lastFrame.data(), lastFrame.size(), endOfBitstream.data(),
                                           endOfBitstream.size(), clip.back().ptsUs);
    EXPECT_EQ(total, 10);
}

// Run in a child with verbose logging: 20 pictures, a flush, 5 more.
TEST(DISABLED_DecoderVerboseChild, DecodesAcrossAFlush) {
    sim::SimVideoEncoder::Config config;
    config.width = 64;
    config.height = 48;
    const auto clip = sim::encodeClip(config, 20);
    ASSERT_EQ(clip.size(), 20u);
    OpenedDecoder d(kCodecH264);
    for (const auto& au : clip) ASSERT_EQ(d.decode(au.data, au.ptsUs), 1);
    d.decoder->flush();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(d.decode(clip[static_cast<std::size_t>(i)].data), 1);
}

// Only the decoder's first 12 pictures are logged with their time stamps, over its whole
// life (a flush does not start the count again).
TEST(FFmpegDecoder, LogsTheFirstTwelvePicturesOnly) {
    const auto child = koc::test::runTestInChild(QStringLiteral("DISABLED_DecoderVerboseChild.DecodesAcrossAFlush"),
                                                 {QStringLiteral("KO_LOG_VERBOSE=1")});
    ASSERT_TRUE(child.finished);
    ASSERT_EQ(child.exitCode, 0) << child.output.constData();
    EXPECT_EQ(child.output.count("[DecPts] soft#"), 12) << child.output.constData();
    EXPECT_TRUE(child.output.contains("[DecPts] soft#12 inPts="));
    EXPECT_TRUE(child.output.contains("[DecPts] soft#1 inPts=0 outPts=0\n"));
}


// MD5 of a three-plane picture's visible samples: luma rows, then U rows, then V rows.
std::string md5Of(const std::uint8_t* const planes[3], const int strides[3], int width, int height) {
    AVMD5* md5 = av_md5_alloc();
    av_md5_init(md5);
    for (int p = 0; p < 3; ++p) {
        const int w = p == 0 ? width : (width + 1) / 2;
        const int h = p == 0 ? height : (height + 1) / 2;
        for (int r = 0; r < h; ++r) av_md5_update(md5, planes[p] + std::size_t(r) * std::size_t(strides[p]), std::size_t(w));
    }
    std::uint8_t sum[16];
    av_md5_final(md5, sum);
    av_free(md5);
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", sum[i]);
    return hex;
}

using Packets = std::vector<std::vector<std::uint8_t>>;

Packets payloadsOf(const std::vector<sim::EncodedAccessUnit>& clip) {
    Packets packets;
    for (const auto& au : clip) packets.push_back(au.data);
    return packets;
}

// What libavcodec alone makes of the packets, with the decoder's settings: one MD5 per
// picture; empty when a packet is refused.
std::vector<std::string> plainLibavcodecMd5s(const Packets& packets, bool hevc) {
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->thread_type = FF_THREAD_SLICE;
    context->thread_count = hevc ? 1 : 0;
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (!hevc) context->flags2 |= AV_CODEC_FLAG2_CHUNKS;
    std::vector<std::string> out;
    if (avcodec_open2(context, codec, nullptr) < 0) return out;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    for (const auto& p : packets) {
        av_new_packet(packet, int(p.size()));
        std::memcpy(packet->data, p.data(), p.size());
        if (avcodec_send_packet(context, packet) < 0) {
            out.clear();
            break;
        }
        while (avcodec_receive_frame(context, frame) == 0) {
            const std::uint8_t* planes[3] = {frame->data[0], frame->data[1], frame->data[2]};
            out.push_back(md5Of(planes, frame->linesize, frame->width, frame->height));
            av_frame_unref(frame);
        }
        av_packet_unref(packet);
    }
    av_packet_unref(packet);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return out;
}

// The decoder hands out libavcodec's own pictures, untouched: the same samples as libavcodec
// alone gives, in the frame that holds them (three planes, nothing copied or interleaved).
TEST(FFmpegDecoder, HandsOutLibavcodecsOwnPicturesSampleForSample) {
    for (const SimCodec codec : {SimCodec::H264, SimCodec::Hevc}) {
        SCOPED_TRACE(codec == SimCodec::Hevc ? "HEVC" : "H.264");
        sim::SimVideoEncoder::Config config;
        config.codec = codec;
        config.width = 330;  // chroma rows of 165 samples
        config.height = 186;
        std::string error;
        const auto clip = sim::encodeClip(config, 24, &error);
        ASSERT_EQ(clip.size(), 24u) << error;
        const std::vector<std::string> expected = plainLibavcodecMd5s(payloadsOf(clip), codec == SimCodec::Hevc);
        ASSERT_EQ(expected.size(), clip.size());

        std::vector<std::string> got;
        auto decoder = makeFFmpegDecoder();
        ASSERT_EQ(decoder->open(nullptr, true, codecOf(codec)), 0);
        decoder->setFrameCallback([&](const DecodedFrame& f) {
            ASSERT_TRUE(f.threePlanes());
            ASSERT_NE(f.source, nullptr);
            EXPECT_EQ(f.yPlane, f.source->data[0]) << "the decoder's own planes";
            EXPECT_EQ(f.uvPlane, f.source->data[1]);
            EXPECT_EQ(f.vPlane, f.source->data[2]);
            const std::uint8_t* planes[3] = {f.yPlane, f.uvPlane, f.vPlane};
            const int strides[3] = {f.yStride, f.uvStride, f.vStride};
            got.push_back(md5Of(planes, strides, f.width, f.height));
        });
        for (const auto& au : clip) ASSERT_EQ(decoder->decode(au.data.data(), au.data.size(), au.ptsUs), 1);
        EXPECT_EQ(got, expected);
    }
}

// The packets the pipeline hands its decoder: a frame that lacks a parameter set gets the last
// one seen in front (HEVC: VPS, SPS, PPS; H.264: SPS, PPS).
// Each access unit with the cached sets it lacks, as the pipeline puts them in front of it.
struct WithSets {
    std::vector<std::uint8_t> sets;
    std::vector<std::uint8_t> frame;
    std::vector<std::uint8_t> joined() const {
        std::vector<std::uint8_t> out = sets;
        out.insert(out.end(), frame.begin(), frame.end());
        return out;
    }
};

std::vector<WithSets> withCachedSetsInFront(const std::vector<sim::EncodedAccessUnit>& clip, bool hevc) {
    std::vector<std::uint8_t> vps, sps, pps;
    std::vector<WithSets> out;
    for (const auto& au : clip) {
        const std::uint8_t* d = au.data.data();
        const NalScanResult scan = scanNalUnits(d, au.data.size(), hevc);
        const auto keep = [d](std::vector<std::uint8_t>& cache, const NalSpan& span) {
            cache.assign(d + span.offset, d + span.offset + span.length);
        };
        if (scan.hasVps) keep(vps, scan.vps);
        if (scan.hasSps) keep(sps, scan.sps);
        if (scan.hasPps) keep(pps, scan.pps);
        WithSets next;
        if (hevc && !scan.hasVps) next.sets.insert(next.sets.end(), vps.begin(), vps.end());
        if (!scan.hasSps) next.sets.insert(next.sets.end(), sps.begin(), sps.end());
        if (!scan.hasPps) next.sets.insert(next.sets.end(), pps.begin(), pps.end());
        next.frame = au.data;
        out.push_back(std::move(next));
    }
    return out;
}

// The decoder leaves out the parameter sets a packet repeats; libavcodec must make the same
// pictures of the stream as when it is given every one of them, also where the sets change:
// a stream of another size and back (x264 writes the same PPS bytes for both), periodic key
// frames that repeat their sets, H.264 slices decoded on threads.
TEST(FFmpegDecoder, LeavingOutRepeatedParameterSetsChangesNoPicture) {
    for (const SimCodec simCodec : {SimCodec::H264, SimCodec::Hevc}) {
        const bool hevc = simCodec == SimCodec::Hevc;
        SCOPED_TRACE(hevc ? "HEVC" : "H.264");
        std::vector<WithSets> frames;
        std::vector<std::pair<int, int>> sizes;
        for (const auto& [width, height] : {std::pair{320, 192}, std::pair{176, 144}, std::pair{320, 192}}) {
            sim::SimVideoEncoder::Config config;
            config.codec = simCodec;
            config.width = width;
            config.height = height;
            config.keyInterval = 5;
            if (!hevc) config.slices = 4;
            std::string error;
            const auto clip = sim::encodeClip(config, 12, &error);
            ASSERT_EQ(clip.size(), 12u) << error;
            for (auto& frame : withCachedSetsInFront(clip, hevc)) {
                frames.push_back(std::move(frame));
                sizes.emplace_back(width, height);
            }
        }
        Packets packets;
        for (const WithSets& f : frames) packets.push_back(f.joined());

        // libavcodec alone, given every packet whole.
        const std::vector<std::string> expected = plainLibavcodecMd5s(packets, hevc);
        ASSERT_EQ(expected.size(), packets.size());

        // The packets joined, and the sets given apart from their frames.
        for (const bool apart : {false, true}) {
            SCOPED_TRACE(apart ? "sets apart" : "joined");
            std::vector<std::string> got;
            std::vector<std::pair<int, int>> gotSizes;
            auto decoder = makeFFmpegDecoder();
            ASSERT_EQ(decoder->open(nullptr, true, hevc ? kCodecHevc : kCodecH264), 0);
            decoder->setFrameCallback([&](const DecodedFrame& f) {
                ASSERT_TRUE(f.threePlanes());
                const std::uint8_t* planes[3] = {f.yPlane, f.uvPlane, f.vPlane};
                const int strides[3] = {f.yStride, f.uvStride, f.vStride};
                got.push_back(md5Of(planes, strides, f.width, f.height));
                gotSizes.emplace_back(f.width, f.height);
            });
            for (std::size_t i = 0; i < frames.size(); ++i) {
                const WithSets& f = frames[i];
                const int result = apart ? decoder->decodeWithSets(f.sets.data(), f.sets.size(), f.frame.data(),
                                                                   f.frame.size(), i)
                                         : decoder->decode(packets[i].data(), packets[i].size(), i);
                EXPECT_EQ(result, 1) << "packet " << i;
            }
            EXPECT_EQ(got, expected);
            EXPECT_EQ(gotSizes, sizes);
        }
    }
}

// A ring that keeps pictures by reference keeps their buffers from the decoder's pool, which
// then makes new ones. With a render side that takes nothing, the ring lets the oldest go for
// each new picture, so the pool stops growing once it covers the ring and the references.
TEST(FFmpegDecoder, ItsPoolStaysBoundedWhileARingHoldsPicturesNobodyTakes) {
    for (const SimCodec codec : {SimCodec::H264, SimCodec::Hevc}) {
        SCOPED_TRACE(codec == SimCodec::Hevc ? "HEVC" : "H.264");
        sim::SimVideoEncoder::Config config;
        config.codec = codec;
        config.width = 320;
        config.height = 192;
        std::string error;
        const auto clip = sim::encodeClip(config, 90, &error);
        ASSERT_EQ(clip.size(), 90u) << error;

        media::Nv12FrameSharer ring;
        ring.configure(5);
        std::set<const std::uint8_t*> buffers;  // distinct luma buffers: the pool's size
        std::size_t afterWarmUp = 0;
        auto decoder = makeFFmpegDecoder();
        ASSERT_EQ(decoder->open(nullptr, true, codecOf(codec)), 0);
        decoder->setFrameCallback([&](const DecodedFrame& f) {
            buffers.insert(f.yPlane);
            EXPECT_EQ(ring.publish(f), media::Nv12FrameSharer::kPublished);
        });
        for (std::size_t i = 0; i < clip.size(); ++i) {
            ASSERT_EQ(decoder->decode(clip[i].data.data(), clip[i].data.size(), clip[i].ptsUs), 1);
            if (i == 29) afterWarmUp = buffers.size();
        }
        EXPECT_EQ(buffers.size(), afterWarmUp) << "the pool grew after the first 30 pictures";
        EXPECT_LE(buffers.size(), 5u + 16u + 2u) << "ring, reference pictures, the one decoding";
        EXPECT_LT(buffers.size(), 30u);
    }
}

}  // namespace
}  // namespace koc
