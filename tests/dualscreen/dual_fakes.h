#pragma once
// Stand-ins for what DualScreenStream drives: a UDP channel the test feeds frames through and
// a decoder backend whose decoders record their input and hand out pictures of a chosen size.
// Both keep their state in a probe the test owns, since the stream owns and destroys them.

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "picture/nv12_fixture.h"
#include "dualscreen/dual_stream_channel.h"
#include "media/nal_scanner.h"

namespace koc::test {

using Bytes = std::vector<std::uint8_t>;

// Processes GUI events until the condition holds (or ten seconds pass).
inline bool waitUntil(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct ChannelProbe {
    std::mutex mutex;  // guards the callbacks; held while one runs, as a receive thread would be joined
    dualscreen::DualStreamChannel::VideoFrameCallback video;
    dualscreen::DualStreamChannel::DropCallback drop;
    dualscreen::DualChannelParams params;
    bool activateResult = true;
    int created = 0;
    int alive = 0;
    dualscreen::DualLinkStatus link;

    // Delivers a frame as the channel's receive thread would; false without a live channel.
    bool push(const session::BinaryFrame& frame) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!video) return false;
        video(frame);
        return true;
    }
    bool reportDrops(std::uint64_t n) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!drop) return false;
        drop(n);
        return true;
    }
};

class FakeChannel final : public dualscreen::DualStreamChannel {
public:
    explicit FakeChannel(ChannelProbe& probe) : probe_(probe) {
        std::lock_guard<std::mutex> lock(probe_.mutex);
        ++probe_.created;
        ++probe_.alive;
    }
    ~FakeChannel() override {
        std::lock_guard<std::mutex> lock(probe_.mutex);
        probe_.video = nullptr;
        probe_.drop = nullptr;
        --probe_.alive;
    }
    void setVideoFrameCallback(VideoFrameCallback callback) override { video_ = std::move(callback); }
    void setDropEventCallback(DropCallback callback) override { drop_ = std::move(callback); }
    bool activate(const dualscreen::DualChannelParams& params) override {
        std::lock_guard<std::mutex> lock(probe_.mutex);
        probe_.params = params;
        if (!probe_.activateResult) return false;
        probe_.video = video_;
        probe_.drop = drop_;
        return true;
    }
    void stopAsync() override {}
    dualscreen::DualLinkStatus linkStatus() const override {
        std::lock_guard<std::mutex> lock(probe_.mutex);
        return probe_.link;
    }
    bool isLinkHealthy() const override { return linkStatus().active; }

private:
    ChannelProbe& probe_;
    VideoFrameCallback video_;
    DropCallback drop_;
};

inline dualscreen::DualChannelFactory fakeChannels(ChannelProbe& probe) {
    return [&probe] { return std::make_unique<FakeChannel>(probe); };
}

struct DecoderProbe {
    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    std::vector<Bytes> inputs;
    int made = 0;
    int flushes = 0;
    int openResult = 0;        // what open() returns
    int hardwareOpenResult = 0;  // what open() with a device returns
    bool hold = false;         // decode() blocks while set
    bool holding = false;
    int width = 64;
    int height = 48;
    bool hardwarePictures = false;
    // Pictures per decode() call; default: one for a frame with a coded slice, else none.
    std::function<int(const Bytes&)> result;
    // Device of the backend.
    bool deviceAvailable = false;
    std::uint32_t deviceError = 0;
    std::uint64_t deviceAdapterId = 0;
    int devicesMade = 0;
    int devicesReleased = 0;

    template <typename F>
    void with(F f) {
        std::lock_guard<std::mutex> lock(mutex);
        f();
        changed.notify_all();
    }
    std::size_t decodeCalls() {
        std::lock_guard<std::mutex> lock(mutex);
        return inputs.size();
    }
    int decodersMade() {
        std::lock_guard<std::mutex> lock(mutex);
        return made;
    }
    bool waitHolding() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [this] { return holding; });
    }
};

class ProbeDecoder final : public IVideoDecoder {
public:
    explicit ProbeDecoder(DecoderProbe& probe) : probe_(probe) {}
    int open(platform::GpuDevice* device, bool, int codec) override {
        hevc_ = codec == kCodecHevc;
        std::lock_guard<std::mutex> lock(probe_.mutex);
        return device ? probe_.hardwareOpenResult : probe_.openResult;
    }
    int decode(const std::uint8_t* data, std::size_t size, std::uint64_t pts) override {
        Bytes input(data, data + size);
        int pictures = 0;
        int w = 0, h = 0;
        bool hardware = false;
        {
            std::unique_lock<std::mutex> lock(probe_.mutex);
            probe_.inputs.push_back(input);
            probe_.holding = probe_.hold;
            probe_.changed.notify_all();
            probe_.changed.wait(lock, [this] { return !probe_.hold; });
            probe_.holding = false;
            pictures = probe_.result ? probe_.result(input) : (scanNalUnits(data, size, hevc_).hasVcl ? 1 : 0);
            w = probe_.width;
            h = probe_.height;
            hardware = probe_.hardwarePictures;
        }
        // Grey NV12 in a counted frame, as a decoder hands its pictures out.
        const test::Nv12Picture grey = test::Nv12Picture::solid(w, h, 0x80, 0x80, 0x80);
        for (int i = 0; i < pictures; ++i) {
            DecodedFrame picture = grey.frame();
            picture.pts = pts;
            picture.isHardware = hardware;
            callback_(picture);
        }
        return pictures;
    }
    void flush() override {
        std::lock_guard<std::mutex> lock(probe_.mutex);
        ++probe_.flushes;
    }
    void setFrameCallback(FrameCallback callback) override { callback_ = std::move(callback); }
    void setFrameTiming(const media::FrameTiming&) override {}

private:
    DecoderProbe& probe_;
    bool hevc_ = false;
    FrameCallback callback_;
};

class ProbeBackend final : public dualscreen::DualDecoderBackend {
public:
    explicit ProbeBackend(DecoderProbe& probe) : probe_(probe) {}
    bool createDevice(std::uint64_t, std::uint64_t* adapterId, std::uint32_t* error) override {
        std::lock_guard<std::mutex> lock(probe_.mutex);
        *error = probe_.deviceError;
        if (!probe_.deviceAvailable) return false;
        ++probe_.devicesMade;
        *adapterId = probe_.deviceAdapterId;
        return true;
    }
    void releaseDevice() override {
        std::lock_guard<std::mutex> lock(probe_.mutex);
        ++probe_.devicesReleased;
    }
    std::unique_ptr<IVideoDecoder> makeDecoder() override {
        std::lock_guard<std::mutex> lock(probe_.mutex);
        ++probe_.made;
        return std::make_unique<ProbeDecoder>(probe_);
    }
    // Any non-null value: the probe decoder only tells a device from none.
    platform::GpuDevice* device() override { return reinterpret_cast<platform::GpuDevice*>(&probe_); }

private:
    DecoderProbe& probe_;
};

}  // namespace koc::test
