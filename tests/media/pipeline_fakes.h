#pragma once
// Fakes around VideoPipeline: a manual clock, a scriptable decoder, a recording sink and
// request channel. The pipeline's worker is real; tests synchronise on what reaches the
// decoder or the sink (the worker handles frames in order, so an observed effect of frame N
// means every earlier frame has been handled).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "media/nal_scanner.h"
#include "media/pipeline_interfaces.h"
#include "session/framing.h"

namespace koc::test {

using Bytes = std::vector<std::uint8_t>;
using session::BinaryFrame;

// Annex-B building blocks. H.264: 0x67 SPS, 0x68 PPS, 0x65 IDR, 0x41 P slice.
// HEVC (type << 1): 0x40 VPS, 0x42 SPS, 0x44 PPS, 0x26 IDR_W_RADL, 0x2A CRA, 0x02 TRAIL_R.
inline Bytes unit(std::initializer_list<std::uint8_t> header, std::uint8_t fill, std::size_t n = 6) {
    Bytes b(4 + header.size() + n, fill);
    b[3] = 1;
    b[0] = b[1] = b[2] = 0;
    std::copy(header.begin(), header.end(), b.begin() + 4);
    return b;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline const Bytes kSps = unit({0x67}, 0xA1);
inline const Bytes kPps = unit({0x68}, 0xA2);
inline const Bytes kIdr = unit({0x65}, 0xA3);
inline const Bytes kP = unit({0x41}, 0xA4);
inline const Bytes kHevcVps = unit({0x40, 0x01}, 0xB0);
inline const Bytes kHevcSps = unit({0x42, 0x01}, 0xB1);
inline const Bytes kHevcPps = unit({0x44, 0x01}, 0xB2);
inline const Bytes kHevcIdr = unit({0x26, 0x01}, 0xB3);
inline const Bytes kHevcCra = unit({0x2A, 0x01}, 0xB4);
inline const Bytes kHevcP = unit({0x02, 0x01}, 0xB5);

inline BinaryFrame frameOf(Bytes payload, std::uint64_t pts = 0) {
    BinaryFrame f;
    f.pts = pts;
    f.payload = std::move(payload);
    return f;
}

// Waits (generously) for a condition that another thread makes true.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class FakeClock final : public IPipelineClock {
public:
    std::int64_t nowMs() override { return now.load(); }
    void advance(std::int64_t ms) { now += ms; }
    std::atomic<std::int64_t> now{1'000'000};
};

// Shared state of every decoder the fake factory makes.
struct FakeDecoderState {
    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    std::vector<Bytes> packets;    // what each decode() call received
    int flushes = 0;
    int created = 0;
    bool failCreate = false;
    bool hold = false;             // decode() blocks while set
    bool holding = false;          // a decode() call is blocked
    // Result of a decode() call for a packet; default: one picture for VCL, 0 otherwise.
    std::function<int(const Bytes&)> result;

    void setResult(std::function<int(const Bytes&)> r) {
        std::lock_guard<std::mutex> lock(mutex);
        result = std::move(r);
    }
    void setFailCreate(bool on) {
        std::lock_guard<std::mutex> lock(mutex);
        failCreate = on;
    }
    int createdCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return created;
    }
    void setHold(bool on) {
        std::lock_guard<std::mutex> lock(mutex);
        hold = on;
        changed.notify_all();
    }
    std::size_t calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return packets.size();
    }
    bool waitHolding() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [this] { return holding; });
    }
};

class FakeDecoder final : public IVideoDecoder {
public:
    FakeDecoder(FakeDecoderState& state, int codec) : state_(state), hevc_(codec == kCodecHevc) {}
    int open(platform::GpuDevice*, bool, int) override { return 0; }
    int decode(const std::uint8_t* data, std::size_t size, std::uint64_t pts) override {
        Bytes packet(data, data + size);
        std::function<int(const Bytes&)> script;
        {
            std::unique_lock<std::mutex> lock(state_.mutex);
            state_.packets.push_back(packet);
            state_.holding = state_.hold;
            state_.changed.notify_all();
            state_.changed.wait(lock, [this] { return !state_.hold; });
            state_.holding = false;
            script = state_.result;
        }
        const bool vcl = scanNalUnits(data, size, hevc_).hasVcl;
        const int n = script ? script(packet) : (vcl ? 1 : 0);
        for (int i = 0; i < n; ++i) {
            DecodedFrame f;
            f.yPlane = plane_;
            f.uvPlane = plane_;
            f.yStride = f.uvStride = f.width = 4;
            f.height = 4;
            f.pts = pts;
            f.timing = timing_;
            callback_(f);
        }
        return n;
    }
    void flush() override {
        std::lock_guard<std::mutex> lock(state_.mutex);
        ++state_.flushes;
    }
    void setFrameCallback(FrameCallback callback) override { callback_ = std::move(callback); }
    void setFrameTiming(const media::FrameTiming& timing) override { timing_ = timing; }

private:
    FakeDecoderState& state_;
    bool hevc_;
    FrameCallback callback_;
    media::FrameTiming timing_;
    std::uint8_t plane_[32] = {};
};

class FakeFactory final : public IDecoderFactory {
public:
    explicit FakeFactory(FakeDecoderState& state) : state_(state) {}
    std::unique_ptr<IVideoDecoder> createDecoder(bool, int codec) override {
        std::lock_guard<std::mutex> lock(state_.mutex);
        if (state_.failCreate) return nullptr;
        ++state_.created;
        return std::make_unique<FakeDecoder>(state_, codec);
    }
    bool ensureHardwareDevice() override { return false; }
    void releaseHardwareDevice() override {}

private:
    FakeDecoderState& state_;
};

struct Delivered {
    std::uint64_t epoch;
    std::uint64_t pts;
    media::FrameTiming timing;
    int width;
    int height;
};

class RecordingSink final : public IDecodedFrameSink {
public:
    bool deliverFrame(const DecodedFrame& frame, const std::uint64_t& epoch) override {
        std::lock_guard<std::mutex> lock(mutex);
        frames.push_back({epoch, frame.pts, frame.timing, frame.width, frame.height});
        if (onFrame) onFrame(frame);
        return accept;
    }
    void reportFrameInfo(int payloadBytes) override {
        std::lock_guard<std::mutex> lock(mutex);
        frameInfo.push_back(payloadBytes);
    }
    void onDecoderEvent(int event) override {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
    }
    std::uint64_t readbackCount() override { return 0; }

    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames.size();
    }
    std::vector<int> eventList() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

    std::mutex mutex;  // guards everything below
    std::vector<Delivered> frames;
    std::vector<int> frameInfo;
    std::vector<int> events;
    bool accept = true;
    std::function<void(const DecodedFrame&)> onFrame;  // runs on the worker, inside the call
};

class RecordingChannel final : public IKeyFrameRequestChannel {
public:
    explicit RecordingChannel(FakeClock& clock) : clock_(clock) {}
    std::uint32_t nextRequestId() override { return nextId.fetch_add(1); }
    void sendKeyFrameRequest(std::uint32_t id) override {
        if (id == 0) return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            sentAtMs.push_back(clock_.nowMs());
        }
        if (onSend) onSend();
    }
    std::size_t sent() {
        std::lock_guard<std::mutex> lock(mutex);
        return sentAtMs.size();
    }

    std::atomic<std::uint32_t> nextId{1};
    std::function<void()> onSend;  // set before the traffic; runs on the requesting thread
    std::mutex mutex;  // guards sentAtMs
    std::vector<std::int64_t> sentAtMs;

private:
    FakeClock& clock_;
};

}  // namespace koc::test
