// ko-bench-decode FILE [--hevc|--h264] [--md5]
//
// Runs an Annex-B file through VideoPipeline with the real decoder and a sink that hands each
// picture on as the session's sink does (a reference in a frame ring of the session's 5 slots,
// then the session's presenter, which posts a queued delivery to the GUI thread: here the
// main thread, running an event loop while the bench runs on a thread of its own), and the
// same access units through plain libavcodec with the same settings in the same run, each
// copied into one reused packet as the pipeline's decoder does, and prints frames per second
// of both (the median of three rounds in which the two take turns every 60 pictures, after
// one such round to warm up), the median of the rounds' ratios beside its goal, the CPU time
// per picture of both (every thread of the process while the path ran, the GUI thread's
// deliveries included; for the pipeline also the GUI thread's and the feeding thread's part),
// and the per-frame latency from submit to sink (median and 99th percentile, measured with
// one frame in flight). The same pipeline with H.264 decoded on one thread is measured beside
// it, so that what slice threads bring shows on a multi-slice clip. The file's end is marked with an end-of-stream unit, so
// pictures held back for reordering (B-frames) come out too. An HEVC file, which both paths
// decode on one thread, is decoded on the one core the bench started on (see CorePlan).
//
//   goals: pipeline at least 0.97 of plain libavcodec; for a 2160-line file, 60 pictures a
//   second where plain libavcodec reaches 66 or more.
//
// With --md5 it prints one MD5 per decoded picture instead, the pipeline's beside plain
// libavcodec's (visible samples of the three planes, luma, U, V: the digests ffmpeg's
// framemd5 gives a yuv420p stream), and fails when any differs.
//
// The pipeline run keeps at most two frames in flight (one decoding, one queued), which is
// what the steady-state queue limit admits, so no frame is dropped by overflow. The thread
// that feeds it looks for pictures on a timer instead of being woken by the sink, and the time
// the pipeline spends opening its decoder is not counted, as plain libavcodec's is not. A 15-slice
// 1080p clip can be made with
//   ffmpeg -f lavfi -i testsrc2=size=1920x1080:rate=60 -t 10 -c:v libx264 -tune zerolatency
//          -slices 15 -bsf:v h264_mp4toannexb -f h264 slices.h264   (one line)

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/md5.h>
}

#include <QCoreApplication>
#include <QMetaObject>

#include "bench_support.h"
#include "controller/presentation/pipeline_adapters.h"
#include "cpu_time.h"
#include "media/ffmpeg_decoder.h"
#include "media/nv12_frame_sharer.h"
#include "media/steady_time.h"
#include "media/surface_presenter.h"
#include "media/video_pipeline.h"

namespace {

using Clock = std::chrono::steady_clock;
using koc::bench::Bytes;
using koc::bench::NoRequests;
using koc::bench::percentileMs;
using koc::bench::splitAccessUnits;
using koc::bench::SteadyClock;

// MD5 of a picture's visible samples, luma rows, then U rows, then V rows, whatever the
// layout it comes in (three planes, or NV12's interleaved chroma).
std::string planeMd5(const std::uint8_t* y, int yStride, const std::uint8_t* u, int uStride, const std::uint8_t* v,
                  int vStride, int step, int width, int height) {
    AVMD5* md5 = av_md5_alloc();
    av_md5_init(md5);
    for (int r = 0; r < height; ++r) av_md5_update(md5, y + static_cast<std::size_t>(r) * yStride, width);
    const int chromaW = (width + 1) / 2;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(chromaW));
    for (const auto& [plane, stride] : {std::pair{u, uStride}, std::pair{v, vStride}}) {
        for (int r = 0; r < (height + 1) / 2; ++r) {
            const std::uint8_t* src = plane + static_cast<std::size_t>(r) * stride;
            for (int i = 0; i < chromaW; ++i) row[static_cast<std::size_t>(i)] = src[i * step];
            av_md5_update(md5, row.data(), chromaW);
        }
    }
    std::uint8_t sum[16];
    av_md5_final(md5, sum);
    av_free(md5);
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", sum[i]);
    return hex;
}

// Hands each picture on as the session's sink does, and counts it, keeping its submit-to-sink
// latency (and its MD5 when asked). The picture goes into a frame ring of the session's size
// by reference, whose unread pictures the presenter owns, and the session's presenter keeps
// the ring's publication as the newest picture and posts one queued delivery to the thread
// that stands in for the GUI thread (see main). No item is bound there, so no picture is
// drawn: each publication lets go of the unread pictures the presenter will no longer show,
// as in a session whose display shows fewer pictures than the decoder makes.
class HandingOnSink final : public koc::IDecodedFrameSink {
public:
    HandingOnSink(koc::media::SurfacePresenter& presenter, bool md5) : presenter_(presenter), md5_(md5) {
        ring_.configure(koc::controller::PipelineFrameSink::kSharedSlots);
        ring_.setUnreadOwner([&presenter](std::uint64_t key) { return presenter.mayStillShow(key); });
    }
    bool deliverFrame(const koc::DecodedFrame& frame, const std::uint64_t& epoch) override {
        const std::uint64_t now = koc::media::steadyNowUs();
        if (!handOn(frame, epoch)) return false;
        std::string digest = md5_ ? md5Of(frame) : std::string();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            latenciesUs_.push_back(now - frame.timing.queuedUs);
            width_ = frame.width;
            height_ = frame.height;
            if (md5_) digests_.push_back(std::move(digest));
            ++count_;
        }
        // After the lock is let go: the woken feeder would otherwise wake into a held lock and
        // cost the decode worker a second wake-up when it lets go.
        changed_.notify_all();
        return true;
    }
    void reportFrameInfo(int) override {}
    void onDecoderEvent(int) override {}
    std::uint64_t readbackCount() override { return 0; }

    // Waits until at least `n` pictures arrived; false after 200 ms without them (a frame
    // that yields no picture, or not yet, must not stall the benchmark).
    bool waitFor(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(200), [&] { return count_ >= n; });
    }
    std::size_t count() const { return count_.load(); }
    // As waitFor, but looking every `interval` instead of being woken: the decode worker then
    // never pays for waking this thread (a real receiving thread is woken by the network, not
    // by the decoder).
    bool pollFor(std::size_t n, Clock::duration interval) const {
        const auto deadline = Clock::now() + std::chrono::milliseconds(200);
        while (count_.load() < n) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(interval);
        }
        return true;
    }
    std::vector<std::uint64_t> latencies() {
        std::lock_guard<std::mutex> lock(mutex_);
        return latenciesUs_;
    }
    std::vector<std::string> digests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return digests_;
    }
    std::pair<int, int> size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return {width_, height_};
    }

private:
    bool handOn(const koc::DecodedFrame& frame, std::uint64_t epoch) {
        koc::DecodedFrame stamped = frame;
        stamped.timing.publishStartUs = koc::media::steadyNowUs();
        if (ring_.publish(stamped) != koc::media::Nv12FrameSharer::kPublished) return false;
        koc::GpuSharedFrame shared = ring_.lastPublication().sharedFrame(epoch, stamped.timing);
        shared.timing.publishDoneUs = koc::media::steadyNowUs();
        shared.timing.mailboxPostUs = koc::media::steadyNowUs();
        presenter_.offerGpuFrame(shared);
        return true;
    }

    static std::string md5Of(const koc::DecodedFrame& f) {
        if (f.threePlanes())
            return planeMd5(f.yPlane, f.yStride, f.uvPlane, f.uvStride, f.vPlane, f.vStride, 1, f.width, f.height);
        return planeMd5(f.yPlane, f.yStride, f.uvPlane, f.uvStride, f.uvPlane + 1, f.uvStride, 2, f.width, f.height);
    }

    koc::media::SurfacePresenter& presenter_;
    koc::media::Nv12FrameSharer ring_;  // decode worker only
    const bool md5_;
    std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    std::atomic<std::size_t> count_{0};
    std::vector<std::uint64_t> latenciesUs_;
    std::vector<std::string> digests_;
    int width_ = 0;
    int height_ = 0;
};

// What one path made of the units it was fed: its own time and CPU time, not the time it
// stood while the other path ran.
struct PathRun {
    double seconds = 0;
    double cpuSeconds = 0;  // the whole process's, all threads, while this path ran
    double guiCpuSeconds = 0;     // of which the GUI thread's
    double feederCpuSeconds = 0;  // and the feeding thread's (plain libavcodec decodes on it)
    std::size_t pictures = 0;
    int width = 0;  // of the last picture
    int height = 0;
    std::vector<std::uint64_t> latenciesUs;
    std::vector<std::string> digests;
    std::uint64_t deliveries = 0;  // the presenter's queued deliveries run on the GUI thread

    double fps() const { return seconds > 0 ? static_cast<double>(pictures) / seconds : 0; }
    double perPicture(double secondsOfCpu) const {
        return pictures > 0 ? secondsOfCpu / static_cast<double>(pictures) : 0;
    }
};

// The CPU clock of the thread that stands in for the GUI thread; captured before any path runs.
koc::bench::ThreadCpuClock gGuiThreadCpu;

// Times what runs between its construction and its end into a run, on the thread that feeds
// the path.
class Turn {
public:
    explicit Turn(PathRun& run)
        : run_(run),
          start_(Clock::now()),
          cpuStart_(koc::bench::processCpuNs()),
          guiCpuStart_(gGuiThreadCpu.nowNs()),
          feederCpuStart_(koc::bench::clockNs(CLOCK_THREAD_CPUTIME_ID)) {}
    ~Turn() {
        run_.seconds += std::chrono::duration<double>(Clock::now() - start_ - idle_).count();
        run_.cpuSeconds += double(koc::bench::processCpuNs() - cpuStart_) / 1e9;
        run_.guiCpuSeconds += double(gGuiThreadCpu.nowNs() - guiCpuStart_) / 1e9;
        run_.feederCpuSeconds += double(koc::bench::clockNs(CLOCK_THREAD_CPUTIME_ID) - feederCpuStart_) / 1e9;
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    void idle(Clock::duration d) { idle_ += d; }

private:
    PathRun& run_;
    const Clock::time_point start_;
    const std::uint64_t cpuStart_;
    const std::uint64_t guiCpuStart_;
    const std::uint64_t feederCpuStart_;
    Clock::duration idle_{};
};

// Low-delay software decoders, with or without H.264 slice threads. The time spent opening
// them is kept, so that it counts as the plain path's opening does: not at all.
class BenchDecoderFactory final : public koc::IDecoderFactory {
public:
    explicit BenchDecoderFactory(bool sliceThreads) : sliceThreads_(sliceThreads) {}
    std::unique_ptr<koc::IVideoDecoder> createDecoder(bool, int codec) override {
        const auto start = Clock::now();
        auto decoder = koc::makeFFmpegDecoder();
        decoder->setSliceThreads(sliceThreads_);
        const bool opened = decoder->open(nullptr, true, codec) == 0;
        openingNs_ += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        return opened ? std::move(decoder) : nullptr;
    }
    bool ensureHardwareDevice() override { return false; }
    void releaseHardwareDevice() override {}
    // Any thread: the time spent in createDecoder so far.
    Clock::duration openingTime() const { return std::chrono::nanoseconds(openingNs_.load()); }

private:
    const bool sliceThreads_;
    std::atomic<std::int64_t> openingNs_{0};  // written on the decode worker
};

// Runs `call` on the thread that stands in for the GUI thread (the one that made the
// application object) and waits for it. Any other thread.
template <class Call>
void onGuiThread(Call&& call) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::forward<Call>(call), Qt::BlockingQueuedConnection);
}

// A presenter as the session's, made and destroyed on the GUI thread, which runs its
// deliveries. No item is bound, so its pipeline epoch is never asked; the display is taken to
// show 60 pictures a second, which it does not pace.
std::unique_ptr<koc::media::SurfacePresenter> makePresenter() {
    std::unique_ptr<koc::media::SurfacePresenter> presenter;
    onGuiThread([&] {
        koc::media::SurfacePresenter::Hooks hooks;
        hooks.pipelineEpoch = [] { return std::uint64_t{0}; };
        hooks.refreshRateHz = [] { return 60.0; };
        presenter = std::make_unique<koc::media::SurfacePresenter>(std::move(hooks));
    });
    return presenter;
}

// The pipeline, fed the units in turns: each turn submits a range of them and waits for
// their pictures.
class PipelinePath {
public:
    PipelinePath(bool hevc, std::size_t inFlight, bool md5, bool sliceThreads = true)
        : factory_(sliceThreads),
          presenter_(makePresenter()),
          sink_(*presenter_, md5),
          pipeline_(std::make_unique<koc::VideoPipeline>(
              koc::bench::benchPipelineConfig(clock_, factory_, sink_, requests_, hevc))),
          inFlight_(inFlight) {
        pipeline_->start();
    }
    // The worker stops first; the deliveries it posted run before the presenter goes.
    ~PipelinePath() {
        pipeline_.reset();
        onGuiThread([this] { presenter_.reset(); });
    }
    PipelinePath(const PipelinePath&) = delete;
    PipelinePath& operator=(const PipelinePath&) = delete;

    void feed(const std::vector<Bytes>& units, std::size_t begin, std::size_t end) {
        Turn turn(run_);
        turnStart_ = Clock::now();
        const Clock::duration openingBefore = factory_.openingTime();
        // A frame whose picture does not come before the next is needed is counted as held:
        // it was lost, or the decoder keeps it for reordering and hands it out later
        // (B-frames, and the end of the stream at the latest). Time spent waiting in vain is
        // not decoding time.
        const auto waitFor = [&](std::size_t n) {
            const auto waitStart = Clock::now();
            if (inFlight_ > 1 ? sink_.pollFor(n, pollInterval()) : sink_.waitFor(n)) return true;
            turn.idle(Clock::now() - waitStart);
            return false;
        };
        for (std::size_t i = begin; i < end; ++i) {
            if (submitted_ >= inFlight_ && !waitFor(submitted_ + 1 - inFlight_ - held_)) ++held_;
            koc::session::BinaryFrame frame;
            frame.pts = submitted_;
            frame.payload = units[i];
            pipeline_->submit(frame);
            ++submitted_;
        }
        // The turn ends with its pictures out; at the end of the stream, all of them.
        const std::size_t due = end == units.size() ? submitted_ : submitted_ - held_;
        while (sink_.count() < due && waitFor(due)) {
        }
        turn.idle(factory_.openingTime() - openingBefore);
    }

    // Half a picture's time so far (the turns before and this one up to now), so that the next
    // frame is queued while the one before it decodes, with as few looks as that needs: each
    // look takes a core from the slice threads.
    Clock::duration pollInterval() const {
        const std::size_t pictures = sink_.count();
        const double seconds = run_.seconds + std::chrono::duration<double>(Clock::now() - turnStart_).count();
        const auto perPicture = pictures > 0 ? std::chrono::duration<double>(seconds / double(pictures))
                                             : std::chrono::duration<double>(0);
        return std::clamp<Clock::duration>(std::chrono::duration_cast<Clock::duration>(perPicture / 2),
                                           std::chrono::microseconds(50), std::chrono::milliseconds(2));
    }

    PathRun result() {
        run_.pictures = sink_.count();
        run_.latenciesUs = sink_.latencies();
        run_.digests = sink_.digests();
        std::tie(run_.width, run_.height) = sink_.size();
        run_.deliveries = presenter_->drained();
        return run_;
    }

private:
    SteadyClock clock_;
    BenchDecoderFactory factory_;
    std::unique_ptr<koc::media::SurfacePresenter> presenter_;
    HandingOnSink sink_;
    NoRequests requests_;
    std::unique_ptr<koc::VideoPipeline> pipeline_;
    const std::size_t inFlight_;
    std::size_t submitted_ = 0;
    std::size_t held_ = 0;
    Clock::time_point turnStart_;
    PathRun run_;
};

// The same units through libavcodec alone, with the decoder settings the pipeline uses, fed
// in turns too; with `md5`, one MD5 per picture (8-bit 4:2:0 three-plane pictures).
class PlainPath {
public:
    PlainPath(bool hevc, bool md5) : md5_(md5) {
        const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
        context_ = avcodec_alloc_context3(codec);
        context_->thread_type = FF_THREAD_SLICE;
        context_->thread_count = hevc ? 1 : 0;
        context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        if (!hevc) context_->flags2 |= AV_CODEC_FLAG2_CHUNKS;
        if (avcodec_open2(context_, codec, nullptr) < 0) avcodec_free_context(&context_);
    }
    ~PlainPath() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&context_);
    }
    PlainPath(const PlainPath&) = delete;
    PlainPath& operator=(const PlainPath&) = delete;

    // The turn that reaches the last unit also drains what the decoder holds.
    void feed(const std::vector<Bytes>& units, std::size_t begin, std::size_t end) {
        if (context_ == nullptr) return;
        Turn turn(run_);
        for (std::size_t i = begin; i < end; ++i) {
            if (fillPacket(units[i]) && avcodec_send_packet(context_, packet_) >= 0) receive();
        }
        if (end == units.size() && avcodec_send_packet(context_, nullptr) >= 0) receive();
    }

    const PathRun& result() const { return run_; }

private:
    // One packet for every unit, as the pipeline's decoder keeps one: its buffer is filled
    // again in place once libavcodec has let go of it (within the call that sent it, for these
    // decoders), and made anew only while libavcodec holds it or it is too small.
    bool fillPacket(const Bytes& unit) {
        const int size = static_cast<int>(unit.size());
        if (packet_->buf != nullptr && av_buffer_is_writable(packet_->buf) &&
            packet_->buf->size >= std::size_t(size) + AV_INPUT_BUFFER_PADDING_SIZE) {
            packet_->data = packet_->buf->data;
            packet_->size = size;
            std::memset(packet_->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        } else {
            av_packet_unref(packet_);
            if (av_new_packet(packet_, size) < 0) return false;
        }
        std::memcpy(packet_->data, unit.data(), unit.size());
        return true;
    }

    void receive() {
        while (avcodec_receive_frame(context_, frame_) == 0) {
            ++run_.pictures;
            run_.width = frame_->width;
            run_.height = frame_->height;
            if (md5_) {
                run_.digests.push_back(planeMd5(frame_->data[0], frame_->linesize[0], frame_->data[1],
                                                frame_->linesize[1], frame_->data[2], frame_->linesize[2], 1,
                                                frame_->width, frame_->height));
            }
            av_frame_unref(frame_);
        }
    }

    const bool md5_;
    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = av_packet_alloc();
    AVFrame* frame_ = av_frame_alloc();
    PathRun run_;
};

// Where the threads run. For a codec both paths decode on one thread (HEVC), the decoding
// threads share one core, the one the bench started on: on a shared machine one thread's
// speed differs from core to core by up to a tenth. The thread that feeds the pipeline then
// runs on the other cores, as a receiving thread would, instead of taking turns with the
// pipeline's decoding thread on its core, and so does the thread standing in for the GUI
// thread. Otherwise (H.264 on slice threads) nothing is pinned. Made on the main thread
// before any other starts; each call pins the thread that makes it.
class CorePlan {
public:
    explicit CorePlan(bool oneDecodingThread) {
        const int cpu = sched_getcpu();
        if (!oneDecodingThread || cpu < 0 || sched_getaffinity(0, sizeof others_, &others_) != 0) return;
        CPU_ZERO(&decoding_);
        CPU_SET(cpu, &decoding_);
        CPU_CLR(cpu, &others_);
        if (CPU_COUNT(&others_) > 0) cpu_ = cpu;
    }
    int decodingCpu() const { return cpu_; }
    // Before a path decodes on this thread, and before the pipeline's worker is started (it
    // takes this thread's cores).
    void decodeHere() const {
        if (cpu_ >= 0) sched_setaffinity(0, sizeof decoding_, &decoding_);
    }
    // Before this thread feeds the pipeline, or runs the GUI thread's deliveries.
    void feedElsewhere() const {
        if (cpu_ >= 0) sched_setaffinity(0, sizeof others_, &others_);
    }

private:
    int cpu_ = -1;
    cpu_set_t decoding_{};
    cpu_set_t others_{};
};

// Pictures fed to each path in one turn of an interleaved round.
constexpr std::size_t kTurnUnits = 60;

// Both paths decode the whole clip, taking turns every kTurnUnits units (the order of the two
// alternating), so that the other programs' load on a shared machine, which swings from second
// to second, falls on both alike. A round's paths live until every round is done: a decoder's
// speed depends on where its buffers fall in memory (two identical plain decoders in one
// process differ by up to 3 %, for as long as they live), and a round that reused the last
// round's memory would only repeat its luck.
class InterleavedRound {
public:
    InterleavedRound(const std::vector<Bytes>& units, bool hevc, const CorePlan& cores) {
        cores.decodeHere();
        plain_ = std::make_unique<PlainPath>(hevc, false);
        pipeline_ = std::make_unique<PipelinePath>(hevc, 2, false);
        for (std::size_t begin = 0, turn = 0; begin < units.size(); begin += kTurnUnits, ++turn) {
            const std::size_t end = std::min(units.size(), begin + kTurnUnits);
            for (int i = 0; i < 2; ++i) {
                if ((turn + i) % 2 == 0) {
                    cores.decodeHere();
                    plain_->feed(units, begin, end);
                } else {
                    cores.feedElsewhere();
                    pipeline_->feed(units, begin, end);
                }
            }
        }
        plainRun_ = plain_->result();
        pipelineRun_ = pipeline_->result();
    }
    const PathRun& plain() const { return plainRun_; }
    const PathRun& pipeline() const { return pipelineRun_; }
    double ratio() const { return plainRun_.fps() > 0 ? pipelineRun_.fps() / plainRun_.fps() : 0.0; }

private:
    std::unique_ptr<PlainPath> plain_;
    std::unique_ptr<PipelinePath> pipeline_;
    PathRun plainRun_;
    PathRun pipelineRun_;
};

// One path fed the whole clip at once.
PathRun wholePipelineRun(const std::vector<Bytes>& units, bool hevc, const CorePlan& cores, std::size_t inFlight,
                         bool md5, bool sliceThreads = true) {
    cores.decodeHere();
    PipelinePath path(hevc, inFlight, md5, sliceThreads);
    cores.feedElsewhere();
    path.feed(units, 0, units.size());
    return path.result();
}

bool endsWith(const std::string& s, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The whole bench, on a thread of its own: the thread that made the application object runs
// the presenters' deliveries, as the GUI thread does in a session.
int runBench(const std::string& path, bool hevc, bool md5, const CorePlan& cores) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "ko-bench-decode: cannot read %s\n", path.c_str());
        return 1;
    }
    const Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    av_log_set_level(AV_LOG_ERROR);
    std::vector<Bytes> units = splitAccessUnits(stream, hevc);
    if (units.empty()) {
        std::fprintf(stderr, "ko-bench-decode: no access units in %s\n", path.c_str());
        return 1;
    }
    // The end of the file ends the stream: the decoder hands out what it holds back.
    static constexpr std::uint8_t kH264EndOfStream[] = {0, 0, 0, 1, 0x0B};
    static constexpr std::uint8_t kHevcEndOfBitstream[] = {0, 0, 0, 1, 0x4A, 0x01};
    if (hevc) units.back().insert(units.back().end(), std::begin(kHevcEndOfBitstream), std::end(kHevcEndOfBitstream));
    else units.back().insert(units.back().end(), std::begin(kH264EndOfStream), std::end(kH264EndOfStream));

    if (md5) {
        const PathRun run = wholePipelineRun(units, hevc, cores, 1, true);
        cores.decodeHere();
        PlainPath plainPath(hevc, true);
        plainPath.feed(units, 0, units.size());
        const std::vector<std::string>& plain = plainPath.result().digests;
        std::size_t differ = 0;
        for (std::size_t i = 0; i < std::max(run.digests.size(), plain.size()); ++i) {
            const std::string a = i < run.digests.size() ? run.digests[i] : "-";
            const std::string b = i < plain.size() ? plain[i] : "-";
            if (a != b) ++differ;
            std::printf("%s %s%s\n", a.c_str(), b.c_str(), a == b ? "" : "  differs");
        }
        std::printf("md5             %zu pictures, %zu differ from plain libavcodec's (goal 0)\n",
                    run.digests.size(), differ);
        return run.pictures > 0 && differ == 0 ? 0 : 1;
    }

    // Three interleaved rounds: the median of their ratios, the median round of each path by
    // rate, and the median CPU time.
    std::vector<std::unique_ptr<InterleavedRound>> rounds;
    // Caches and both code paths, once; it lives on with the rounds, so that no round decodes
    // in memory another already touched.
    rounds.push_back(std::make_unique<InterleavedRound>(units, hevc, cores));
    std::vector<PathRun> plainRuns;
    std::vector<PathRun> runs;
    std::vector<double> ratios;
    for (int round = 0; round < 3; ++round) {
        rounds.push_back(std::make_unique<InterleavedRound>(units, hevc, cores));
        plainRuns.push_back(rounds.back()->plain());
        runs.push_back(rounds.back()->pipeline());
        ratios.push_back(rounds.back()->ratio());
    }
    rounds.clear();
    // The median over the rounds of one CPU figure per picture, in milliseconds.
    const auto medianCpuMs = [](const std::vector<PathRun>& r, double PathRun::*figure) {
        std::vector<double> ms;
        for (const PathRun& run : r) ms.push_back(run.perPicture(run.*figure) * 1000);
        std::sort(ms.begin(), ms.end());
        return ms[1];
    };
    const std::vector<double> roundRatios = ratios;
    std::sort(ratios.begin(), ratios.end());
    const double pipelineCpuMs = medianCpuMs(runs, &PathRun::cpuSeconds);
    const double plainCpuMs = medianCpuMs(plainRuns, &PathRun::cpuSeconds);
    const double guiCpuMs = medianCpuMs(runs, &PathRun::guiCpuSeconds);
    const double feederCpuMs = medianCpuMs(runs, &PathRun::feederCpuSeconds);
    const auto byRate = [](const PathRun& a, const PathRun& b) { return a.fps() < b.fps(); };
    std::sort(plainRuns.begin(), plainRuns.end(), byRate);
    std::sort(runs.begin(), runs.end(), byRate);
    const PathRun& throughput = runs[1];
    const PathRun latency = wholePipelineRun(units, hevc, cores, 1, false);
    const PathRun oneThread = wholePipelineRun(units, hevc, cores, 2, false, false);
    const PathRun oneThreadLatency = wholePipelineRun(units, hevc, cores, 1, false, false);

    const double pipelineFps = throughput.fps();
    const double plainFps = plainRuns[1].fps();
    const double ratio = ratios[1];
    const auto verdict = [](bool met) { return met ? "met" : "NOT MET"; };
    std::printf("file            %s (%s, %zu access units, %dx%d)\n", path.c_str(), hevc ? "HEVC" : "H.264",
                units.size(), throughput.width, throughput.height);
    if (cores.decodingCpu() >= 0) {
        std::printf("cpu             both paths decode on CPU %d, the pipeline fed from the others\n",
                    cores.decodingCpu());
    }
    std::printf("pipeline        %.1f fps (%zu pictures, %llu deliveries run on the GUI thread; rounds %.1f %.1f "
                "%.1f)\n",
                pipelineFps, throughput.pictures, static_cast<unsigned long long>(throughput.deliveries),
                runs[0].fps(), runs[1].fps(), runs[2].fps());
    std::printf("plain libavcodec %.1f fps (%zu pictures; rounds %.1f %.1f %.1f)\n", plainFps, plainRuns[1].pictures,
                plainRuns[0].fps(), plainRuns[1].fps(), plainRuns[2].fps());
    std::printf("ratio           %.3f (median of the rounds' %.3f %.3f %.3f; goal >= 0.970: %s)\n", ratio,
                roundRatios[0], roundRatios[1], roundRatios[2], verdict(ratio >= 0.97));
    // CPU time swings far less than the wall clock with the machine's other load.
    std::printf("CPU per picture pipeline %.2f ms, plain %.2f ms (medians; plain's share %.3f)\n", pipelineCpuMs,
                plainCpuMs, pipelineCpuMs > 0 ? plainCpuMs / pipelineCpuMs : 0.0);
    std::printf("  of the pipeline's: GUI thread %.1f us, feeding thread %.1f us, the decode worker and its slice "
                "threads the rest\n",
                guiCpuMs * 1000, feederCpuMs * 1000);
    if (throughput.height >= 2160) {
        if (plainFps >= 66) {
            std::printf("4K rate         %.1f fps (goal >= 60 where plain reaches 66 or more: %s)\n", pipelineFps,
                        verdict(pipelineFps >= 60));
        } else {
            std::printf("4K rate         %.1f fps (goal >= 60 applies where plain reaches 66; plain %.1f here)\n",
                        pipelineFps, plainFps);
        }
    }
    std::printf("latency         median %.2f ms, p99 %.2f ms (submit to sink, one frame in flight)\n",
                percentileMs(latency.latenciesUs, 0.5), percentileMs(latency.latenciesUs, 0.99));
    const double oneThreadFps = oneThread.fps();
    std::printf("one thread      %.1f fps, latency median %.2f ms, p99 %.2f ms (%s)\n", oneThreadFps,
                percentileMs(oneThreadLatency.latenciesUs, 0.5), percentileMs(oneThreadLatency.latenciesUs, 0.99),
                hevc ? "HEVC always decodes on one thread" : "H.264 without slice threads");
    std::printf("slice threads   latency %.3f of one thread's, throughput %.2fx\n",
                percentileMs(oneThreadLatency.latenciesUs, 0.5) > 0
                    ? percentileMs(latency.latenciesUs, 0.5) / percentileMs(oneThreadLatency.latenciesUs, 0.5)
                    : 0.0,
                oneThreadFps > 0 ? pipelineFps / oneThreadFps : 0.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string path;
    bool md5 = false;
    int hevcFlag = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--md5") md5 = true;
        else if (arg == "--hevc") hevcFlag = 1;
        else if (arg == "--h264") hevcFlag = 0;
        else if (!arg.empty() && arg[0] != '-' && path.empty()) path = arg;
        else {
            std::fprintf(stderr, "usage: ko-bench-decode FILE [--h264|--hevc] [--md5]\n");
            return 2;
        }
    }
    if (path.empty()) {
        std::fprintf(stderr, "usage: ko-bench-decode FILE [--h264|--hevc] [--md5]\n");
        return 2;
    }
    const bool hevc = hevcFlag >= 0 ? hevcFlag == 1
                                    : endsWith(path, ".hevc") || endsWith(path, ".h265") || endsWith(path, ".265");
    QCoreApplication app(argc, argv);
    const CorePlan cores(hevc);
    gGuiThreadCpu.captureCurrentThread();
    int result = 1;
    std::thread bench([&] {
        result = runBench(path, hevc, md5, cores);
        QMetaObject::invokeMethod(&app, [] { QCoreApplication::exit(); }, Qt::QueuedConnection);
    });
    // This thread stands in for the GUI thread, which never decodes.
    cores.feedElsewhere();
    app.exec();
    bench.join();
    return result;
}
