#pragma once
// What the stream tests share: a stand-in for the GUI thread, a sink that reads back the
// simulator's frame counter and reference colour, and a fixture owning a pipeline with the
// real decoder whose pump and statistics ticks run on that stand-in thread.

#include <gtest/gtest.h>

#include <deque>
#include <future>

#include "device-sim/video/live_video_source.h"
#include "media/software_decoder_factory.h"
#include "media/steady_time.h"
#include "media/video_pipeline.h"
#include "pipeline_fakes.h"

namespace koc::test {

// Stands in for the GUI thread: runs posted work in order on one thread.
class PostedWork {
public:
    PostedWork() : thread_([this] { run(); }) {}
    ~PostedWork() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    // The promise is shared with the posted closure, so the worker never touches it after
    // this caller has returned.
    void runAndWait(const std::function<void()>& work) {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        post([&work, done] {
            work();
            done->set_value();
        });
        finished.wait();
    }
    void post(std::function<void()> work) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(std::move(work));
        }
        cv_.notify_all();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            auto work = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            work();
            lock.lock();
        }
    }
    std::mutex mutex_;  // guards queue_ and stop_
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stop_ = false;
    std::thread thread_;
};

struct Seen {
    std::uint32_t counter;
    int width;
    int height;
    int blockY, blockU, blockV;  // centre of the reference-colour block
    int probeY;                  // luma at the probe point (-1 outside the picture)
};

class CounterSink final : public IDecodedFrameSink {
public:
    bool deliverFrame(const DecodedFrame& f, const std::uint64_t&) override {
        const auto counter = sim::readFrameCounter(f.yPlane, f.yStride, f.width, f.height);
        const int x = f.width / 8;
        const int y = f.height / 8;
        const int px = probeX;
        const int py = probeY;
        const int probe = px < f.width && py < f.height ? f.yPlane[py * f.yStride + px] : -1;
        // Chroma in the decoder's own layout: U and V planes, or interleaved pairs.
        const int u = f.threePlanes() ? f.uvPlane[(y / 2) * f.uvStride + x / 2]
                                      : f.uvPlane[(y / 2) * f.uvStride + (x / 2) * 2];
        const int v = f.threePlanes() ? f.vPlane[(y / 2) * f.vStride + x / 2]
                                      : f.uvPlane[(y / 2) * f.uvStride + (x / 2) * 2 + 1];
        std::lock_guard<std::mutex> lock(mutex);
        if (counter) {
            seen.push_back({*counter, f.width, f.height, f.yPlane[y * f.yStride + x], u, v, probe});
        } else {
            ++unreadable;
        }
        return true;
    }
    void reportFrameInfo(int) override {}
    void onDecoderEvent(int event) override {
        if (event == kDecoderRecreating) ++recreations;
    }
    std::uint64_t readbackCount() override { return 0; }

    std::atomic<int> recreations{0};
    std::atomic<int> probeX{0}, probeY{0};  // a picture point the test watches
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.size();
    }
    Seen last() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.back();
    }
    std::vector<Seen> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }

    std::mutex mutex;  // guards seen and unreadable
    std::vector<Seen> seen;
    int unreadable = 0;
};

class SteadyTestClock final : public IPipelineClock {
public:
    std::int64_t nowMs() override { return media::steadyNowMsMedia(); }
};

class StreamPipelineTest : public ::testing::Test {
protected:
    void TearDown() override {
        {
            std::lock_guard<std::mutex> lock(tickMutex);
            stopTicks = true;
        }
        tickCv.notify_all();
        ticker.join();
        gui.runAndWait([this] { pipeline.reset(); });
    }

    // The statistics timer's part in recovery: once a second, a stream that waits for a
    // key frame asks again (frames skipped at submit never reach a decode step that would).
    void tick() {
        std::unique_lock<std::mutex> lock(tickMutex);
        while (!tickCv.wait_for(lock, std::chrono::seconds(1), [this] { return stopTicks; })) {
            gui.post([this] {
                if (pipeline && pipeline->statsSnapshot().waitingForKeyFrame) (void)pipeline->requestKeyFrame();
            });
        }
    }

    void makePipeline(int codec, IKeyFrameRequestChannel& channel) {
        VideoPipeline::Config config;
        config.clock = &clock;
        config.decoderFactory = &factory;
        config.sink = &sink;
        config.requestChannel = &channel;
        config.postRequestPump = [this] {
            gui.post([this] {
                if (pipeline) pipeline->runRequestPump();
            });
        };
        config.canRequestKeyFrame = [] { return true; };
        config.codec = codec;
        // The pipeline belongs to the GUI thread, where the pump and the ticks run.
        gui.runAndWait([&] {
            pipeline = std::make_unique<VideoPipeline>(config);
            pipeline->start();
        });
    }

    static sim::LiveVideoSource::Config sourceConfig(sim::SimCodec codec, sim::LiveVideoSource::Framing framing,
                                                     int width = 160, int height = 96, int keyInterval = 600) {
        sim::LiveVideoSource::Config config;
        config.encoder.codec = codec;
        config.encoder.width = width;
        config.encoder.height = height;
        config.encoder.fps = 60;
        config.encoder.keyInterval = keyInterval;
        config.framing = framing;
        config.chunkBytes = 700;  // several chunks per frame even at this size
        return config;
    }

    bool picturesReach(std::size_t n) { return eventually([&] { return sink.count() >= n; }); }
    // Recovered: nothing of the recovery is pending and new pictures keep coming.
    bool recovered() {
        return eventually([&] {
            const VideoPipelineStats s = pipeline->statsSnapshot();
            return !s.waitingForKeyFrame && !s.referenceBroken && !s.recoveryCandidate && !s.skipping;
        }) && picturesReach(sink.count() + 5);
    }

    SteadyTestClock clock;
    SoftwareDecoderFactory factory;
    CounterSink sink;
    PostedWork gui;
    std::unique_ptr<VideoPipeline> pipeline;
    std::mutex tickMutex;  // guards stopTicks
    std::condition_variable tickCv;
    bool stopTicks = false;
    std::thread ticker{[this] { tick(); }};
};

}  // namespace koc::test
